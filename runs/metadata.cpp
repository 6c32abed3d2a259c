/*
 * Gathers what a NetCDF output says of its making into one OutputMetadata, and has a granule
 * checked in a child process before a run opens it. output_metadata fills the structure with the
 * help of utc_now, checksummed_inputs and put_acquisition, the last given an empty Acquisition. A
 * caller that has opened an input calls put_acquisition again with the real one, and must do so
 * before the writer is made from the structure.
 */
#include "runs/metadata.h"


#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "granule/granule_reader.h"
#include "granule/isolated_check.h"
#include "granule/provenance.h"

namespace aod::runs {

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local `utc`, where gmtime would share one static result between threads.
  // The text is 20 characters and a terminator, so it fits `buf`.
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

void check_granule_isolated(const std::string& path, pipeline::CancelFlag* cancel) {
  if (!granule::check_granule_in_child(
          path, [cancel] { return cancel != nullptr && cancel->requested() != 0; })) {
    // A false return is taken as a stop asked for through `cancel`, which check then reports. With
    // a null `cancel` the callback never asks for a stop.
    check(cancel);
  }
}

void put_acquisition(granule::OutputMetadata& meta, const Acquisition& acquisition,
                     Instrument instrument) {
  const AcquisitionAttributes a = acquisition_attributes(acquisition, instrument);
  meta.platform = a.platform;
  meta.sensor = a.sensor;
  meta.time_coverage_start = a.time_coverage_start;
  meta.time_coverage_end = a.time_coverage_end;
  meta.platform_name = a.platform_name;
  meta.start_time = a.start_time;
  meta.end_time = a.end_time;
}

granule::OutputMetadata output_metadata(const RunOptions& options, const DataSet& data,
                                        const std::string& source, bool data_digests_later,
                                        const std::vector<granule::FileDigest>& known_inputs,
                                        const std::vector<granule::FileDigest>& known_data) {
  granule::OutputMetadata meta;
  meta.source = source;
  meta.history = utc_now() + ": " + options.command_line;
  meta.instrument = std::string(instrument_name(data.instrument()));
  // Rows say no platform or time; an opened input's are put in by the writer.
  put_acquisition(meta, Acquisition{}, data.instrument());
  meta.input_file = options.input == "-" ? "standard input" : options.input;
  meta.band_centres_um = data.band_centres_um();
  // Known checksums win, then placeholders; otherwise the files are read here, and the caller
  // waits for it.
  meta.data_files = !known_data.empty()   ? known_data
                    : data_digests_later ? granule::undigested_files(data.files())
                                         : granule::digest_files(data.files());
  meta.output_name = options.output;
  meta.input_files =
      known_inputs.empty() ? granule::digest_files(checksummed_inputs(options)) : known_inputs;
  return meta;
}

std::vector<std::string> checksummed_inputs(const RunOptions& options) {
  // A pipe or a device was read once and is gone: only files are checksummed.
  std::vector<std::string> inputs;
  for (const std::string& in : options.inputs.empty() ? std::vector<std::string>{options.input}
                                                      : options.inputs) {
    // With an error_code, a path that cannot be looked up counts as no regular file instead of
    // throwing.
    std::error_code ec;
    if (in != "-" && std::filesystem::is_regular_file(in, ec)) inputs.push_back(in);
  }
  if (options.cloud_mask) inputs.push_back(*options.cloud_mask);
  return inputs;
}

}  // namespace aod::runs
