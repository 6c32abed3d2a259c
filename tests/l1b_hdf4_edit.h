// Edits and small hand-made files of the MODIS L1B layout through the HDF4
// library, for the tests of damaged files.  The library's headers stay in
// l1b_hdf4_edit.cpp: they bring a netcdf.h of their own, which must not
// meet the netCDF library's.  Every call throws std::runtime_error naming
// the file when the library fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace l1b_hdf4 {

// The global text attribute `name` of `file`.
std::string global_text(const std::filesystem::path& file, const char* name);
// Sets the global text attribute `name` of `file` to `value`.
void set_global_text(const std::filesystem::path& file, const char* name, const std::string& value);
// Sets the float32 attribute `att` of data set `data_set` of `file` to
// `values`.
void set_reals(const std::filesystem::path& file, const char* data_set, const char* att,
               const std::vector<float>& values);

enum class Stored : std::uint8_t { int8, int16, float32 };

// A data set of a hand-made file: its name, type and dimensions, deflated
// or not, and its values (as stored, row-major); no values: none written.
struct DataSet {
  std::string name;
  Stored type = Stored::int16;
  std::vector<std::int32_t> dims;
  bool deflated = false;
  std::vector<unsigned char> values;
};
// Writes `file` anew with the global attribute CoreMetadata.0 `core` and
// `data_sets`.
void write_file(const std::filesystem::path& file, const std::string& core,
                const std::vector<DataSet>& data_sets);

}  // namespace l1b_hdf4
