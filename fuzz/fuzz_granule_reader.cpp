// Granules built from the fuzz input, through the granule reader, the
// retrieval pipeline and the NetCDF writer, as the batch program runs them.
//
// The input is read as a recipe (FuzzedDataProvider): the format (classic,
// 64-bit offset, CDF-5, netCDF-4), up to three dimensions of 1 to 6 (their
// names from a list that includes the output's own), and for each of the
// eleven inputs whether it is there, its type, whether it is a scalar,
// up to six attributes (scale_factor, add_offset, _FillValue,
// missing_value, valid_min, valid_max, valid_range, units, _Unsigned; of
// any type, with fuzzed values or text) and its values (plausible ones
// with fuzzed changes, or raw bytes).  The library writes the file
// (NC_DISKLESS, kept on close); a file it refuses to write is skipped.
//
// Whatever the granule, the reader either refuses it with a GranuleError or
// the run retrieves every pixel once and writes an output that the library
// reads back with every output variable; no crash, no sanitizer report.
#include <fuzzer/FuzzedDataProvider.h>
#include <netcdf.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runs/netcdf_sink.h"
#include "runs/swath_source.h"
#include "core/core.h"
#include "fuzz/fuzz_util.h"
#include "granule/granule_reader.h"
#include "granule/granule_writer.h"
#include "granule/swath.h"
#include "pipeline/pipeline.h"
#include "schema/output_variables.h"

#ifndef FUZZ_DEMO_DIR
#define FUZZ_DEMO_DIR ""
#endif

