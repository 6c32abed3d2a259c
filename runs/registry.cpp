#include "runs/registry.h"

#include <algorithm>


#include "runs/metadata.h"
#include "runs/plan.h"
#include "sensors/scene_apart.h"

namespace aod::runs {

namespace {

// The files named in an output's metadata.
std::string joined(const std::vector<std::string>& files) {
  std::string s;
  for (const std::string& f : files) s += (s.empty() ? "" : ", ") + f;
  return s;
}

// The input's acquisition and the run's instrument, which nothing the
// input says may contradict.  Throws granule::GranuleError.
void take_acquisition(OpenedInput& in, const RunOptions& options, const std::string& input) {
  in.acquisition = in.swath->acquisition();
  try {
    in.instrument = instrument_of_run(in.acquisition, options.instrument, input);
  } catch (const granule::GranuleError&) {
    throw;
  } catch (const Error& e) {
    throw granule::GranuleError(e.what());
  }
}

OpenedInput open_granule(const RunOptions& options, const Registry&, pipeline::CancelFlag* cancel) {
  if (options.granule_read_apart) check_granule_isolated(options.input, cancel);
  OpenedInput in;
  in.granule = std::make_unique<granule::GranuleReader>(options.input);
  in.swath = std::make_unique<granule::GranuleSwath>(*in.granule);
  in.input_file = options.input;
  take_acquisition(in, options, options.input);
  return in;
}

// Whether `readers` are the instruments' own, which the reader program has.
bool default_product_readers(std::span<const sensors::ProductReader> readers) {
  const std::span<const sensors::ProductReader> own = sensors::product_readers();
  return std::equal(readers.begin(), readers.end(), own.begin(), own.end(),
                    [](const sensors::ProductReader& a, const sensors::ProductReader& b) {
                      return a.open == b.open;
                    });
}

// Whether the scene's files are parsed in a reader process: unless the
// run trusts them, or a test's own product readers (which exist only in
// this process) read them.
bool scene_read_apart(const RunOptions& options, const Registry& registry) {
  return !options.trusted_input && !sensors::trusted_input_from_environment() &&
         default_product_readers(registry.product_readers());
}

OpenedInput opened_scene(const RunOptions& options, std::unique_ptr<sensors::L1bScene> scene) {
  OpenedInput in;
  in.input_file = joined(scene->input_files());
  in.cloud_screened = scene->cloud_screened();
  in.swath = std::move(scene);
  take_acquisition(in, options, in.swath->path());
  return in;
}

StartedInput start_scene(const RunOptions& options, const Registry& registry,
                         pipeline::CancelFlag* cancel, bool probe_first) {
  StartedInput started;
  if (!scene_read_apart(options, registry)) return started;
  // The pixels' own reflectance sigmas, where the L1B gives them, for a
  // run that propagates them.
  started.scene.emplace(options.inputs, options.cloud_mask, options.instrument,
                        options.uncertainty.has_value(), sensors::reader_limits_from_environment(),
                        cancel, probe_first);
  return started;
}

StartedInput start_scene(const RunOptions& options, const Registry& registry,
                         pipeline::CancelFlag* cancel) {
  return start_scene(options, registry, cancel, false);
}

OpenedInput open_started_scene(const RunOptions& options, StartedInput&& started) {
  return opened_scene(options, started.scene->open());
}

OpenedInput open_scene(const RunOptions& options, const Registry& registry,
                       pipeline::CancelFlag* cancel) {
  if (scene_read_apart(options, registry)) {
    return open_started_scene(options, start_scene(options, registry, cancel));
  }
  auto scene = std::make_unique<sensors::L1bScene>(options.inputs, options.cloud_mask,
                                                   options.instrument, registry.product_readers());
  if (options.uncertainty) scene->read_own_uncertainty();
  return opened_scene(options, std::move(scene));
}

}  // namespace

Registry::Registry() {
  const std::span<const sensors::ProductReader> products = sensors::product_readers();
  // The L1B readers first: a VIIRS file has a granule's signature.
  readers_ = {
      {pipeline::reader_signature("viirs_l1b"), sensors::is_viirs_file, &products[0],
       "reading the L1B granule", open_scene, start_scene, open_started_scene},
      {pipeline::reader_signature("modis_l1b"), nullptr, &products[1], "reading the L1B granule",
       open_scene, start_scene, open_started_scene},
      {pipeline::reader_signature("granule"), nullptr, nullptr, "reading the input", open_granule},
      {pipeline::reader_signature("csv"), nullptr, nullptr, "reading the input", nullptr},
  };
  for (const ReaderRow& r : readers_) {
    if (r.product != nullptr) products_.push_back(*r.product);
  }
  writers_ = {
      {pipeline::writer_signature("csv"), write_csv, true},
      {pipeline::writer_signature("netcdf"), write_netcdf, true},
  };
}

void Registry::add_reader(const ReaderRow& row) {
  readers_.insert(readers_.begin(), row);
  if (row.product != nullptr) products_.insert(products_.begin(), *row.product);
}

void Registry::add_writer(const WriterRow& row) {
  for (WriterRow& w : writers_) {
    if (w.signature.name == row.signature.name) {
      w = row;
      return;
    }
  }
  writers_.push_back(row);
}

const ReaderRow& Registry::reader_of_file(const std::string& path) const {
  return probed_reader_of_file(path, false);
}

const ReaderRow& Registry::probed_reader_of_file(const std::string& path, bool apart) const {
  const pipeline::FileHead head = pipeline::read_head(path);
  for (const ReaderRow& r : readers_) {
    if (!r.signature.recognises(path, head)) continue;
    const auto probe =
        apart && r.probe == sensors::is_viirs_file ? sensors::is_viirs_file_apart : r.probe;
    if (probe == nullptr || probe(path)) return r;
  }
  return readers_.back();
}

const ReaderRow& Registry::reader_of_file(const std::string& path,
                                          std::string_view otherwise) const {
  const ReaderRow& r = reader_of_file(path);
  if (r.open != nullptr) return r;
  return *std::find_if(readers_.begin(), readers_.end(),
                       [otherwise](const ReaderRow& row) { return row.signature.name == otherwise; });
}

const ReaderRow* Registry::scene_reader() const {
  for (const ReaderRow& r : readers_) {
    if (r.product != nullptr) return &r;
  }
  return nullptr;
}

const ReaderRow* Registry::reader_for(const RunOptions& options) const {
  const ReaderRow* scene = scene_reader();  // for a cloud mask given
  // Each file is probed once: a probe may open it with its library.
  const ReaderRow* first = nullptr;
  // The files of a run of several, which only a sensor's granule may be,
  // are probed in a reader process; a single file, which may be a granule
  // and is then opened here, here.
  const bool apart =
      (options.inputs.size() > 1 || options.cloud_mask) && scene_read_apart(options, *this);
  for (const std::string& in : options.inputs) {
    const ReaderRow& r = probed_reader_of_file(in, apart);
    if (r.product != nullptr) return &r;
    if (first == nullptr) first = &r;
  }
  if (options.cloud_mask && scene != nullptr) return scene;
  if (options.inputs.size() > 1) return nullptr;
  return first != nullptr ? first : &reader_of_file(options.input);
}

const ReaderRow* Registry::reader_for(const RunOptions& options, StartedInput& started) const {
  if ((options.inputs.size() > 1 || options.cloud_mask) && scene_read_apart(options, *this)) {
    const std::string& first = options.inputs.front();
    const pipeline::FileHead head = pipeline::read_head(first);
    for (const ReaderRow& r : readers_) {
      if (!r.signature.recognises(first, head)) continue;
      if (r.probe != sensors::is_viirs_file || r.start == nullptr) break;
      // Taken for the VIIRS file it most likely is: settle_reader waits for
      // the reader's answer (runs/plan.h).
      started = start_scene(options, *this, nullptr, true);
      if (started.scene) {
        started.probing = true;
        return &r;
      }
      break;
    }
  }
  return reader_for(options);
}

const WriterRow* Registry::writer(std::string_view name) const {
  for (const WriterRow& w : writers_) {
    if (w.signature.name == name) return &w;
  }
  return nullptr;
}

}  // namespace aod::runs
