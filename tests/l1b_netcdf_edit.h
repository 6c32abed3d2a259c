// Edits of a VIIRS L1B file (NetCDF-4) through the netCDF library, for
// the tests of damaged files.  Each fails the test when the library does.
#pragma once

#include <gtest/gtest.h>
#include <netcdf.h>

#include <filesystem>
#include <functional>
#include <string>

namespace l1b_netcdf {

// Rewrites the global text attribute `name` of the NetCDF file `path`.
inline void set_global_text(const std::filesystem::path& path, const char* name,
                            const std::string& value) {
  int id = -1;
  ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &id), NC_NOERR);
  ASSERT_EQ(nc_redef(id), NC_NOERR);
  ASSERT_EQ(nc_put_att_text(id, NC_GLOBAL, name, value.size(), value.data()), NC_NOERR);
  ASSERT_EQ(nc_close(id), NC_NOERR);
}
inline int group_of(int id, const char* name) {
  int g = -1;
  nc_inq_grp_ncid(id, name, &g);
  return g;
}
// Opens variable `var` of `group` of `path` for writing (in define mode)
// and hands it to `edit`.
inline void edit_variable(const std::filesystem::path& path, const char* group, const char* var,
                          const std::function<void(int g, int v)>& edit) {
  int id = -1;
  ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &id), NC_NOERR);
  ASSERT_EQ(nc_redef(id), NC_NOERR);
  const int g = group_of(id, group);
  int v = -1;
  ASSERT_EQ(nc_inq_varid(g, var, &v), NC_NOERR);
  edit(g, v);
  ASSERT_EQ(nc_close(id), NC_NOERR);
}

}  // namespace l1b_netcdf
