/*
 * Joins a sensor's L1B scene to the shared pixel pipeline and to the explain code. Both entry
 * points open the scene, send its cloud warning, then load the data set and send its warnings, so
 * the messages come in the same order. They part only at the end, one into a NetCDF granule
 * writer, the other into the trace of one pixel.
 */
#include "batch/l1b.h"

#include <memory>
#include <string>
#include <vector>

#include "batch/explain.h"
#include "batch/granule.h"
#include "driver/core.h"
#include "granule/granule_writer.h"
#include "sensors/l1b_scene.h"

namespace aod::batch {

namespace {

sensors::L1bScene open_scene(const Options& options) {
  return sensors::L1bScene(options.inputs, options.cloud_mask, options.instrument);
}

// Empty for a screened scene, so the callers can stream it without a test.
std::string cloud_warning(const Options& options, const sensors::L1bScene& scene) {
  if (scene.cloud_screened()) return {};
  return std::string(kProgramName) + ": warning: no cloud mask given (--cloud-mask FILE): the " +
         "results include cloudy pixels; every pixel carries the qa flag not_cloud_screened (" +
         options.input + ")\n";
}

}  // namespace

bool l1b_input(const Options& options) {
  // A cloud mask settles the answer before an input is looked at.
  if (options.cloud_mask) return true;
  for (const std::string& in : options.inputs) {
    if (in != "-" && sensors::is_l1b_file(in)) return true;
  }
  return false;
}

Counts run_l1b(const Options& options, std::ostream& err, const ProgressFn& progress,
               CancelFlag* cancel, bool& output_started) {
  const sensors::L1bScene scene = open_scene(options);
  err << cloud_warning(options, scene);
  const DataSet data = load_data_set(options.data_dir, options.instrument);
  err << data_set_warnings(data, options.data_dir);
  // A stop requested while the data set loaded ends the run here, before run_pixel_source()
  // begins.
  check(cancel);
  return run_pixel_source(
      options, data, scene,
      [&](const std::string& path, const granule::OutputMetadata& meta) {
        return std::make_unique<granule::GranuleWriter>(path, scene.dims(), meta);
      },
      scene.input_files(), progress, cancel, output_started);
}

std::string explain_l1b_pixel(const Options& options, std::ostream& err) {
  const sensors::L1bScene scene = open_scene(options);
  err << cloud_warning(options, scene);
  const DataSet data = load_data_set(options.data_dir, options.instrument);
  err << data_set_warnings(data, options.data_dir);
  return explain_granule_pixel(data, scene, *options.explain);
}

}  // namespace aod::batch
