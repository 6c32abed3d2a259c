// The trace of a granule's pixel, apart from explain.cpp: the granule
// reader needs the netCDF library, which the CSV program does not load.
#include <mutex>
#include <string>

#include "batch/explain.h"
#include "runs/swath_source.h"
#include "granule/granule_reader.h"

namespace aod::batch {

std::string explain_granule_pixel(const DataSet& data, const granule::GranuleReader& granule,
                                  std::string_view id) {
  return explain_granule_pixel(data, granule::GranuleSwath(granule), id);
}

std::string explain_granule_pixel(const DataSet& data, const granule::Swath& granule,
                                  std::string_view id) {
  const std::uint64_t index = granule_pixel_index(granule, id);
  std::mutex library;
  runs::SwathSource pixels(granule, 1, library);
  ExplainSink sink(data, pixels, id, index, granule.path());
  pipeline::run_pipeline(data, pixels, sink, 1);
  return sink.json();
}

}  // namespace aod::batch
