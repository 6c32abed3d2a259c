// The extension module landaod._core: the retrieval core seen from Python.
// Glue only: it loads a data set with load_data_set, gathers numpy inputs
// into pixels, retrieves them through the pipeline while the interpreter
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
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/qa_flags.h"
#include "core/threads.h"
#include "core/trace.h"
#include "driver/outcome.h"
#include "driver/text/text_records.h"
#include "pipeline/pipeline.h"
#include "python/binding_errors.h"
#include "python/granule_binding.h"
#include "schema/coordinates.h"
#include "schema/global_attributes.h"
#include "schema/input_fields.h"
#include "schema/output_variables.h"
#include "schema/quality.h"
#include "schema/trace_json.h"

namespace py = pybind11;

namespace {

std::unique_ptr<aod::DataSet> load(const std::string& dir, const std::string& instrument_name,
                                   std::uint64_t threads) {
  const auto instrument = aod::instrument_of_name(instrument_name);
  if (!instrument) throw py::value_error("unknown instrument '" + instrument_name + "'");
  py::gil_scoped_release unlocked;
  try {
    return std::make_unique<aod::DataSet>(aod::load_data_set(
        dir, *instrument, aod::Preparation::many_pixels, aod::worker_threads(threads)));
  } catch (const aod::text::InputError& e) {
    std::error_code ec;
    if (e.line() == 0 && !std::filesystem::exists(e.file(), ec)) {
      throw MissingFile(e.what(), e.file());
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

// ------------------------------------------------------------- outputs

// The result arrays, one per output variable of the schema, C-contiguous:
// the pixel shape, with the band in front for the per-band variables; with
// an uncertainty asked for, one per uncertainty variable after them.
struct Outputs {
  std::vector<py::array> arrays;
  Outputs(const std::vector<py::ssize_t>& shape, bool uncertainty) {
    std::vector<py::ssize_t> banded{aod::NLWAV};
    banded.insert(banded.end(), shape.begin(), shape.end());
    for (const aod::OutputVariable& v : aod::kOutputVariables) {
      const auto& dims = v.shape == aod::OutputShape::band_and_pixel ? banded : shape;
      switch (v.type) {
        case aod::OutputType::int8:
          arrays.push_back(py::array_t<std::int8_t>(dims));
          break;
        case aod::OutputType::uint32:
          arrays.push_back(py::array_t<std::uint32_t>(dims));
          break;
        case aod::OutputType::float64:  // a coordinate's type, no output variable's
        case aod::OutputType::float32:
          arrays.push_back(py::array_t<float>(dims));
          break;
      }
    }
    if (uncertainty) {
      for (const aod::UncertaintyVariable& u : aod::kUncertaintyVariables) {
        if (u.var.type == aod::OutputType::int8) {
          arrays.push_back(py::array_t<std::int8_t>(shape));
        } else {
          arrays.push_back(py::array_t<float>(shape));
        }
      }
    }
  }
  py::dict as_dict() const {
    py::dict d;
    for (std::size_t k = 0; k < arrays.size(); ++k) {
      const std::string_view name =
          k < aod::kOutputVariables.size()
              ? aod::kOutputVariables[k].name
              : aod::kUncertaintyVariables[k - aod::kOutputVariables.size()].var.name;
      d[py::str(std::string(name))] = arrays[k];
    }
    return d;
  }
};

float nan_for_none(float x) {
  return x == aod::kFill ? std::numeric_limits<float>::quiet_NaN() : x;
}

// Raw pointers into Outputs, usable without the interpreter lock.
struct OutputPointers {
  std::vector<void*> data;
  std::size_t n = 0;  // pixels
  OutputPointers(Outputs& o, std::size_t pixels) : n(pixels) {
    for (py::array& a : o.arrays) data.push_back(a.mutable_data());
  }
  // Stores the values of the pixels first, first + 1, ... of `results`:
  // physical values NaN where they have none.  Variable after variable, so
  // that each variable's rule runs over the whole block in turn.
  void store(std::size_t first, std::span<const aod::PixelRetrieval> results) const {
    for (std::size_t k = 0; k < aod::kOutputVariables.size(); ++k) {
      const aod::OutputVariable& v = aod::kOutputVariables[k];
      const int bands = v.shape == aod::OutputShape::pixel ? 1 : aod::NLWAV;
      for (int b = 1; b <= bands; ++b) {
        const std::size_t at = static_cast<std::size_t>(b - 1) * n + first;
        switch (v.type) {
          case aod::OutputType::int8: {
            auto* out = static_cast<std::int8_t*>(data[k]) + at;
            for (std::size_t i = 0; i < results.size(); ++i) {
              out[i] = static_cast<std::int8_t>(aod::output_value(v, results[i], b));
            }
            break;
          }
          case aod::OutputType::uint32: {
            auto* out = static_cast<std::uint32_t*>(data[k]) + at;
            for (std::size_t i = 0; i < results.size(); ++i) {
              out[i] = static_cast<std::uint32_t>(aod::output_value(v, results[i], b));
            }
            break;
          }
          case aod::OutputType::float64:  // a coordinate's type, no output variable's
          case aod::OutputType::float32: {
            auto* out = static_cast<float*>(data[k]) + at;
            for (std::size_t i = 0; i < results.size(); ++i) {
              out[i] = nan_for_none(aod::output_value(v, results[i], b));
            }
            break;
          }
        }
      }
    }
  }
  // The same for the uncertainty variables, from the pixels' uncertainties.
  void store_uncertainty(std::size_t first, std::span<const aod::PixelRetrieval> results,
                         std::span<const aod::AodUncertainty> uncertainty) const {
    for (std::size_t k = 0; k < aod::kUncertaintyVariables.size(); ++k) {
      const aod::UncertaintyVariable& v = aod::kUncertaintyVariables[k];
      void* column = data[aod::kOutputVariables.size() + k];
      if (v.var.type == aod::OutputType::int8) {
        auto* out = static_cast<std::int8_t*>(column) + first;
        for (std::size_t i = 0; i < results.size(); ++i) {
          out[i] = static_cast<std::int8_t>(aod::output_value(v, results[i], uncertainty[i]));
        }
        continue;
      }
      auto* out = static_cast<float*>(column) + first;
      for (std::size_t i = 0; i < results.size(); ++i) {
        out[i] = nan_for_none(aod::output_value(v, results[i], uncertainty[i]));
      }
    }
  }
};

// ------------------------------------------------------------- retrieval

// Pixels travel through the batch program's pipeline a block at a time:
// gathered from the numpy inputs, retrieved and scattered into the result
// arrays on the worker threads, so that the core's pixel and result
// records never take more than a few blocks' worth of memory.
constexpr std::size_t kBlock = 4096;

// The pixels' own reflectance uncertainties (refw466_uncertainty ...), by
// input; none where not given.
using GivenColumns = std::array<std::optional<Column>, 3>;

// The broadcast input arrays as a source of pixels; a pixel that the
// missing-input mask marks gets missing_input.
class ArraySource final : public aod::pipeline::PixelSource {
 public:
  // `outcomes`, where given, holds the outcome the caller gives each pixel
  // (its code; 0: retrieve it): missing_input for a masked input, or the
  // screening of a sensor's pixel.  `every_pixel` are the quality flags
  // that hold for every pixel read.
  ArraySource(const std::vector<Column>& cols, const std::optional<Column>& outcomes,
              const GivenColumns& given, std::span<const py::ssize_t> shape, std::size_t n,
              std::uint32_t every_pixel)
      : cols_(cols), outcomes_(outcomes), given_(given), shape_(shape), n_(n),
        every_pixel_(every_pixel) {}

  bool read(aod::pipeline::PixelBlock& b) override {
    if (next_ >= n_) return false;
    b.first = next_;
    next_ = std::min(n_, next_ + kBlock);
    b.position = next_;
    b.pixels.resize(next_ - b.first);
    return true;
  }
  void decode(aod::pipeline::PixelBlock& b) const override {
    const std::size_t begin = b.first;
    const std::size_t end = begin + b.pixels.size();
    for (std::size_t k = 0; k < aod::kNumInputFields; ++k) {
      const aod::InputField& field = aod::kInputFields[k];
      if (field.member != nullptr) {
        // float64 and integers round to nearest, as numpy converts.
        walk_any(cols_[k], shape_, begin, end, [&](std::size_t i, auto v) {
          b.pixels[i - begin].*field.member = static_cast<float>(v);
        });
      } else {
        walk_any(cols_[k], shape_, begin, end, [&](std::size_t i, auto v) {
          b.pixels[i - begin].month = aod::month_of(static_cast<double>(v));
        });
      }
    }
    b.results.assign(b.pixels.size(), aod::PixelRetrieval{});
    b.given.assign(b.pixels.size(), 0);
    if (outcomes_) {
      walk_any(*outcomes_, shape_, begin, end, [&](std::size_t i, auto v) {
        if (v != decltype(v){0}) {
          const auto outcome = static_cast<aod::Outcome>(v);
          aod::PixelRetrieval& r = b.results[i - begin];
          b.given[i - begin] = 1;
          r = aod::missing_input_retrieval();
          r.outcome = outcome;
          r.reason = aod::describe(outcome);
        }
      });
    }
    for (std::size_t k = 0; k < given_.size(); ++k) {
      if (!given_[k]) continue;
      b.given_sigma.resize(b.pixels.size());
      walk_any(*given_[k], shape_, begin, end, [&](std::size_t i, auto v) {
        b.given_sigma[i - begin].refw[k] = static_cast<float>(v);
      });
    }
  }
  std::uint64_t total() const override { return n_; }
  std::uint32_t qa_flags_of_every_pixel() const override { return every_pixel_; }
  const std::vector<std::string>& pass_through() const override { return none_; }
  std::string_view id(const aod::pipeline::PixelBlock&, std::size_t, std::string&) const override {
    return {};
  }
  std::string_view field(const aod::pipeline::PixelBlock&, std::size_t,
                         std::size_t) const override {
    return {};
  }

 private:
  const std::vector<Column>& cols_;
  const std::optional<Column>& outcomes_;
  const GivenColumns& given_;
  std::span<const py::ssize_t> shape_;
  std::size_t n_;
  std::uint32_t every_pixel_;
  std::size_t next_ = 0;
  std::vector<std::string> none_;
};

// The result arrays as a sink: each block's values stored in place.
class ArraySink final : public aod::pipeline::PixelSink {
 public:
  explicit ArraySink(const OutputPointers& out) : out_(out) {}
  void encode(aod::pipeline::PixelBlock& b) const override {
    out_.store(b.first, b.results);
    if (!b.uncertainty.empty()) out_.store_uncertainty(b.first, b.results, b.uncertainty);
  }
  void write(aod::pipeline::PixelBlock&) override {}

 private:
  const OutputPointers& out_;
};

// inputs: the arrays of the schema's input fields, in their order, each a
// view of the broadcast shape, of float32, float64 or an integer type;
// missing: a uint8 view of the same shape, non-zero where an input is
// missing (a fill, outside its valid range, masked), or None.  With
// `uncertainty` (the relative reflectance uncertainties,
// UncertaintyOptions::kInstrumentDefault for the instrument's; the
// height's in km; the surface relations' relative one) the pipeline also
// propagates the optical depth's uncertainty, and `given` holds the
// pixels' own reflectance uncertainties (views of the broadcast shape, or
// None; NaN or the fill value: not given; GivenUncertainty says what
// becomes of a value no step can take).
using UncertaintySettings = std::tuple<std::array<float, 3>, float, float>;
py::dict retrieve(const aod::DataSet& data, const std::vector<py::array>& inputs,
                  const std::optional<py::array>& outcomes, const std::vector<py::ssize_t>& shape,
                  std::uint64_t threads, const std::optional<UncertaintySettings>& uncertainty,
                  const std::vector<std::optional<py::array>>& given,
                  std::uint32_t qa_flags_of_every_pixel) {
  if (inputs.size() != aod::kNumInputFields) {
    throw std::invalid_argument("retrieve takes " + std::to_string(aod::kNumInputFields) +
                                " input arrays");
  }
  std::vector<Column> cols;
  for (const py::array& a : inputs) cols.push_back(column_of(a, shape));
  std::optional<Column> given_outcomes;
  if (outcomes) {
    if (outcomes->dtype().kind() != 'u' || outcomes->itemsize() != 1) {
      throw std::invalid_argument("retrieve takes the given outcomes as uint8 codes");
    }
    const py::array_t<std::uint8_t> codes = py::array_t<std::uint8_t>::ensure(*outcomes);
    const std::uint8_t* c = codes.data();
    for (py::ssize_t i = 0; i < codes.size(); ++i) {
      if (c[i] >= aod::kNumOutcomes) {
        throw std::invalid_argument("a given outcome code " + std::to_string(c[i]) +
                                    " names no outcome");
      }
    }
    given_outcomes = column_of(*outcomes, shape);
  }
  if (given.size() > 3) throw std::invalid_argument("retrieve takes 3 given uncertainties");
  GivenColumns own;
  for (std::size_t k = 0; k < given.size(); ++k) {
    if (given[k]) own[k] = column_of(*given[k], shape);
  }
  aod::UncertaintyOptions options;
  if (uncertainty) {
    std::tie(options.relative, options.height_km, options.surface_relative) = *uncertainty;
  }
  std::size_t n = 1;
  for (const py::ssize_t e : shape) n *= static_cast<std::size_t>(e);
  Outputs outputs(shape, uncertainty.has_value());
  const OutputPointers out(outputs, n);
  {
    py::gil_scoped_release unlocked;
    ArraySource source(cols, given_outcomes, own, shape, n, qa_flags_of_every_pixel);
    ArraySink sink(out);
    aod::pipeline::run_pipeline(data, source, sink, aod::worker_threads(threads), {}, nullptr,
                                uncertainty ? &options : nullptr);
  }
  return outputs.as_dict();
}

// The schema's tables as Python values: what landaod builds its arrays,
// attributes and documentation from.
const char* dtype_name(aod::OutputType type) {
  switch (type) {
    case aod::OutputType::int8:
      return "int8";
    case aod::OutputType::uint32:
      return "uint32";
    case aod::OutputType::float64:
      return "float64";
    case aod::OutputType::float32:
      break;
  }
  return "float32";
}

// A variable of the output tables as a dict: name, csv_name, dtype,
// per_band, CF attributes, the flag table, fill and none_value.
py::dict output_variable(const aod::OutputVariable& v) {
  py::dict d;
  d["name"] = std::string(v.name);
  d["csv_name"] = std::string(v.csv_name);
  d["dtype"] = dtype_name(v.type);
  d["per_band"] = v.shape == aod::OutputShape::band_and_pixel;
  d["long_name"] = std::string(v.long_name);
  d["units"] = std::string(v.units);
  d["standard_name"] = std::string(v.standard_name);
  py::list values;
  for (const std::int64_t x : aod::flag_values(v)) values.append(x);
  py::list meanings;
  for (const std::string& m : aod::flag_meanings(v)) meanings.append(m);
  if (v.flags != aod::FlagTable::none) {
    d[aod::has_flag_masks(v) ? "flag_masks" : "flag_values"] = values;
    d["flag_meanings"] = meanings;
  }
  d["fill"] = v.type == aod::OutputType::float32 ? py::object(py::float_(aod::kFill))
                                                 : py::object(py::none());
  d["none_value"] = v.none_value;
  return d;
}

py::list output_variables() {
  py::list out;
  for (const aod::OutputVariable& v : aod::kOutputVariables) out.append(output_variable(v));
  return out;
}

// The uncertainty's output variables, likewise: the figure, the
// sensitivities in input order, then the sigmas' source.
py::tuple uncertainty_variables() {
  py::list out;
  for (const aod::UncertaintyVariable& u : aod::kUncertaintyVariables) {
    out.append(output_variable(u.var));
  }
  return py::tuple(out);
}

// schema/coordinates.h: per coordinate its name, shape ("band", "scalar",
// "pixel"), dtype, CF attributes in order, and where its values come from:
// "band_centres", "band_centre" (that of `band`, 1-based), "latitude",
// "longitude" (the pixels'), "row_times" (the rows', where the input has
// them: shape "row").
py::list coordinates() {
  static constexpr std::array kShapes{"band", "scalar", "pixel", "row"};
  py::list out;
  for (const aod::Coordinate& c : aod::kCoordinates) {
    py::dict d;
    d["name"] = std::string(c.name);
    d["shape"] = kShapes[static_cast<std::size_t>(c.shape)];
    d["dtype"] = dtype_name(c.type);
    py::dict attrs;
    attrs["long_name"] = std::string(c.long_name);
    attrs["standard_name"] = std::string(c.standard_name);
    attrs["units"] = std::string(c.units);
    d["attrs"] = attrs;
    switch (c.value) {
      case aod::CoordinateValue::band_centres:
        d["value"] = "band_centres";
        break;
      case aod::CoordinateValue::aod553_band:
        d["value"] = "band_centre";
        d["band"] = aod::kAod553Band;
        break;
      case aod::CoordinateValue::pixel_latitude:
        d["value"] = "latitude";
        break;
      case aod::CoordinateValue::pixel_longitude:
        d["value"] = "longitude";
        break;
      case aod::CoordinateValue::row_time:
        d["value"] = "row_times";
        break;
    }
    out.append(d);
  }
  return out;
}

// schema/global_attributes.h: per attribute, in order, its name, where its
// value comes from ("constant", "text", "files") and, for a
// constant, its value.
py::list global_attributes() {
  static constexpr std::array kSources{"constant", "text", "files"};
  py::list out;
  for (const aod::GlobalAttribute& a : aod::kGlobalAttributes) {
    py::dict d;
    d["name"] = std::string(a.name);
    d["source"] = kSources[static_cast<std::size_t>(a.source)];
    d["value"] = a.source == aod::AttributeSource::constant
                     ? py::object(py::str(std::string(a.constant)))
                     : py::object(py::none());
    out.append(d);
  }
  return out;
}

py::list input_fields() {
  static constexpr std::array kUnitKinds{"reflectance", "angle",  "latitude",
                                         "longitude",   "height", "month"};
  py::list out;
  for (const aod::InputField& f : aod::kInputFields) {
    py::dict d;
    d["name"] = std::string(f.name);
    d["unit_kind"] = kUnitKinds[static_cast<std::size_t>(f.unit)];
    d["units"] = std::string(f.units);
    py::list accepted;
    std::string_view rest = f.accepted_units;
    for (;;) {
      const std::size_t sp = rest.find(' ');
      accepted.append(std::string(rest.substr(0, sp)));
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    d["accepted_units"] = accepted;
    d["retrieval_min"] = f.retrieval_min;
    d["retrieval_max"] = f.retrieval_max;
    d["scalar_allowed"] = f.scalar_allowed;
    d["integer"] = f.member == nullptr;
    d["long_name"] = std::string(f.long_name);
    out.append(d);
  }
  return out;
}

// The trace of one pixel as JSON (schema/trace_json.h), which
// landaod.explanation turns into numpy arrays: one layout for the batch
// program's --explain and for Python.  `values` are the inputs in the
// schema's order, the reals already float32 values.
std::string explain_json(const aod::DataSet& data, const std::vector<double>& values) {
  if (values.size() != aod::kNumInputFields) {
    throw std::invalid_argument("explain takes " + std::to_string(aod::kNumInputFields) +
                                " input values");
  }
  aod::PixelInput px;
  for (std::size_t k = 0; k < aod::kNumInputFields; ++k) {
    const aod::InputField& field = aod::kInputFields[k];
    if (field.member != nullptr) {
      px.*field.member = static_cast<float>(values[k]);
    } else {
      px.month = aod::month_of(values[k]);
    }
  }
  py::gil_scoped_release unlocked;
  return aod::trace_json(aod::explain_pixel(data, px), {}, -1);
}

}  // namespace

void bind_l1b(py::module_& m);  // binding_l1b.cpp
// python/uncertainty_binding.cpp
void add_uncertainty_bindings(py::module_& m);

PYBIND11_MODULE(_core, m) {
  m.doc() = "The retrieval core of landaod; use the landaod package, not this module.";

  add_error_classes(m);

  py::class_<aod::DataSet>(m, "DataSet")
      .def_property_readonly(
          "instrument",
          [](const aod::DataSet& d) { return std::string(aod::instrument_name(d.instrument())); })
      .def_property_readonly("files", &aod::DataSet::files)
      .def_property_readonly("urban_missing", &aod::DataSet::urban_missing)
      .def_property_readonly("warnings", &aod::DataSet::warnings)
      .def_property_readonly("band_centres_um", &aod::DataSet::band_centres_um);

  m.def("load", &load, py::arg("data_dir"), py::arg("instrument"), py::arg("threads") = 0);
  m.def("retrieve", &retrieve, py::arg("data"), py::arg("inputs"), py::arg("outcomes"),
        py::arg("shape"), py::arg("threads"), py::arg("uncertainty") = py::none(),
        py::arg("given") = std::vector<std::optional<py::array>>{},
        py::arg("qa_flags_of_every_pixel") = 0);
  m.def("explain_json", &explain_json, py::arg("data"), py::arg("values"));
  m.def("worker_threads", &aod::worker_threads, py::arg("requested"));
  m.attr("MAX_THREADS") = aod::kMaxThreads;
  m.attr("OUTPUT_VARIABLES") = output_variables();
  m.attr("UNCERTAINTY_VARIABLES") = uncertainty_variables();
  m.attr("INPUT_FIELDS") = input_fields();
  m.def("height_in_metres", &aod::height_in_metres, py::arg("units"));
  m.attr("COORDINATES") = coordinates();
  m.attr("GLOBAL_ATTRIBUTES") = global_attributes();
  m.def(
      "ancillary_variables",
      [](const std::string& variable, bool uncertainty) {
        return aod::ancillary_variables(variable, uncertainty);
      },
      py::arg("variable"), py::arg("uncertainty"));
  m.def(
      "coordinates_attribute",
      [](const std::string& variable, bool row_times) {
        return aod::coordinates_attribute(variable, row_times);
      },
      py::arg("variable"), py::arg("row_times") = false);
  m.attr("METRES_PER_KILOMETRE") = aod::kMetresPerKilometre;
  m.def("month_of", static_cast<int (*)(double)>(&aod::month_of), py::arg("value"));
  m.attr("CONVENTIONS") = std::string(aod::kConventions);
  m.attr("VERSION") = std::string(AOD_VERSION);
  m.attr("FILL_VALUE") = aod::kFill;
  add_uncertainty_bindings(m);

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
  py::list bits;
  for (const aod::QaFlagInfo& f : aod::kQaFlags) {
    flags.append(std::string(f.code));
    bits.append(aod::qa_bit(f.flag));
    meanings.append(std::string(f.meaning));
  }
  m.attr("QA_FLAG_CODES") = py::tuple(flags);
  m.attr("QA_FLAG_MEANINGS") = py::tuple(meanings);
  // The bit (a power of 2) of each flag, in the order of QA_FLAG_CODES.
  m.attr("QA_FLAG_BITS") = py::tuple(bits);
  // schema/quality.h: the rules of aod553_quality, in order, each a dict
  // (test "flag" or "fit_err_above", flag: its code, fit_err, highest, why).
  py::list rules;
  for (const aod::QualityRule& q : aod::kQualityRules) {
    py::dict d;
    const bool flag = q.test == aod::QualityTest::flag;
    d["test"] = flag ? "flag" : "fit_err_above";
    py::object code = py::none();
    for (const aod::QaFlagInfo& f : aod::kQaFlags) {
      if (flag && f.flag == q.flag) code = py::str(std::string(f.code));
    }
    d["flag"] = code;
    d["fit_err"] = flag ? py::object(py::none()) : py::object(py::float_(q.fit_err));
    d["highest"] = static_cast<int>(q.highest);
    d["why"] = std::string(q.why);
    rules.append(d);
  }
  m.attr("QUALITY_RULES") = py::tuple(rules);
  m.attr("NLWAV") = aod::NLWAV;
  m.def("urban_file",
        [](const std::string& dir) { return aod::data_file_path(dir, aod::kUrbanFile); });
  bind_l1b(m);
  add_granule_functions(m);
}
