// The extension module landaod._core: the retrieval core seen from Python.
// Glue only: it loads a data set with load_data_set, gathers numpy inputs
// into pixels, retrieves them with retrieve_pixels while the interpreter
// lock is released, and scatters the results into numpy arrays.  Checking
// arguments, broadcasting and naming things is the Python layer's work
// (landaod/__init__.py).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/core.h"
#include "driver/outcome.h"
#include "driver/thread_count.h"
#include "driver/qa_flags.h"
#include "driver/text_records.h"
#include "driver/trace.h"
#include "driver/trace_json.h"

namespace py = pybind11;

namespace {

// A data file that does not exist: FileNotFoundError in Python.
class MissingFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::unique_ptr<aod::DataSet> load(const std::string& dir, const std::string& instrument_name) {
  const auto instrument = aod::instrument_of_name(instrument_name);
  if (!instrument) throw py::value_error("unknown instrument '" + instrument_name + "'");
  py::gil_scoped_release unlocked;
  try {
    return std::make_unique<aod::DataSet>(aod::load_data_set(dir, *instrument));
  } catch (const aod::text::InputError& e) {
    std::error_code ec;
    if (e.line() == 0 && !std::filesystem::exists(e.file(), ec)) {
      throw MissingFile(e.what());
    }
    throw;
  }
}

// ------------------------------------------------------------- inputs

// One input array viewed over the broadcast shape (strides may be 0).
struct Column {
  const char* base = nullptr;
  std::vector<py::ssize_t> strides;
  char kind = 'f';  // numpy dtype kind: 'f', 'i' or 'u'
  py::ssize_t itemsize = 4;
};

Column column_of(const py::array& a, std::span<const py::ssize_t> shape) {
  const std::size_t ndim = shape.size();
  if (static_cast<std::size_t>(a.ndim()) != ndim ||
      !std::equal(shape.begin(), shape.end(), a.shape())) {
    throw std::invalid_argument("inputs must be broadcast to one shape");
  }
  Column c;
  c.base = static_cast<const char*>(a.data());
  c.strides.assign(a.strides(), a.strides() + ndim);
  c.kind = a.dtype().kind();
  c.itemsize = a.dtype().itemsize();
  const bool known = (c.kind == 'f' && (c.itemsize == 4 || c.itemsize == 8)) ||
                     ((c.kind == 'i' || c.kind == 'u') &&
                      (c.itemsize == 1 || c.itemsize == 2 || c.itemsize == 4 || c.itemsize == 8));
  if (!known || !a.dtype().attr("isnative").cast<bool>()) {
    throw std::invalid_argument("inputs must be native float32, float64 or integers");
  }
  return c;
}

// Calls f(i, value) for the flat (C-order) indices begin..end of `c`, with
// the value as stored, of type T.
template <typename T, typename F>
void walk(const Column& c, std::span<const py::ssize_t> shape, std::size_t begin, std::size_t end,
          F&& f) {
  const std::size_t nd = shape.size();
  if (nd == 0) {
    T v;
    std::memcpy(&v, c.base, sizeof v);
    for (std::size_t i = begin; i < end; ++i) f(i, v);
    return;
  }
  std::vector<py::ssize_t> idx(nd);
  py::ssize_t offset = 0;
  std::size_t rest = begin;
  for (std::size_t d = nd; d-- > 0;) {
    const auto extent = static_cast<std::size_t>(shape[d]);
    idx[d] = static_cast<py::ssize_t>(rest % extent);
    rest /= extent;
    offset += idx[d] * c.strides[d];
  }
  for (std::size_t i = begin; i < end; ++i) {
    T v;
    std::memcpy(&v, c.base + offset, sizeof v);  // numpy arrays may be unaligned
    f(i, v);
    for (std::size_t d = nd; d-- > 0;) {
      offset += c.strides[d];
      if (++idx[d] < shape[d]) break;
      offset -= idx[d] * c.strides[d];
      idx[d] = 0;
    }
  }
}

// Calls walk with T the stored type of `c`.
template <typename F>
void walk_any(const Column& c, std::span<const py::ssize_t> shape, std::size_t begin,
              std::size_t end, F&& f) {
  switch (c.kind) {
    case 'f':
      if (c.itemsize == 4) return walk<float>(c, shape, begin, end, f);
      return walk<double>(c, shape, begin, end, f);
    case 'i':
      if (c.itemsize == 1) return walk<std::int8_t>(c, shape, begin, end, f);
      if (c.itemsize == 2) return walk<std::int16_t>(c, shape, begin, end, f);
      if (c.itemsize == 4) return walk<std::int32_t>(c, shape, begin, end, f);
      return walk<std::int64_t>(c, shape, begin, end, f);
    default:
      if (c.itemsize == 1) return walk<std::uint8_t>(c, shape, begin, end, f);
      if (c.itemsize == 2) return walk<std::uint16_t>(c, shape, begin, end, f);
      if (c.itemsize == 4) return walk<std::uint32_t>(c, shape, begin, end, f);
      return walk<std::uint64_t>(c, shape, begin, end, f);
  }
}

// A month as the core takes it: 1 to 12, or 0 (a bad_row outcome) for any
// value that is not an integer in that range.
template <typename T>
int month_of(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    if (!(v >= T(1) && v <= T(12)) || v != static_cast<T>(static_cast<int>(v))) return 0;
    return static_cast<int>(v);
  } else {
    if (v < T(1) || v > T(12)) return 0;
    return static_cast<int>(v);
  }
}

