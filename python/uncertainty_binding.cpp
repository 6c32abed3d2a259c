// The optical depth's uncertainty (core/uncertainty.h) seen from Python
// beside landaod._core.retrieve, which propagates it in the pipeline: the
// trace of one pixel with its uncertainty, and the uncertainty's default
// (its output variables are bound with the others').
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>

#include "core/core.h"
#include "core/trace.h"
#include "schema/trace_json.h"
#include "core/uncertainty.h"
#include "schema/output_variables.h"

namespace py = pybind11;

namespace {

// The trace JSON of one pixel with its uncertainty section.
std::string explain_json_uncertainty(const aod::DataSet& data, const std::array<float, 10>& r,
                                     int month, const std::array<float, 3>& given,
                                     const std::array<float, 3>& relative, float height_km,
                                     float surface) {
  const aod::PixelInput p{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], month};
  py::gil_scoped_release unlocked;
  const aod::PixelTrace t = aod::explain_pixel(data, p);
  aod::UncertaintyOptions options;
  options.relative = relative;
  options.height_km = height_km;
  options.surface_relative = surface;
  aod::GivenUncertainty g;
  g.refw = given;
  const aod::AodUncertainty u = aod::pixel_uncertainty(data, p, t.retrieval, options, g);
  return aod::trace_json(t, u);
}

}  // namespace

void add_uncertainty_bindings(py::module_& m) {
  m.def("explain_json_uncertainty", &explain_json_uncertainty, py::arg("data"), py::arg("reals"),
        py::arg("month"), py::arg("given"), py::arg("relative"), py::arg("height_km"),
        py::arg("surface"));
  m.attr("DEFAULT_RELATIVE_REFLECTANCE_UNCERTAINTY") = aod::kDefaultRelativeReflectanceUncertainty;
  m.attr("MAX_RELATIVE_UNCERTAINTY") = aod::kMaxRelativeUncertainty;
  // What the core takes for "the instrument's own", never a user's value.
  m.attr("INSTRUMENT_DEFAULT_UNCERTAINTY") = aod::UncertaintyOptions::kInstrumentDefault;
}
