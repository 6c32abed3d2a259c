// The batch program's NetCDF run on a set of L1B files, the whole run the
// L1B benchmarks set against the retrieval alone: open, read and screen,
// retrieve, write.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "granule/granule_writer.h"
#include "granule/provenance.h"
#include "pipeline/pipeline.h"
#include "runs/netcdf_sink.h"
#include "runs/swath_source.h"
#include "sensors/l1b_scene.h"
#include "tables/instrument.h"

namespace bench {

// Runs it on `files` (observation, geolocation) and `cloud_mask` into
// `out`; `source` names the benchmark in the output's metadata.
inline void l1b_whole_run(const aod::DataSet& data, const std::vector<std::string>& files,
                          const std::optional<std::string>& cloud_mask,
                          aod::Instrument instrument, const std::string& out, unsigned threads,
                          const char* source) {
  using namespace aod;
  const sensors::L1bScene scene(files, cloud_mask, instrument);
  granule::OutputMetadata meta;
  meta.source = source;
  meta.instrument = std::string(instrument_name(instrument));
  meta.data_files = granule::digest_files(data.files());
  granule::GranuleWriter writer(out, scene.dims(), meta);
  std::mutex library;
  runs::SwathSource source_of_rows(scene, writer.chunk_rows(), library);
  runs::NetcdfSink sink(writer, scene.row_pixels(), library);
  pipeline::run_pipeline(data, source_of_rows, sink, threads);
  writer.close();
}

}  // namespace bench
