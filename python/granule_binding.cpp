// landaod._core's granule functions: one granule file retrieved through the
// batch program's granule pipeline into a NetCDF-4/CF output that appears
// only when complete, and the provenance an output carries.  Used by
// landaod.process, where each Dask worker runs its granules this way and
// returns only their counts.
#include "python/granule_binding.h"

#include <netcdf.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runs/metadata.h"
#include "runs/netcdf_sink.h"
#include "runs/swath_source.h"
#include "core/core.h"
#include "driver/outcome.h"
#include "granule/granule_reader.h"
#include "granule/granule_writer.h"
#include "granule/provenance.h"
#include "granule/swath.h"
#include "pipeline/output_file.h"
#include "pipeline/pipeline.h"
#include "sensors/l1b_scene.h"

#ifndef AOD_VERSION
#define AOD_VERSION "unknown"
#endif

namespace py = pybind11;

namespace {

// name, size in bytes, SHA-256 in hexadecimal
using Digest = std::tuple<std::string, std::uint64_t, std::string>;

std::vector<aod::granule::FileDigest> file_digests(const std::vector<Digest>& given) {
  std::vector<aod::granule::FileDigest> out;
  for (const auto& [name, size, sha256] : given) out.push_back({name, size, sha256});
  return out;
}

struct GranuleCounts {
  std::vector<std::uint64_t> by_status;  // by outcome code
  std::vector<std::uint64_t> by_qa_flag;
};

// Retrieves the granule `inputs` (one NetCDF granule file, or a sensor's
// L1B files: observation, geolocation and cloud mask, told apart by their
// content) into `output` on `threads` threads (0: all), as
// `retrieve_land_aod_batch --instrument I -o OUTPUT INPUT...` does.
// `input_digests` and `data_digests` are the provenance written into the
// output (empty: computed here).
GranuleCounts run_granule(const aod::DataSet& data, const std::vector<std::string>& inputs,
                          const std::string& output, unsigned threads,
                          const std::vector<Digest>& input_digests,
                          const std::vector<Digest>& data_digests, const std::string& command) {
  if (inputs.empty()) throw aod::granule::GranuleError("no input file");
  py::gil_scoped_release unlocked;
  bool l1b = inputs.size() > 1;
  for (const std::string& in : inputs) l1b = l1b || aod::sensors::is_l1b_file(in);
  std::optional<aod::granule::GranuleReader> reader;
  std::optional<aod::granule::GranuleSwath> granule_pixels;
  std::optional<aod::sensors::L1bScene> scene;
  const aod::granule::Swath* swath = nullptr;
  if (l1b) {
    scene.emplace(inputs, std::nullopt, data.instrument());
    swath = &*scene;
  } else {
    reader.emplace(inputs[0]);
    granule_pixels.emplace(*reader);
    swath = &*granule_pixels;
  }
  aod::granule::OutputMetadata meta;
  meta.source = std::string("landaod.process ") + AOD_VERSION;
  meta.history = aod::runs::utc_now() + ": " + command;
  meta.instrument = std::string(aod::instrument_name(data.instrument()));
  meta.input_file = inputs[0];
  for (std::size_t i = 1; i < inputs.size(); ++i) meta.input_file += ", " + inputs[i];
  meta.band_centres_um = data.band_centres_um();
  meta.data_files =
      data_digests.empty() ? aod::granule::digest_files(data.files()) : file_digests(data_digests);
  meta.input_files =
      input_digests.empty() ? aod::granule::digest_files(inputs) : file_digests(input_digests);
  aod::pipeline::OutputFile out(output, nullptr, true);
  std::optional<aod::granule::GranuleWriter> writer;
  if (scene) {
    writer.emplace(out.temp_path(), scene->dims(), meta);
  } else {
    writer.emplace(out.temp_path(), *reader, meta);
  }
  std::mutex library;
  aod::runs::SwathSource source(*swath, writer->chunk_rows(), library);
  aod::runs::NetcdfSink sink(*writer, swath->row_pixels(), library);
  const aod::pipeline::Counts counts = aod::pipeline::run_pipeline(data, source, sink, threads);
  writer->close();
  out.commit();
  return {{counts.by_outcome.begin(), counts.by_outcome.end()},
          {counts.by_qa_flag.begin(), counts.by_qa_flag.end()}};
}

// The global attributes of a NetCDF file that say where its values come
// from: every text attribute and every integer one, by name.  Raises
// GranuleError when the file cannot be opened.
py::dict provenance_attributes(const std::string& path) {
  py::dict out;
  int ncid = -1;
  {
    py::gil_scoped_release unlocked;
    if (nc_open(path.c_str(), NC_NOWRITE, &ncid) != NC_NOERR) ncid = -1;
  }
  if (ncid < 0) throw aod::granule::GranuleError(path + ": cannot be opened as NetCDF");
  int natts = 0;
  nc_inq_natts(ncid, &natts);
  for (int i = 0; i < natts; ++i) {
    char name[NC_MAX_NAME + 1] = {};
    nc_type type = NC_NAT;
    std::size_t len = 0;
    if (nc_inq_attname(ncid, NC_GLOBAL, i, name) != NC_NOERR ||
        nc_inq_att(ncid, NC_GLOBAL, name, &type, &len) != NC_NOERR) {
      continue;
    }
    if (type == NC_CHAR) {
      std::string value(len, '\0');
      if (nc_get_att_text(ncid, NC_GLOBAL, name, value.data()) == NC_NOERR) out[name] = value;
    } else if (len == 1 && (type == NC_INT || type == NC_UINT64 || type == NC_INT64)) {
      long long value = 0;
      if (nc_get_att_longlong(ncid, NC_GLOBAL, name, &value) == NC_NOERR) out[name] = value;
    }
  }
  nc_close(ncid);
  return out;
}

}  // namespace

void add_granule_functions(py::module_& m) {
  static py::exception<aod::granule::GranuleError> granule_error(m, "GranuleError",
                                                                 PyExc_ValueError);
  static py::exception<aod::pipeline::OutputError> output_error(m, "OutputError", PyExc_OSError);
  py::class_<GranuleCounts>(m, "GranuleCounts")
      .def_readonly("by_status", &GranuleCounts::by_status)
      .def_readonly("by_qa_flag", &GranuleCounts::by_qa_flag);
  m.def("run_granule", &run_granule, py::arg("data"), py::arg("inputs"), py::arg("output"),
        py::arg("threads"), py::arg("input_digests") = std::vector<Digest>{},
        py::arg("data_digests") = std::vector<Digest>{}, py::arg("command") = std::string{});
  m.def("provenance_attributes", &provenance_attributes, py::arg("path"));
  m.attr("VERSION") = AOD_VERSION;
}