// ------------------------------------------------------------- outputs

// The result arrays, C-contiguous over the broadcast shape (the four-band
// ones with a last axis of 4).
struct Outputs {
  py::array_t<std::uint8_t> status;
  py::array_t<std::int8_t> iproce, aer_type, eta_flag;
  py::array_t<std::uint32_t> qa_flags;
  py::array_t<float> aod553, eta, aod_fine, angstrom, fit_err, masscon, err644;
  py::array_t<float> aod, aodf, aodc, rhosfc;

  explicit Outputs(const std::vector<py::ssize_t>& shape) {
    std::vector<py::ssize_t> banded = shape;
    banded.push_back(aod::NLWAV);
    status = py::array_t<std::uint8_t>(shape);
    qa_flags = py::array_t<std::uint32_t>(shape);
    for (auto* a : {&iproce, &aer_type, &eta_flag}) *a = py::array_t<std::int8_t>(shape);
    for (auto* a : {&aod553, &eta, &aod_fine, &angstrom, &fit_err, &masscon, &err644}) {
      *a = py::array_t<float>(shape);
    }
    for (auto* a : {&aod, &aodf, &aodc, &rhosfc}) *a = py::array_t<float>(banded);
  }

  py::dict as_dict() const {
    py::dict d;
    d["status"] = status;
    d["iproce"] = iproce;
    d["aer_type"] = aer_type;
    d["aod553"] = aod553;
    d["eta"] = eta;
    d["aod_fine"] = aod_fine;
    d["angstrom"] = angstrom;
    d["fit_err"] = fit_err;
    d["aod"] = aod;
    d["aodf"] = aodf;
    d["aodc"] = aodc;
    d["rhosfc"] = rhosfc;
    d["masscon"] = masscon;
    d["err644"] = err644;
    d["eta_flag"] = eta_flag;
    d["qa_flags"] = qa_flags;
    return d;
  }
};

// Raw pointers into Outputs, usable without the interpreter lock.
struct OutputPointers {
  std::uint8_t* status;
  std::int8_t *iproce, *aer_type, *eta_flag;
  std::uint32_t* qa_flags;
  float *aod553, *eta, *aod_fine, *angstrom, *fit_err, *masscon, *err644;
  std::array<float*, 4> bands;  // aod, aodf, aodc, rhosfc

  explicit OutputPointers(Outputs& o)
      : status(o.status.mutable_data()),
        iproce(o.iproce.mutable_data()),
        aer_type(o.aer_type.mutable_data()),
        eta_flag(o.eta_flag.mutable_data()),
        qa_flags(o.qa_flags.mutable_data()),
        aod553(o.aod553.mutable_data()),
        eta(o.eta.mutable_data()),
        aod_fine(o.aod_fine.mutable_data()),
        angstrom(o.angstrom.mutable_data()),
        fit_err(o.fit_err.mutable_data()),
        masscon(o.masscon.mutable_data()),
        err644(o.err644.mutable_data()),
        bands{o.aod.mutable_data(), o.aodf.mutable_data(), o.aodc.mutable_data(),
              o.rhosfc.mutable_data()} {}

