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
#include <string>
#include <utility>
#include <vector>

#include "batch/output_file.h"
#include "driver/core.h"
#include "driver/outcome.h"
#include "granule/granule_reader.h"
#include "granule/granule_run.h"
#include "granule/granule_writer.h"
#include "granule/provenance.h"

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

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

struct GranuleCounts {
  std::vector<std::uint64_t> by_status;  // by outcome code
  std::vector<std::uint64_t> by_qa_flag;
};

// Retrieves the granule `inputs` (today one NetCDF granule file) into
// `output` on `threads` threads (0: all), as `retrieve_land_aod_batch
// --instrument I -o OUTPUT INPUT` does.  `input_digests` and `data_digests`
// are the provenance written into the output (empty: computed here).
GranuleCounts run_granule(const aod::DataSet& data, const std::vector<std::string>& inputs,
                          const std::string& output, unsigned threads,
                          const std::vector<Digest>& input_digests,
                          const std::vector<Digest>& data_digests, const std::string& command) {
  if (inputs.size() != 1) {
    throw aod::granule::GranuleError(
        "a granule is read from one NetCDF granule file here, not " +
        std::to_string(inputs.size()) + " files");
  }
  py::gil_scoped_release unlocked;
  const aod::granule::GranuleReader reader(inputs[0]);
  aod::granule::OutputMetadata meta;
  meta.source = std::string("landaod.process ") + AOD_VERSION;
  meta.history = utc_now() + ": " + command;
  meta.instrument = std::string(aod::instrument_name(data.instrument));
  meta.input_file = inputs[0];
  for (int b = 1; b <= aod::NLWAV; ++b) {
    meta.band_centres_um[static_cast<std::size_t>(b - 1)] = data.tables->axes.wav_nl(b);
  }
  meta.data_files =
      data_digests.empty() ? aod::granule::digest_files(data.files) : file_digests(data_digests);
  meta.input_files =
      input_digests.empty() ? aod::granule::digest_files(inputs) : file_digests(input_digests);

  aod::batch::OutputFile out(output, nullptr, true);
  aod::granule::GranuleWriter writer(out.temp_path(), reader, meta);
  const aod::granule::GranuleRun run =
      aod::granule::retrieve_granule(data, reader, writer, threads);
  writer.close();
  out.commit();
  return {{run.counts.begin(), run.counts.end()}, {run.qa_counts.begin(), run.qa_counts.end()}};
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
  static py::exception<aod::batch::OutputError> output_error(m, "OutputError", PyExc_OSError);
  py::class_<GranuleCounts>(m, "GranuleCounts")
      .def_readonly("by_status", &GranuleCounts::by_status)
      .def_readonly("by_qa_flag", &GranuleCounts::by_qa_flag);
  m.def("run_granule", &run_granule, py::arg("data"), py::arg("inputs"), py::arg("output"),
        py::arg("threads"), py::arg("input_digests") = std::vector<Digest>{},
        py::arg("data_digests") = std::vector<Digest>{}, py::arg("command") = std::string{});
  m.def("provenance_attributes", &provenance_attributes, py::arg("path"));
  m.attr("VERSION") = AOD_VERSION;
}
