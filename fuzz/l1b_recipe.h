// A sensor file as the L1B fuzz target builds it, before a library writes
// it: its global attributes, dimensions and variables (data sets), each
// with its type, shape, storage, attributes and stored bytes.  The MODIS
// files are written through the HDF4 library (fuzz/l1b_hdf4_writer.cpp,
// whose headers cannot meet the netCDF library's), the VIIRS files through
// netCDF-4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace aod::fuzz {

enum class Type : std::uint8_t { i8, u8, i16, u16, i32, f32, f64, text };

inline std::size_t type_bytes(Type t) {
  switch (t) {
    case Type::i8:
    case Type::u8:
    case Type::text:
      return 1;
    case Type::i16:
    case Type::u16:
      return 2;
    case Type::i32:
    case Type::f32:
      return 4;
    case Type::f64:
      return 8;
  }
  return 1;
}

struct Attribute {
  std::string name;
  Type type = Type::text;
  std::string text;            // a text attribute's value
  std::vector<double> values;  // a numeric one's, in its type
};

struct Variable {
  std::string group;  // VIIRS: the group ("observation_data"); MODIS: none
  std::string name;
  Type type = Type::i16;
  std::vector<std::size_t> dims;       // lengths, outermost first
  std::vector<std::string> dim_names;  // VIIRS: the dimensions' names
  bool deflated = false;
  bool written = true;               // false: the values are never written
  std::vector<unsigned char> bytes;  // the stored values, row-major
  std::vector<Attribute> attributes;
};

struct FileRecipe {
  std::string name;  // the file's name
  std::vector<Attribute> globals;
  std::vector<Variable> variables;
};

// Writes `r` to `path` through the HDF4 library; false when the library
// refuses it (the target then skips the input).
bool write_hdf4(const std::string& path, const FileRecipe& r);

}  // namespace aod::fuzz
