// Building small granules for tests: dimensions, variables of any type
// with their attributes and values, in any netCDF format.
#pragma once

#include <netcdf.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace granule_test {

namespace fs = std::filesystem;

constexpr int kClassicFormat = 0;  // the creation mode of a netCDF classic file

struct Att {
  std::string name;
  nc_type type = NC_DOUBLE;  // NC_CHAR for text
  std::vector<double> numbers;
  std::string text;
};
inline Att num(const std::string& name, nc_type type, std::vector<double> v) {
  return {name, type, std::move(v), ""};
}
inline Att txt(const std::string& name, const std::string& t) { return {name, NC_CHAR, {}, t}; }

struct Var {
  std::string name;
  nc_type type = NC_FLOAT;
  std::vector<std::string> dims;  // empty: a scalar
  std::vector<double> values;     // stored values, in storage order
  std::vector<Att> atts;
  std::string text;  // for NC_CHAR variables
};

struct Granule {
  std::vector<std::pair<std::string, std::size_t>> dims;
  std::vector<Var> vars;
  int format = NC_NETCDF4;
  bool fletcher32 = false;  // every variable checksummed (netCDF-4 only)
  // How every variable with dimensions is stored (netCDF-4 only): chunks of
  // this shape (empty: the library's choice), shuffled, deflated at this
  // level (0: not), in this byte order; and the rows [unwritten_first,
  // unwritten_first + unwritten_rows) of the leading dimension never
  // written (their chunks, when whole, are not in the file).
  std::vector<std::size_t> chunks;
  bool shuffle = false;
  int deflate_level = 0;
  int endian = NC_ENDIAN_NATIVE;
  std::size_t unwritten_first = 0;
  std::size_t unwritten_rows = 0;

  Var* find(const std::string& name) {
    for (Var& v : vars) {
      if (v.name == name) return &v;
    }
    return nullptr;
  }
  void erase(const std::string& name) {
    std::erase_if(vars, [&](const Var& v) { return v.name == name; });
  }
};

// Writes `g`; returns the first library error (a file the library refuses
// to write cannot reach the program).
inline int write_granule(const fs::path& path, const Granule& g) {
  int id = -1;
  int st = nc_create(path.c_str(), g.format | NC_CLOBBER, &id);
  if (st != NC_NOERR) return st;
  std::map<std::string, int> dim_ids;
  for (const auto& [name, len] : g.dims) {
    int d = -1;
    if ((st = nc_def_dim(id, name.c_str(), len, &d)) != NC_NOERR) return st;
    dim_ids[name] = d;
  }
  std::vector<int> var_ids;
  for (const Var& v : g.vars) {
    std::vector<int> ds;
    for (const std::string& d : v.dims) ds.push_back(dim_ids.at(d));
    int vid = -1;
    if ((st = nc_def_var(id, v.name.c_str(), v.type, static_cast<int>(ds.size()), ds.data(),
                         &vid)) != NC_NOERR) {
      return st;
    }
    if (g.fletcher32 && !ds.empty() &&
        (st = nc_def_var_fletcher32(id, vid, NC_FLETCHER32)) != NC_NOERR) {
      return st;
    }
    if (!ds.empty() && !g.chunks.empty() && g.chunks.size() == ds.size() &&
        (st = nc_def_var_chunking(id, vid, NC_CHUNKED, g.chunks.data())) != NC_NOERR) {
      return st;
    }
    if (!ds.empty() && (g.shuffle || g.deflate_level > 0) &&
        (st = nc_def_var_deflate(id, vid, g.shuffle ? 1 : 0, g.deflate_level > 0 ? 1 : 0,
                                 g.deflate_level)) != NC_NOERR) {
      return st;
    }
    if (!ds.empty() && g.endian != NC_ENDIAN_NATIVE &&
        (st = nc_def_var_endian(id, vid, g.endian)) != NC_NOERR) {
      return st;
    }
    for (const Att& a : v.atts) {
      st = a.type == NC_CHAR
               ? nc_put_att_text(id, vid, a.name.c_str(), a.text.size(), a.text.data())
               : nc_put_att_double(id, vid, a.name.c_str(), a.type, a.numbers.size(),
                                   a.numbers.data());
      if (st != NC_NOERR) {
        nc_close(id);
        return st;
      }
    }
    var_ids.push_back(vid);
  }
  if ((st = nc_enddef(id)) != NC_NOERR) return st;
  for (std::size_t i = 0; i < g.vars.size(); ++i) {
    const Var& v = g.vars[i];
    if (v.type == NC_CHAR) {
      st = nc_put_var_text(id, var_ids[i], v.text.c_str());
    } else if (!v.values.empty() && g.unwritten_rows > 0 && !v.dims.empty()) {
      // The rows before and after the unwritten ones.
      std::vector<std::size_t> start(v.dims.size(), 0);
      std::vector<std::size_t> count;
      std::size_t row = 1;
      for (const std::string& d : v.dims) {
        const auto it = std::find_if(g.dims.begin(), g.dims.end(),
                                     [&](const auto& e) { return e.first == d; });
        count.push_back(it->second);
      }
      for (std::size_t k = 1; k < count.size(); ++k) row *= count[k];
      const std::size_t rows = count[0];
      const std::size_t end = std::min(rows, g.unwritten_first + g.unwritten_rows);
      for (const auto& [first, last] : {std::pair{std::size_t{0}, g.unwritten_first},
                                        std::pair{end, rows}}) {
        if (first >= last) continue;
        start[0] = first;
        count[0] = last - first;
        st = nc_put_vara_double(id, var_ids[i], start.data(), count.data(),
                                v.values.data() + first * row);
        if (st != NC_NOERR) break;
      }
    } else if (!v.values.empty()) {
      st = nc_put_var_double(id, var_ids[i], v.values.data());
    }
    if (st != NC_NOERR) {
      nc_close(id);
      return st;
    }
  }
  return nc_close(id);
}

// Six pixels on (y, x) = (2, 3) that the demo tables invert: dark surfaces
// for procedure 1 and one bright for procedure 2, with units as CF writes
// them.
inline Granule small_granule() {
  Granule g;
  g.dims = {{"y", 2}, {"x", 3}};
  const std::vector<std::string> yx{"y", "x"};
  auto var = [&](const std::string& name, std::vector<double> v, const char* units) {
    Var out{name, NC_FLOAT, yx, std::move(v), {}, ""};
    if (units != nullptr) out.atts.push_back(txt("units", units));
    g.vars.push_back(out);
  };
  var("refw466", {0.10, 0.11, 0.12, 0.13, 0.09, 0.22}, "1");
  var("refw644", {0.08, 0.09, 0.10, 0.11, 0.07, 0.24}, "1");
  var("refw212", {0.12, 0.13, 0.14, 0.10, 0.11, 0.30}, nullptr);
  var("solar_zenith", {35, 36, 37, 38, 39, 50}, "degrees");
  var("solar_azimuth", {150, 151, 152, 153, 154, 150}, "degree");
  var("view_zenith", {20, 21, 22, 23, 24, 40}, "degrees");
  var("view_azimuth", {30, 31, 32, 33, 34, 30}, "degrees");
  var("longitude", {-60.3, -60.2, -60.1, -60.0, -59.9, -60.3}, "degrees_east");
  var("latitude", {-10.2, -10.1, -10.0, -9.9, -9.8, -10.2}, "degrees_north");
  var("height_km", {0.2, 0.2, 0.3, 0.3, 0.4, 0.5}, "km");
  g.vars.push_back({"month", NC_INT, yx, {8, 8, 8, 8, 8, 8}, {}, ""});
  return g;
}

}  // namespace granule_test
