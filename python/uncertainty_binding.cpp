// landaod._core.uncertainty: the optical depth's standard uncertainty and
// sensitivities (core/uncertainty.h) of many pixels, for
// landaod.retrieve(..., uncertainty=True).  The inputs come as flat,
// contiguous arrays of the broadcast size, prepared by the Python layer.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/core.h"
#include "core/trace.h"
#include "schema/trace_json.h"
#include "core/uncertainty.h"

namespace py = pybind11;

namespace {

using F32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
using I32 = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// reals: the ten real inputs in the order of aod::PixelInput; month: 0 for
// a month that is not 1 to 12; given: the three per-pixel reflectance
// uncertainties (NaN: not given).
py::dict uncertainty(const aod::DataSet& data, const std::vector<F32>& reals, const I32& month,
                     const std::vector<F32>& given, const std::array<float, 3>& relative,
                     float height_km, float surface, unsigned threads) {
  // The pixel loop indexes ten input pointers and three uncertainty pointers unchecked, so other
  // counts must stop here; pybind11 turns the exception into a Python ValueError.
  if (reals.size() != 10 || given.size() != 3) {
    throw std::invalid_argument("uncertainty takes 10 real inputs and 3 uncertainties");
  }
  // The month array sets the pixel count. The other arrays are read through raw pointers with the
  // same index, so each must hold exactly n values; sizes are compared, not shapes.
  const auto n = static_cast<std::size_t>(month.size());
  for (const auto* v : {&reals, &given}) {
    for (const F32& a : *v) {
      if (static_cast<std::size_t>(a.size()) != n) throw std::invalid_argument("sizes differ");
    }
  }
  F32 sigma(static_cast<py::ssize_t>(n));
  std::array<F32, aod::kNumUncertainInputs> sens;
  // A default-constructed array is empty, so each sensitivity gets its own n-element array here,
  // while the interpreter lock is still held.
  for (F32& a : sens) a = F32(static_cast<py::ssize_t>(n));
  py::array_t<bool> nonlinear(static_cast<py::ssize_t>(n));
  std::array<const float*, 10> in{};
  // Pointers are taken before the lock is released, so the worker threads touch plain memory and
  // no Python object. The arrays stay alive through the arguments and the locals above.
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = reals[k].data();
  std::array<const float*, 3> own{given[0].data(), given[1].data(), given[2].data()};
  const std::int32_t* mon = month.data();
  float* out_sigma = sigma.mutable_data();
  std::array<float*, aod::kNumUncertainInputs> out_sens{};
  for (std::size_t k = 0; k < out_sens.size(); ++k) out_sens[k] = sens[k].mutable_data();
  bool* out_nl = nonlinear.mutable_data();
  aod::UncertaintyOptions options;
  options.relative = relative;
  options.height_km = height_km;
  options.surface_relative = surface;
  {
    // The lock is free only inside this block; building the dict below needs it again.
    py::gil_scoped_release unlocked;
    const auto body = [&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n, 256),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
              // Filled by position: in[] must follow the member order of PixelInput, with the
              // month last.
              const aod::PixelInput p{in[0][i], in[1][i], in[2][i], in[3][i], in[4][i], in[5][i],
                                      in[6][i], in[7][i], in[8][i], in[9][i], mon[i]};
              aod::GivenUncertainty g;
              for (std::size_t b = 0; b < 3; ++b) g.refw[b] = own[b][i];
              // The retrieval comes first because the uncertainty is computed from its result.
              const aod::PixelRetrieval pr = aod::retrieve_pixel(data, p);
              const aod::AodUncertainty u = aod::aod553_uncertainty(
                  data, p, pr, aod::input_uncertainty(data.instrument(), p, options, g));
              constexpr float nan = std::numeric_limits<float>::quiet_NaN();
              // The fill value becomes NaN for Python; any other value, NaN included, passes
              // through unchanged.
              const auto value = [](float v) { return v == aod::kFill ? nan : v; };
              out_sigma[i] = value(u.aod553_uncertainty);
              for (std::size_t k = 0; k < out_sens.size(); ++k) {
                out_sens[k][i] = value(u.sensitivity[k]);
              }
              out_nl[i] = u.any_nonlinear;
            }
          });
    };
    // With 0 the loop runs in the caller's current TBB arena; otherwise a temporary arena limits
    // the concurrency to `threads`, the calling thread included. Both calls return only when the
    // loop has finished, which keeps the captured references valid.
    if (threads == 0) {
      body();
    } else {
      tbb::task_arena arena(static_cast<int>(threads));
      arena.execute(body);
    }
  }
  py::dict d;
  d["aod553_uncertainty"] = sigma;
  // Keys and arrays are paired by index, so sens follows the order of kUncertainInputs.
  for (std::size_t k = 0; k < sens.size(); ++k) d[aod::kUncertainInputs[k].sensitivity] = sens[k];
  d["uncertainty_nonlinear"] = nonlinear;
  return d;
}

// The trace JSON of one pixel with its uncertainty section.
std::string explain_json_uncertainty(const aod::DataSet& data, const std::array<float, 10>& r,
                                     int month, const std::array<float, 3>& given,
                                     const std::array<float, 3>& relative, float height_km,
                                     float surface) {
  const aod::PixelInput p{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], month};
  // The arguments are already C++ values, so the rest runs without the lock; it is taken back on
  // return, before pybind11 converts the string.
  py::gil_scoped_release unlocked;
  const aod::PixelTrace t = aod::explain_pixel(data, p);
  aod::UncertaintyOptions options;
  options.relative = relative;
  options.height_km = height_km;
  options.surface_relative = surface;
  aod::GivenUncertainty g;
  g.refw = given;
  // Uses the retrieval held in the trace, so the pixel needs no separate retrieve_pixel call as in
  // the array version.
  const aod::AodUncertainty u = aod::aod553_uncertainty(
      data, p, t.retrieval, aod::input_uncertainty(data.instrument(), p, options, g));
  return aod::trace_json(t, u);
}

}  // namespace

void add_uncertainty_bindings(py::module_& m) {
  // No argument has a default, so the Python caller must pass every one, including `threads`.
  m.def("uncertainty", &uncertainty, py::arg("data"), py::arg("reals"), py::arg("month"),
        py::arg("given"), py::arg("relative"), py::arg("height_km"), py::arg("surface"),
        py::arg("threads"));
  m.def("explain_json_uncertainty", &explain_json_uncertainty, py::arg("data"), py::arg("reals"),
        py::arg("month"), py::arg("given"), py::arg("relative"), py::arg("height_km"),
        py::arg("surface"));
  // The uncertainty's output variables: (name, long_name, standard_name,
  // units), the figure first, then the sensitivities in input order.
  py::list vars;
  vars.append(py::make_tuple(aod::kAod553UncertaintyName, aod::kAod553UncertaintyLongName,
                             aod::kAod553UncertaintyStandardName, "1"));
  for (const aod::UncertainInputInfo& in : aod::kUncertainInputs) {
    // The standard name is left empty for sensitivities, which keeps every tuple at four items.
    vars.append(py::make_tuple(in.sensitivity, std::string(aod::kSensitivityLongName) + in.what, "",
                               in.units));
  }
  m.attr("UNCERTAINTY_VARIABLES") = py::tuple(vars);
  m.attr("DEFAULT_RELATIVE_REFLECTANCE_UNCERTAINTY") = aod::kDefaultRelativeReflectanceUncertainty;
}
