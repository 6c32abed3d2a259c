// landaod's error classes, made here so that the core's errors come out
// as them; the package re-exports them as landaod.Error and its
// subclasses.  A DataError stays a ValueError and an OutputError an
// OSError, so that code catching those goes on catching them.
#include "python/binding_errors.h"

#include <Python.h>

#include <exception>

#include "driver/text/error.h"
#include "driver/text/text_records.h"
#include "granule/granule_reader.h"
#include "pipeline/output_file.h"

namespace py = pybind11;

namespace {

// The error classes live in the module, not in C++ statics: the
// translator finds them there each time it runs.
constexpr const char* kModule = "landaod._core";

py::object new_class(const char* name, const char* doc, const py::tuple& bases) {
  PyObject* type = PyErr_NewExceptionWithDoc(name, doc, bases.ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(type);
}

// Raises the module's class `name` with the message `what`; `extra` sets
// attributes on the error before it is raised.
template <typename Extra>
void raise(const char* name, const char* what, Extra&& extra) {
  const py::object type = py::module_::import(kModule).attr(name);
  py::object error = type(what);
  extra(error);
  PyErr_SetObject(type.ptr(), error.ptr());
}

void raise(const char* name, const char* what) {
  raise(name, what, [](py::object&) {});
}

void translate(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const MissingFile& e) {
    // The message as the only argument, so that it stays the text of the
    // error (OSError's `filename` would replace it).
    py::object error = py::handle(PyExc_FileNotFoundError)(e.what());
    error.attr("data_file") = e.file();
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
  } catch (const aod::text::InputError& e) {
    raise("DataError", e.what(), [&](py::object& error) {
      error.attr("filename") = e.file();
      error.attr("line") = e.line();
    });
  } catch (const aod::granule::GranuleError& e) {
    raise("GranuleError", e.what());
  } catch (const aod::pipeline::OutputError& e) {
    raise("OutputError", e.what());
  } catch (const aod::Error& e) {
    raise("Error", e.what());
  }
}

}  // namespace

void add_error_classes(py::module_& m) {
  const py::object base = new_class(
      "landaod.Error",
      "The base of every error landaod reports about a data set, an input, a granule or an "
      "output; its text names the file.",
      py::make_tuple(py::handle(PyExc_Exception)));
  m.attr("Error") = base;
  m.attr("DataError") = new_class(
      "landaod.DataError",
      "A data file or an input that cannot be used (a ValueError): the text is the batch "
      "program's message, and the file and line are `filename` and `line` (0 for the file "
      "as a whole).",
      py::make_tuple(base, py::handle(PyExc_ValueError)));
  const py::object granule = new_class(
      "landaod.GranuleError",
      "A granule or L1B file that cannot be read as what it should be (a ValueError); the "
      "text names the file and, where there is one, the variable.",
      py::make_tuple(base, py::handle(PyExc_ValueError)));
  m.attr("GranuleError") = granule;
  m.attr("FileFormatError") = granule;
  m.attr("OutputError") =
      new_class("landaod.OutputError",
                "An output that cannot be created, written or put in place (an OSError); the text "
                "names the output.",
                py::make_tuple(base, py::handle(PyExc_OSError)));
  py::register_exception_translator(&translate);
}
