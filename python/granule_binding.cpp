// landaod._core's granule functions: one granule retrieved on the batch
// program's run plan (runs/plan.h) into a NetCDF-4/CF output that appears
// only when complete, and the provenance an output carries.  Used by
// landaod.process, where each Dask worker runs its granules this way and
// returns only their counts.
#include "python/granule_binding.h"

#include <netcdf.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/core.h"
#include "granule/granule_reader.h"
#include "granule/provenance.h"
#include "pipeline/output_file.h"
#include "runs/metadata.h"
#include "runs/plan.h"
#include "runs/registry.h"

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

// The uncertainty asked of a run: the relative uncertainties of refw466,
// refw644 and refw212 (negative: the instrument's), of the height (km)
// and of the surface relations.
using AskedUncertainty = std::tuple<std::array<float, 3>, float, float>;

// Retrieves the granule `inputs` (one NetCDF granule file, or a sensor's
// L1B files: observation and geolocation, and a cloud mask, told apart by
// their content) into `output` on `threads` threads (0: all), as
// `retrieve_land_aod_batch --instrument I -o OUTPUT INPUT...` does, on the
// same run plan: `cloud_mask` is its --cloud-mask, `uncertainty` its
// --uncertainty.  `input_digests` and `data_digests` are the provenance
// written into the output (empty: computed here).
// Opens the inputs of a plan whose every input is a granule's or a
// sensor's: several files that are not a sensor's are refused by the
// scene, one that is not a granule by the granule reader, each with its
// message; and what the inputs say of their instrument by the run's.
aod::runs::OpenedInput open_granule_inputs(aod::runs::RunPlan& plan,
                                           const aod::runs::Registry& registry,
                                           aod::runs::RunProgress& state) {
  aod::runs::settle_reader(plan, registry);
  if (plan.reader == nullptr) plan.reader = registry.scene_reader();
  if (plan.reader->open == nullptr) {
    plan.reader = &registry.reader_of_file(plan.options.inputs[0], "granule");
  }
  return aod::runs::open_inputs(plan, registry, state);
}

std::optional<aod::Instrument> instrument_named(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::optional<aod::Instrument> i = aod::instrument_of_name(*name);
  if (!i) throw py::value_error("instrument must be 'MODIS' or 'VIIRS', not '" + *name + "'");
  return i;
}

// The run's instrument and the output attributes of what the input says
// of its observation (runs/metadata.h: put_acquisition), those it says.
py::dict acquisition_dict(const aod::Acquisition& acquisition, aod::Instrument instrument) {
  aod::OutputMetadata meta;
  aod::runs::put_acquisition(meta, acquisition, instrument);
  py::dict out;
  out["instrument"] = std::string(aod::instrument_name(instrument));
  const std::pair<const char*, const std::string*> values[] = {
      {"platform", &meta.platform},
      {"sensor", &meta.sensor},
      {"time_coverage_start", &meta.time_coverage_start},
      {"time_coverage_end", &meta.time_coverage_end},
      {"platform_name", &meta.platform_name},
      {"start_time", &meta.start_time},
      {"end_time", &meta.end_time}};
  for (const auto& [name, value] : values) {
    if (!value->empty()) out[name] = *value;
  }
  return out;
}

// What the global `attributes` of an input Dataset and its reflectances'
// band centres (um; None where not said) say of its observation, for a run
// of `instrument` (None: the one they say).  Raises GranuleError when they
// contradict it, naming `input`.
py::dict acquisition_attributes(const std::map<std::string, std::string>& attributes,
                                const std::array<std::optional<float>, 3>& band_centres_um,
                                const std::optional<std::string>& instrument,
                                const std::string& input) {
  const aod::Acquisition a = aod::acquisition_of_attributes(attributes, band_centres_um);
  aod::Instrument run = aod::Instrument::modis;
  try {
    run = aod::instrument_of_run(a, instrument_named(instrument), input);
  } catch (const aod::Error& e) {
    throw aod::granule::GranuleError(e.what());
  }
  return acquisition_dict(a, run);
}