namespace {

namespace fs = std::filesystem;

const aod::DataSet& demo() {
  static std::unique_ptr<aod::DataSet> data;
  if (!data) {
    const char* env = std::getenv("AOD_FUZZ_DEMO_DIR");
    const fs::path dir = env != nullptr && *env != '\0' ? env : FUZZ_DEMO_DIR;
    data =
        std::make_unique<aod::DataSet>(aod::load_data_set(dir / "MODIS", aod::Instrument::modis));
  }
  return *data;
}

// Files of this process, in the fastest temporary directory there is.
fs::path scratch(const char* name) {
  const fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return dir / ("fuzz_granule_" + std::to_string(::getpid()) + "_" + name);
}

constexpr std::array<const char*, 11> kInputs{
    "refw466",      "refw644",   "refw212",  "solar_zenith", "solar_azimuth", "view_zenith",
    "view_azimuth", "longitude", "latitude", "height_km",    "month"};
// The demo pixel, which the tables invert.
constexpr std::array<double, 11> kPlausible{0.11475, 0.0862, 0.12,  35.0, 150.0, 20.0,
                                            30.0,    -60.3,  -10.2, 0.2,  8.0};

constexpr std::array<nc_type, 10> kTypes{NC_BYTE, NC_UBYTE, NC_SHORT,  NC_USHORT, NC_INT,
                                         NC_UINT, NC_FLOAT, NC_DOUBLE, NC_INT64,  NC_CHAR};
constexpr std::array<const char*, 9> kAttributes{"scale_factor",  "add_offset", "_FillValue",
                                                 "missing_value", "valid_min",  "valid_max",
                                                 "valid_range",   "units",      "_Unsigned"};
constexpr std::array<const char*, 12> kTexts{
    "1",    "",      "degrees", "degrees_north", "degrees_east", "km", "m", "radians",
    "true", "false", "%",       "\x1b[2J\n"};
constexpr std::array<const char*, 6> kDimNames{"y", "x", "t", "band", "status", "pixel"};

std::size_t type_bytes(nc_type t) {
  switch (t) {
    case NC_BYTE:
    case NC_UBYTE:
    case NC_CHAR:
      return 1;
    case NC_SHORT:
    case NC_USHORT:
      return 2;
    case NC_INT:
    case NC_UINT:
    case NC_FLOAT:
      return 4;
    default:
      return 8;
  }
}

// Writes the recipe's granule to `path`; false when the library refuses it.
bool build(FuzzedDataProvider& in, const fs::path& path) {
  constexpr std::array<int, 5> kFormats{0, NC_64BIT_OFFSET, NC_64BIT_DATA, NC_NETCDF4,
                                        NC_NETCDF4 | NC_CLASSIC_MODEL};
  const int format = in.PickValueInArray(kFormats);
  int id = -1;
  if (nc_create(path.c_str(), format | NC_CLOBBER | NC_DISKLESS | NC_PERSIST, &id) != NC_NOERR) {
    return false;
  }
  bool ok = true;
  const auto call = [&](int status) { ok = ok && status == NC_NOERR; };
  const int rank = in.ConsumeIntegralInRange(0, 3);
  std::vector<int> dims;
  std::vector<std::size_t> lengths;
  for (int d = 0; d < rank; ++d) {
    std::string name = kDimNames[static_cast<std::size_t>(d)];
    if (in.ConsumeIntegralInRange(0, 15) == 0) name = in.PickValueInArray(kDimNames);
    lengths.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 6));
    int dim = -1;
    call(nc_def_dim(id, name.c_str(), lengths.back(), &dim));
    dims.push_back(dim);
  }
  std::size_t pixels = 1;
  for (const std::size_t n : lengths) pixels *= n;

  struct Values {
    int varid;
    nc_type type;
    std::vector<unsigned char> bytes;
  };
  std::vector<Values> values;
  for (std::size_t k = 0; k < kInputs.size() && ok; ++k) {
    if (in.ConsumeIntegralInRange(0, 31) == 0) continue;  // missing
    // Mostly a real, as granules are.
    const nc_type type =
        in.ConsumeBool() ? (k == 10 ? NC_INT : NC_FLOAT) : in.PickValueInArray(kTypes);
    const bool scalar = in.ConsumeIntegralInRange(0, 7) == 0;
    std::vector<int> own = scalar ? std::vector<int>{} : dims;
    if (!own.empty() && in.ConsumeIntegralInRange(0, 31) == 0) own.pop_back();
    int varid = -1;
    call(nc_def_var(id, kInputs[k], type, static_cast<int>(own.size()), own.data(), &varid));
    if (!ok) break;
    const int natts = in.ConsumeIntegralInRange(0, 6);
    for (int a = 0; a < natts && ok; ++a) {
      const char* name = in.PickValueInArray(kAttributes);
      if (in.ConsumeBool() || std::string(name) == "units" || std::string(name) == "_Unsigned") {
        const std::string text = in.ConsumeBool() ? std::string(in.PickValueInArray(kTexts))
                                                  : in.ConsumeRandomLengthString(16);
        call(nc_put_att_text(id, varid, name, text.size(), text.data()));
      } else {
        // A _FillValue of another type is refused by the library, or
        // worse: the netCDF-4 writer then overruns its own buffer.
        const nc_type att_type = in.ConsumeBool() || std::string(name) == "_FillValue"
                                     ? type
                                     : in.PickValueInArray(kTypes);
        if (att_type == NC_CHAR) continue;
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 2);
        std::vector<double> v(n);
        for (double& x : v) {
          x = in.ConsumeBool() ? in.ConsumeFloatingPoint<double>()
                               : static_cast<double>(in.ConsumeIntegralInRange(-300, 70000)) /
                                     (in.ConsumeBool() ? 1.0 : 10000.0);
        }
        // The library refuses some (a _FillValue of another type): fine.
        if (nc_put_att_double(id, varid, name, att_type, n, v.data()) != NC_NOERR &&
            std::string(name) != "_FillValue") {
          ok = false;
        }
      }
    }
    std::size_t count = 1;
    for (std::size_t d = 0; d < own.size(); ++d) count *= lengths[d];
    Values v{varid, type, std::vector<unsigned char>(count * type_bytes(type))};
    if (in.ConsumeBool()) {
      const std::vector<unsigned char> raw = in.ConsumeBytes<unsigned char>(v.bytes.size());
      std::copy(raw.begin(), raw.end(), v.bytes.begin());
    } else {
      // The plausible value, changed now and then, in the variable's type.
      for (std::size_t i = 0; i < count; ++i) {
        double x = kPlausible[k];
        if (in.ConsumeIntegralInRange(0, 7) == 0) x = in.ConsumeFloatingPoint<double>();
        unsigned char* p = v.bytes.data() + i * type_bytes(type);
        const auto put = [&](auto value) { std::memcpy(p, &value, sizeof value); };
        switch (type) {
          case NC_FLOAT:
            put(static_cast<float>(x));
            break;
          case NC_DOUBLE:
            put(x);
            break;
          default:
            // Integers and text: raw bytes of the rounded value where it
            // fits, else whatever the input gives.
            if (x > -1e9 && x < 1e9) {
              const auto n = static_cast<long long>(x);
              std::memcpy(p, &n, type_bytes(type));
            }
        }
      }
    }
    values.push_back(std::move(v));
  }
  if (ok) call(nc_enddef(id));
  for (const Values& v : values) {
    if (!ok) break;
    if (!v.bytes.empty()) call(nc_put_var(id, v.varid, v.bytes.data()));
  }
  const int closed = nc_close(id);
  (void)pixels;
  return ok && closed == NC_NOERR;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path in_path = scratch("in.nc");
  static const fs::path out_path = scratch("out.nc");
  FuzzedDataProvider recipe(data, size);
  if (!build(recipe, in_path)) return 0;
  const aod::DataSet& tables = demo();
  try {
    const aod::granule::GranuleReader reader(in_path.string());
    aod::granule::OutputMetadata meta;
    meta.band_centres_um = tables.band_centres_um();
    meta.output_name = "out.nc";
    aod::granule::GranuleWriter writer(out_path.string(), reader, meta);
    std::mutex library;
    const aod::granule::GranuleSwath swath(reader);
    aod::runs::SwathSource source(swath, writer.chunk_rows(), library);
    aod::runs::NetcdfSink sink(writer, reader.row_pixels(), library);
    const aod::pipeline::Counts counts = aod::pipeline::run_pipeline(tables, source, sink, 1);
    writer.close();
    if (counts.rows() != reader.pixels()) aod::fuzz::property_failed();
    // The output reads back, with every output variable.
    int id = -1;
    if (nc_open(out_path.c_str(), NC_NOWRITE, &id) != NC_NOERR) aod::fuzz::property_failed();
    for (const aod::OutputVariable& v : aod::kOutputVariables) {
      int varid = -1;
      if (nc_inq_varid(id, std::string(v.name).c_str(), &varid) != NC_NOERR) {
        aod::fuzz::property_failed();
      }
    }
    nc_close(id);
  } catch (const aod::granule::GranuleError&) {
    // Refused with a message: what a bad granule gets.
  }
  return 0;
}

// The libraries leak on some refused definitions (an attribute the netCDF-4
// layer rejects); their leaks are not this program's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libnetcdf.so\nleak:libhdf5_serial.so\nleak:libhdf5.so\n";
}