  // No value: not a number, where the core holds its fill value or the
  // pixel was not inverted.
  static float value(float v) {
    return v == aod::kFill ? std::numeric_limits<float>::quiet_NaN() : v;
  }

  void store(std::size_t i, const aod::DataSet& data, const aod::PixelInput& pixel,
             const aod::PixelRetrieval& r) const {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    status[i] = static_cast<std::uint8_t>(r.outcome);
    qa_flags[i] = aod::qa_flags(data, pixel, r);
    iproce[i] = static_cast<std::int8_t>(r.iproce);
    const aod::Results& res = r.results;
    if (r.outcome != aod::Outcome::ok) {
      aer_type[i] = -1;
      eta_flag[i] = 0;
      for (float* p : {aod553, eta, aod_fine, angstrom, fit_err, masscon, err644}) p[i] = nan;
      for (float* p : bands) std::fill_n(p + i * aod::NLWAV, aod::NLWAV, nan);
      return;
    }
    const aod::RowValues row = aod::row_values(res);
    aer_type[i] = static_cast<std::int8_t>(row.aer_type);
    aod553[i] = row.aod553;
    eta[i] = row.eta;
    aod_fine[i] = row.aod_fine;
    angstrom[i] = row.angstrom;
    fit_err[i] = row.fit_err;
    masscon[i] = value(res.masscon);
    err644[i] = value(res.err644);
    eta_flag[i] = static_cast<std::int8_t>(res.eta_flag);
    const std::array<const aod::FArray<float, aod::NLWAV>*, 4> per_band{&res.aod, &res.aodf,
                                                                        &res.aodc, &res.rhosfc};
    for (std::size_t k = 0; k < per_band.size(); ++k) {
      for (int b = 1; b <= aod::NLWAV; ++b) {
        bands[k][i * aod::NLWAV + static_cast<std::size_t>(b - 1)] = value((*per_band[k])(b));
      }
    }
  }
};

// ------------------------------------------------------------- retrieval

// Pixels are gathered, retrieved and scattered a block at a time, each
// block by one task of a single parallel pass, so that the core's pixel and
// result records never take more than a few blocks' worth of memory and
// the pass waits for its threads once, at its end.
constexpr std::size_t kBlock = 512;

// inputs: the eleven arrays in the order of aod::PixelInput, each a view of
// the broadcast shape, of float32, float64 or an integer type.
py::dict retrieve(const aod::DataSet& data, const std::vector<py::array>& inputs,
                  const std::vector<py::ssize_t>& shape, unsigned threads) {
  constexpr std::size_t kInputs = 11;
  if (inputs.size() != kInputs) throw std::invalid_argument("retrieve takes 11 input arrays");
  std::vector<Column> cols;
  for (const py::array& a : inputs) cols.push_back(column_of(a, shape));
  std::size_t n = 1;
  for (const py::ssize_t e : shape) n *= static_cast<std::size_t>(e);

  Outputs outputs(shape);
  const OutputPointers out(outputs);
  {
    py::gil_scoped_release unlocked;
    const std::span<const py::ssize_t> dims(shape);
    const std::array<float aod::PixelInput::*, kInputs - 1> fields{
        &aod::PixelInput::refw466,       &aod::PixelInput::refw644,
        &aod::PixelInput::refw212,       &aod::PixelInput::solar_zenith,
        &aod::PixelInput::solar_azimuth, &aod::PixelInput::view_zenith,
        &aod::PixelInput::view_azimuth,  &aod::PixelInput::longitude,
        &aod::PixelInput::latitude,      &aod::PixelInput::height_km};
    const auto block = [&](std::size_t b, std::size_t e) {
      std::vector<aod::PixelInput> pixels(e - b);
      for (std::size_t k = 0; k < fields.size(); ++k) {
        const auto field = fields[k];
        // float64 and integers round to nearest, as numpy converts.
        walk_any(cols[k], dims, b, e,
                 [&](std::size_t i, auto v) { pixels[i - b].*field = static_cast<float>(v); });
      }
      walk_any(cols[kInputs - 1], dims, b, e,
               [&](std::size_t i, auto v) { pixels[i - b].month = month_of(v); });
      // This block is already one task of the pass: its pixels are
      // retrieved here, as retrieve_pixels would retrieve each of them.
      for (std::size_t i = b; i < e; ++i) {
        out.store(i, data, pixels[i - b], aod::retrieve_pixel(data, pixels[i - b]));
      }
    };
    const auto body = [&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, kBlock),
          [&](const tbb::blocked_range<std::size_t>& r) { block(r.begin(), r.end()); },
          tbb::simple_partitioner());
    };
    // The same rule as retrieve_pixels: 0 is the shared pool, any other
    // count an arena of that many threads (at most the hardware's) for the
    // whole pass.
    if (threads == 0) {
      body();
    } else {
      tbb::task_arena arena(aod::arena_threads(threads));
      arena.execute(body);
    }
  }
  return outputs.as_dict();
}