// Opens the granule `inputs` as run_granule would, for a run of
// `instrument` (None: the one they say), and returns acquisition_dict's
// attributes.  Raises GranuleError as run_granule does.
py::dict describe_input(const std::vector<std::string>& inputs,
                        const std::optional<std::string>& cloud_mask,
                        const std::optional<std::string>& instrument) {
  if (inputs.empty()) throw aod::granule::GranuleError("no input file");
  aod::runs::RunOptions options;
  options.instrument = instrument_named(instrument);
  options.input = inputs[0];
  options.inputs = inputs;
  options.cloud_mask = cloud_mask;
  options.granule_read_apart = false;
  const aod::runs::Registry registry;
  aod::Acquisition acquisition;
  aod::Instrument run = aod::Instrument::modis;
  {
    py::gil_scoped_release unlocked;
    aod::runs::RunPlan plan =
        aod::runs::plan_run(registry, options, "netcdf", "", "landaod.process");
    aod::runs::RunProgress state(nullptr, true);
    const aod::runs::OpenedInput opened = open_granule_inputs(plan, registry, state);
    acquisition = opened.acquisition;
    run = opened.instrument;
  }
  return acquisition_dict(acquisition, run);
}

GranuleCounts run_granule(const aod::DataSet& data, const std::vector<std::string>& inputs,
                          const std::string& output, unsigned threads,
                          const std::vector<Digest>& input_digests,
                          const std::vector<Digest>& data_digests, const std::string& command,
                          const std::optional<std::string>& cloud_mask,
                          const std::optional<AskedUncertainty>& uncertainty) {
  if (inputs.empty()) throw aod::granule::GranuleError("no input file");
  py::gil_scoped_release unlocked;
  aod::runs::RunOptions options;
  options.instrument = data.instrument();
  options.input = inputs[0];
  options.inputs = inputs;
  options.cloud_mask = cloud_mask;
  options.output = output;
  options.threads = threads;
  options.command_line = command;
  // A worker that dies on a damaged file is restarted and the granule
  // retried, then failed, by the Dask scheduler.
  options.granule_read_apart = false;
  if (uncertainty) {
    aod::UncertaintyOptions& u = options.uncertainty.emplace();
    std::tie(u.relative, u.height_km, u.surface_relative) = *uncertainty;
  }
  const aod::runs::Registry registry;
  aod::runs::RunPlan plan =
      aod::runs::plan_run(registry, options, "netcdf",
                          std::string("landaod.process ") + AOD_VERSION, "landaod.process");
  aod::runs::RunProgress state(nullptr, true);
  aod::runs::OpenedInput opened = open_granule_inputs(plan, registry, state);
  aod::runs::OutputRun run(plan, data, state);
  run.input = &opened;
  run.input_name = opened.swath->path();
  run.input_digests = file_digests(input_digests);
  run.data_digests = file_digests(data_digests);
  const aod::pipeline::Counts counts = plan.writer->write(run);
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
  py::class_<GranuleCounts>(m, "GranuleCounts")
      .def_readonly("by_status", &GranuleCounts::by_status)
      .def_readonly("by_qa_flag", &GranuleCounts::by_qa_flag);
  m.def("run_granule", &run_granule, py::arg("data"), py::arg("inputs"), py::arg("output"),
        py::arg("threads"), py::arg("input_digests") = std::vector<Digest>{},
        py::arg("data_digests") = std::vector<Digest>{}, py::arg("command") = std::string{},
        py::arg("cloud_mask") = std::nullopt, py::arg("uncertainty") = std::nullopt);
  m.def("provenance_attributes", &provenance_attributes, py::arg("path"));
  m.def("acquisition_attributes", &acquisition_attributes, py::arg("attributes"),
        py::arg("band_centres_um"), py::arg("instrument"), py::arg("input"));
  m.def("describe_input", &describe_input, py::arg("inputs"), py::arg("cloud_mask") = std::nullopt,
        py::arg("instrument") = std::nullopt);
  m.attr("VERSION") = AOD_VERSION;
}
