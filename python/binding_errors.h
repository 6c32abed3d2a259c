// landaod's error classes (binding_errors.cpp): one base, landaod.Error,
// and the C++ errors of the core raised in Python as its subclasses.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <utility>

// A data file that does not exist: FileNotFoundError in Python, carrying
// the file as `data_file` (landaod.load makes a MissingDataFile of it).
class MissingFile : public std::runtime_error {
 public:
  MissingFile(const std::string& message, std::string file)
      : std::runtime_error(message), file_(std::move(file)) {}
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

// Adds Error, DataError, GranuleError (also as FileFormatError) and
// OutputError to the module, and the translation of the core's errors
// into them:
//   aod::text::InputError      -> DataError (a ValueError), with `filename`
//                                 and `line` (0 for the file as a whole)
//   aod::granule::GranuleError -> GranuleError (a ValueError)
//   aod::pipeline::OutputError -> OutputError (an OSError)
//   another aod::Error         -> Error
// Each message is the core's, naming the file.
void add_error_classes(pybind11::module_& m);