// The trace of one pixel as JSON (driver/trace_json.h), which
// landaod.explanation turns into numpy arrays: one layout for the batch
// program's --explain and for Python.  `reals` are the ten real inputs in
// landaod.INPUTS order, already float32 values.
std::string explain_json(const aod::DataSet& data, const std::array<float, 10>& reals, int month) {
  aod::PixelInput px;
  px.refw466 = reals[0];
  px.refw644 = reals[1];
  px.refw212 = reals[2];
  px.solar_zenith = reals[3];
  px.solar_azimuth = reals[4];
  px.view_zenith = reals[5];
  px.view_azimuth = reals[6];
  px.longitude = reals[7];
  px.latitude = reals[8];
  px.height_km = reals[9];
  px.month = month;
  py::gil_scoped_release unlocked;
  return aod::trace_json(aod::explain_pixel(data, px), {}, -1);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The retrieval core of landaod; use the landaod package, not this module.";

  // The message is the batch program's, naming the file (and line); a
  // DataError also carries them as `filename` and `line` (0 for the file as
  // a whole).
  static py::exception<aod::text::InputError> data_error(m, "DataError", PyExc_ValueError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const MissingFile& e) {
      // Without the OSError `filename`, which would replace the message.
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const aod::text::InputError& e) {
      py::object error = py::handle(data_error.ptr())(e.what());
      error.attr("filename") = e.file();
      error.attr("line") = e.line();
      PyErr_SetObject(data_error.ptr(), error.ptr());
    }
  });

  py::class_<aod::DataSet>(m, "DataSet")
      .def_property_readonly(
          "instrument",
          [](const aod::DataSet& d) { return std::string(aod::instrument_name(d.instrument)); })
      .def_readonly("files", &aod::DataSet::files)
      .def_readonly("urban_missing", &aod::DataSet::urban_missing)
      .def_readonly("warnings", &aod::DataSet::warnings);

  m.attr("MAX_THREADS") = aod::kMaxThreads;
  m.def("load", &load, py::arg("data_dir"), py::arg("instrument"));
  m.def("retrieve", &retrieve, py::arg("data"), py::arg("inputs"), py::arg("shape"),
        py::arg("threads"));
  m.def("explain_json", &explain_json, py::arg("data"), py::arg("reals"), py::arg("month"));

  py::list codes;
  py::list sentences;
  for (const aod::OutcomeInfo& o : aod::kOutcomes) {
    codes.append(std::string(o.code));
    sentences.append(std::string(o.sentence));
  }
  m.attr("STATUS_CODES") = py::tuple(codes);
  m.attr("STATUS_SENTENCES") = py::tuple(sentences);
  py::list flags;
  py::list meanings;
  for (const aod::QaFlagInfo& f : aod::kQaFlags) {
    flags.append(std::string(f.code));
    meanings.append(std::string(f.meaning));
  }
  m.attr("QA_FLAG_CODES") = py::tuple(flags);
  m.attr("QA_FLAG_MEANINGS") = py::tuple(meanings);
  m.attr("NLWAV") = aod::NLWAV;
  m.def("urban_file",
        [](const std::string& dir) { return aod::data_file_path(dir, aod::kUrbanFile); });
}
