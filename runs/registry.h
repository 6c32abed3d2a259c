// The registry of readers and writers: each input format and each output
// is one row (its signature, pipeline/formats.h, and how it opens).  A
// registry is a value: the default rows, to which a program or a test adds
// its own, passed down to the run that chooses from it (runs/plan.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "granule/granule_reader.h"
#include "granule/swath.h"
#include "pipeline/formats.h"
#include "pipeline/pipeline.h"
#include "pipeline/stop.h"
#include "runs/run_options.h"
#include "schema/acquisition.h"
#include "sensors/l1b_scene.h"
#include "sensors/scene_apart.h"

namespace aod::runs {

// An input opened by its reader: its pixels as a swath, and what a run
// says of it.
struct OpenedInput {
  // A NetCDF granule: a NetCDF output copies its layout, and an
  // uncertainty takes its own reflectance uncertainties.
  std::unique_ptr<granule::GranuleReader> granule;
  std::unique_ptr<granule::Swath> swath;  // after what it reads from, released before it
  std::string input_file;                 // as an output's metadata names the input
  bool cloud_screened = true;             // false: a sensor's granule without a cloud mask
  // What the input says of its observation, and the run's instrument: the
  // one given, which the input does not contradict, or the input's own.
  Acquisition acquisition;
  Instrument instrument = Instrument::modis;
};

class Registry;

// An input whose reading has begun before the run loads its data set: a
// sensor's L1B files, opened by a reader process meanwhile.
struct StartedInput {
  std::optional<sensors::PendingScene> scene;
  // The instrument the input will be of, unless it says otherwise.
  std::optional<Instrument> instrument;
  // The reader has yet to say that the first file is a VIIRS file.
  bool probing = false;
};

struct ReaderRow {
  pipeline::ReaderSignature signature;
  // Whether the row reads the file `path` its signature recognised, by
  // looking inside it with the file libraries; null: the signature says.
  bool (*probe)(const std::string& path) = nullptr;
  // An instrument's L1B reader: the run's files are read together as one
  // scene (sensors/l1b_scene.h), each by the first such row that takes it.
  const sensors::ProductReader* product = nullptr;
  // What the run is doing while the row opens its inputs, for a failure's
  // message.
  const char* doing = "reading the input";
  // Opens the run's inputs.  Null for CSV rows, which the front end reads
  // itself (pipeline/csv_source.h).
  OpenedInput (*open)(const RunOptions& options, const Registry& registry,
                      pipeline::CancelFlag* cancel) = nullptr;
  // Begins reading the run's inputs, for `open_started` to finish; null:
  // `open` does it all.
  StartedInput (*start)(const RunOptions& options, const Registry& registry,
                        pipeline::CancelFlag* cancel) = nullptr;
  OpenedInput (*open_started)(const RunOptions& options, StartedInput&& started) = nullptr;
};

struct OutputRun;

struct WriterRow {
  pipeline::WriterSignature signature;
  // Writes the retrieval of the run's pixels into its output and puts the
  // output in place: the run's counts.
  pipeline::Counts (*write)(OutputRun& run) = nullptr;
  // Whether the run ends with the summary of its counts (not for a trace).
  bool summarised = true;
};

class Registry {
 public:
  // The default rows: CSV, NetCDF granule, VIIRS and MODIS L1B in; CSV
  // and NetCDF out.
  Registry();

  // A reader tried before every other: a new format's, or a test's.
  void add_reader(const ReaderRow& row);
  // A writer, or one in place of the writer of the same name.
  void add_writer(const WriterRow& row);

  // The first row that recognises the file `path`; the row named
  // `otherwise` (which must be there) when only the CSV row would.
  const ReaderRow& reader_of_file(const std::string& path) const;
  // The same, `apart`: a VIIRS file is told by a reader process.
  const ReaderRow& probed_reader_of_file(const std::string& path, bool apart) const;
  const ReaderRow& reader_of_file(const std::string& path, std::string_view otherwise) const;
  // The first row of an instrument's L1B reader: the scene's.
  const ReaderRow* scene_reader() const;
  // The reader of a run's inputs: the L1B scene when an input is an
  // instrument's L1B file or a cloud mask is given, else the reader of its
  // one input file.  Null when the run names more than one input file that
  // is not a sensor's.
  const ReaderRow* reader_for(const RunOptions& options) const;
  // The same, where a run names several files of which the first is a
  // NetCDF file: the VIIRS reader, with the reader process left in
  // `started` that says whether the file is a VIIRS file and, if so, goes
  // on opening the scene (runs::settle_reader takes its answer).
  const ReaderRow* reader_for(const RunOptions& options, StartedInput& started) const;
  // The writer named `name`; null when there is none.
  const WriterRow* writer(std::string_view name) const;
  // The instruments' L1B readers of the rows, in the rows' order.
  const std::vector<sensors::ProductReader>& product_readers() const { return products_; }

 private:
  std::vector<ReaderRow> readers_;
  std::vector<WriterRow> writers_;
  std::vector<sensors::ProductReader> products_;
};

}  // namespace aod::runs
