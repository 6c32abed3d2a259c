// landaod._core's view of a sensor's L1B granule (sensors/l1b_scene.h):
// the files opened once, and blocks of lines read into the retrieval's
// inputs and the screening status of each pixel.  The file libraries are
// not thread-safe, so the interpreter lock is held while they read: two
// Python threads never read at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/qa_flags.h"
#include "granule/swath.h"
#include "schema/input_fields.h"
#include "sensors/l1b_scene.h"
#include "sensors/scene_apart.h"

namespace py = pybind11;

namespace {

// The planes of read_lines: the real inputs in the schema's order, then
// the pixel's status code (0, or the outcome its screening gives:
// missing_input, not_land, cloudy), its land/water class and its cloud mask
// class (-1: none).
std::vector<std::string> plane_names() {
  std::vector<std::string> names;
  for (const aod::InputField& f : aod::kInputFields) {
    if (f.member != nullptr) names.emplace_back(f.name);
  }
  for (const char* name : {"status", "land_water_mask", "cloud_mask"}) names.emplace_back(name);
  return names;
}

// Lines [first, first + count) as (planes, count, pixels) float32 values,
// the planes of plane_names().
py::array_t<float> read_lines(const aod::sensors::L1bScene& scene, std::size_t first,
                              std::size_t count) {
  if (first > scene.rows() || count > scene.rows() - first) {
    throw py::index_error("lines " + std::to_string(first) + " to " +
                          std::to_string(first + count) + " are not all in the granule's " +
                          std::to_string(scene.rows()));
  }
  const std::size_t n = count * scene.row_pixels();
  std::vector<aod::PixelInput> pixels(n);
  std::vector<std::uint8_t> screen(n);
  std::vector<std::int8_t> land_water(n);
  std::vector<std::int8_t> cloud(n);
  aod::granule::RawRows raw;
  scene.read_raw(first, count, raw);
  scene.decode(raw, pixels, screen);
  scene.mask_classes(raw, land_water, cloud);
  const std::size_t planes = plane_names().size();
  py::array_t<float> out({planes, count, scene.row_pixels()});
  float* o = out.mutable_data();
  std::size_t k = 0;
  for (const aod::InputField& f : aod::kInputFields) {
    if (f.member == nullptr) continue;
    for (std::size_t i = 0; i < n; ++i) o[k * n + i] = pixels[i].*f.member;
    ++k;
  }
  for (std::size_t i = 0; i < n; ++i) {
    o[k * n + i] =
        screen[i] == 0 ? 0.0f : static_cast<float>(aod::granule::screened_outcome(screen[i]));
    o[(k + 1) * n + i] = static_cast<float>(land_water[i]);
    o[(k + 2) * n + i] = static_cast<float>(cloud[i]);
  }
  return out;
}

}  // namespace

void bind_l1b(py::module_& m) {
  py::class_<aod::sensors::L1bScene>(m, "L1bScene")
      .def(py::init([](const std::vector<std::string>& files,
                       const std::optional<std::string>& cloud_mask,
                       const std::optional<std::string>& instrument, bool trusted_input) {
             std::optional<aod::Instrument> inst;
             if (instrument) {
               inst = aod::instrument_of_name(*instrument);
               if (!inst) throw py::value_error("unknown instrument '" + *instrument + "'");
             }
             // Parsed by the file libraries in a reader process, whose crash
             // on a damaged file is a GranuleError here, unless trusted.
             if (trusted_input || aod::sensors::trusted_input_from_environment()) {
               return std::make_unique<aod::sensors::L1bScene>(files, cloud_mask, inst);
             }
             const aod::sensors::ReaderLimits limits =
                 aod::sensors::reader_limits_from_environment();
             py::gil_scoped_release unlocked;
             return aod::sensors::open_scene_apart(files, cloud_mask, inst, false, limits);
           }),
           py::arg("files"), py::arg("cloud_mask"), py::arg("instrument"),
           py::arg("trusted_input") = false)
      .def_property_readonly("instrument",
                             [](const aod::sensors::L1bScene& s) {
                               return std::string(aod::instrument_name(s.instrument()));
                             })
      .def_property_readonly("month", &aod::sensors::L1bScene::month)
      .def_property_readonly("lines", &aod::sensors::L1bScene::rows)
      .def_property_readonly("pixels", &aod::sensors::L1bScene::row_pixels)
      .def_property_readonly("files", &aod::sensors::L1bScene::input_files)
      .def_property_readonly("products", &aod::sensors::L1bScene::products)
      .def_property_readonly("cloud_screened", &aod::sensors::L1bScene::cloud_screened)
      .def_property_readonly("qa_flags_of_every_pixel",
                             &aod::sensors::L1bScene::qa_flags_of_every_pixel)
      // What the files say of the observation: platform and time coverage
      // (ISO 8601, UTC), those they say.
      .def_property_readonly("acquisition",
                             [](const aod::sensors::L1bScene& s) {
                               const aod::Acquisition a = s.acquisition();
                               py::dict d;
                               if (!a.platform.empty()) d["platform"] = a.platform;
                               if (!a.time_coverage_start.empty()) {
                                 d["time_coverage_start"] = a.time_coverage_start;
                               }
                               if (!a.time_coverage_end.empty()) {
                                 d["time_coverage_end"] = a.time_coverage_end;
                               }
                               return d;
                             })
      // The start of each line's scan, in the units of the coordinate
      // table's row times (float64); None where the files give no scan times.
      .def_property_readonly("row_times",
                             [](const aod::sensors::L1bScene& s) -> py::object {
                               const std::vector<double> t = s.row_times();
                               if (t.empty()) return py::none();
                               py::array_t<double> a(static_cast<py::ssize_t>(t.size()));
                               std::copy(t.begin(), t.end(), a.mutable_data());
                               return a;
                             })
      .def("read", &read_lines, py::arg("first"), py::arg("count"));
  m.attr("L1B_PLANES") = plane_names();
}
