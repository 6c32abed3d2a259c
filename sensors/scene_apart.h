// An L1B scene whose files are parsed in another process.
//
// The HDF4 and netCDF libraries can be made to write past their buffers by
// a damaged file, which no error handling in the process that runs them
// can catch, and whose harm depends on that process's heap.  So the run's
// process never lets them see the files: it starts the reader program
// retrieve_land_aod_reader (sensors/reader_main.cpp) with posix_spawn,
// which opens the files as L1bScene does, describes the scene
// (sensors/scene_image.h) and reads the blocks of rows asked for, each
// into a shared memory file; this process copies the blocks out, checking
// every size, and decodes them as a scene it had opened itself.  The
// reader reads the first rows ahead as soon as it has described the scene,
// while the run loads its data set, and the next block while the run
// retrieves one.
//
// A crash of the reader, a stall (no answer in `stall`), or the end of its
// memory (an address space of `memory` bytes) is one GranuleError naming
// the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/stop.h"
#include "sensors/l1b_scene.h"

namespace aod::sensors {

// The reader program's name, looked for beside the program or the Python
// module that runs this code, then in ../libexec/land-aod from there (an
// installed program's), unless the environment's LANDAOD_READER names it.
inline constexpr const char* kReaderProgramName = "retrieve_land_aod_reader";

struct ReaderLimits {
  // Without an answer for this long, the reader is taken to hang
  // (LANDAOD_READ_TIMEOUT, seconds).
  std::chrono::milliseconds stall{60000};
  // The reader's address space, bytes (LANDAOD_READER_MEMORY_MB, MiB).
  std::size_t memory = std::size_t{4096} << 20;
};

// The defaults, with the environment's settings in their place.  Throws
// granule::GranuleError when a setting is not a positive whole number.
ReaderLimits reader_limits_from_environment();

// Whether the environment's LANDAOD_TRUSTED_INPUT asks for the files to be
// read in this process (set and neither empty nor 0).
bool trusted_input_from_environment();

// The reader program this process starts.  Throws granule::GranuleError
// when it cannot be found.
std::string reader_program();

class ReaderProcess;

// A scene whose reader process has been started and opens the files while
// this process does something else (loads the data set).
class PendingScene {
 public:
  // Starts the reader on `files` and `cloud_mask`, to open them as
  // L1bScene's constructor would (the same messages), with their own
  // uncertainty indexes when `own_uncertainty`.  `cancel`, when given and
  // raised, stops a wait for the reader (pipeline::Cancelled).
  // With `probe_first`, the reader first says whether the first file is a
  // VIIRS file (first_is_viirs), and opens the scene only if it is.
  PendingScene(const std::vector<std::string>& files, const std::optional<std::string>& cloud_mask,
               std::optional<Instrument> instrument, bool own_uncertainty,
               const ReaderLimits& limits, pipeline::CancelFlag* cancel = nullptr,
               bool probe_first = false);
  ~PendingScene();
  PendingScene(PendingScene&&) noexcept;
  PendingScene& operator=(PendingScene&&) noexcept;

  // The probe's answer; false ends the reader (open must not follow).
  bool first_is_viirs();
  // The cancel flag every later wait for the reader watches.
  void watch(pipeline::CancelFlag* cancel);

  // Waits for the reader's description: the scene, reading its blocks
  // from the reader.  Throws granule::GranuleError as L1bScene's
  // constructor does, or naming the file the reader failed on.  Once.
  std::unique_ptr<L1bScene> open();

 private:
  std::unique_ptr<ReaderProcess> reader_;
};

// PendingScene(...).open().
std::unique_ptr<L1bScene> open_scene_apart(const std::vector<std::string>& files,
                                           const std::optional<std::string>& cloud_mask,
                                           std::optional<Instrument> instrument,
                                           bool own_uncertainty, const ReaderLimits& limits,
                                           pipeline::CancelFlag* cancel = nullptr);

// Whether `path` is a VIIRS L1B or cloud mask file (is_viirs_file), told
// by a reader process (in this process with LANDAOD_TRUSTED_INPUT): a file
// the reader fails on in any way is none.
bool is_viirs_file_apart(const std::string& path);

}  // namespace aod::sensors
