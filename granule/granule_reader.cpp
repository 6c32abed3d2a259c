#include "granule/granule_reader.h"

#include <netcdf.h>
#include <netcdf_filter.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>

#include "driver/text/shown_text.h"
#include "granule/classic_layout.h"
#include "granule/library_exit.h"
#include "granule/netcdf_check.h"
#include "granule/stored_chunks.h"
#include "schema/input_fields.h"
#include "schema/output_variables.h"

namespace aod::granule {

namespace {

// Deflate cannot shrink data by more than about 1032 to 1: a compressed
// variable declaring more values than that allows is not in the file.
constexpr double kMaxDeflateRatio = 1032.0;
// HDF5's filter ids of byte shuffling and of Fletcher-32 checksums.
constexpr unsigned kShuffleFilter = 2;
constexpr unsigned kFletcher32Filter = 3;
// Pixels a granule may hold: far more than any swath, few enough that every
// size derived from the count (bytes per variable and band, chunk
// arithmetic) stays exact.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 40;

// What in an output on the input's dimensions a dimension of this name
// would collide with, or nothing.
std::string_view output_name_clash(std::string_view name) {
  if (name == "band") return "band dimension";
  for (const OutputVariable& v : kOutputVariables) {
    if (v.name == name) return "variable of that name";
  }
  return {};
}

// "a x b x c" of the dimensions' lengths.
std::string shown_dims(const std::vector<Dimension>& dims) {
  std::string s;
  for (const Dimension& d : dims) s += (s.empty() ? "" : " x ") + std::to_string(d.length);
  return s;
}

// A name or text from the file, or one of ours, as a message shows it.
std::string named(std::string_view s) { return shown_text(s); }
std::string quoted_text(std::string_view s) { return shown_text(s); }

std::string type_name(nc_type t) {
  switch (t) {
    case NC_BYTE:
      return "8-bit integers";
    case NC_UBYTE:
      return "unsigned 8-bit integers";
    case NC_SHORT:
      return "16-bit integers";
    case NC_USHORT:
      return "unsigned 16-bit integers";
    case NC_INT:
      return "32-bit integers";
    case NC_UINT:
      return "unsigned 32-bit integers";
    case NC_INT64:
      return "64-bit integers";
    case NC_UINT64:
      return "unsigned 64-bit integers";
    case NC_FLOAT:
      return "32-bit reals";
    case NC_DOUBLE:
      return "64-bit reals";
    case NC_CHAR:
      return "text";
    case NC_STRING:
      return "strings";
    default:
      return "a user-defined type";
  }
}

// The number types a variable may hold.  Every value of them is exact in
// double precision but a 64-bit integer beyond 2^53, which marks its pixel
// missing (xarray and numpy write a month as a 64-bit integer).
bool readable_type(nc_type t) {
  return t == NC_BYTE || t == NC_UBYTE || t == NC_SHORT || t == NC_USHORT || t == NC_INT ||
         t == NC_UINT || t == NC_INT64 || t == NC_UINT64 || t == NC_FLOAT || t == NC_DOUBLE;
}

std::size_t type_size(nc_type t) {
  std::size_t size = 0;
  return nc_inq_type(NC_GLOBAL, t, nullptr, &size) == NC_NOERR ? size : 8;
}

std::string trimmed(std::string s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\0'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// "a, b and c" of the inputs' names, for a granule that lacks one.
std::string input_names() {
  std::string s;
  for (std::size_t k = 0; k < kNumInputFields; ++k) {
    s += k == 0 ? "" : k + 1 == kNumInputFields ? " and " : ", ";
    s += kInputFields[k].name;
  }
  return s;
}

}  // namespace

struct GranuleReader::Input {
  const InputField* field = nullptr;
  int varid = -1;
  nc_type type = NC_NAT;
  bool scalar = false;
  bool packed = false;  // scale_factor or add_offset present
  double scale = 1.0;
  double offset = 0.0;
  bool metres = false;        // height in m, converted to km
  std::vector<double> fills;  // _FillValue and missing_value, as stored
  double valid_min = -std::numeric_limits<double>::infinity();
  double valid_max = std::numeric_limits<double>::infinity();
  bool min_on_stored = true;  // valid_min in stored (packed) units
  bool max_on_stored = true;  // valid_max in stored (packed) units
};

namespace {

using Input = GranuleReader::Input;

class VariableInspector {
 public:
  VariableInspector(const std::string& path, int ncid, int varid, std::string_view name)
      : path_(path), ncid_(ncid), varid_(varid), name_(name) {}

  std::string where() const { return path_ + ": variable " + named(name_); }

  [[noreturn]] void fail(const std::string& what) const {
    throw GranuleError(where() + ": " + what);
  }

  // A numeric attribute's values, or none when it is absent.
  std::optional<std::vector<double>> numbers(const char* att, std::size_t want_len = 0) const {
    nc_type t = NC_NAT;
    std::size_t len = 0;
    const int st = nc_inq_att(ncid_, varid_, att, &t, &len);
    if (st == NC_ENOTATT) return std::nullopt;
    nc_check(st, where() + ": attribute " + named(att));
    if (!readable_type(t)) {
      fail("attribute " + named(att) + " is " + type_name(t) + ", not a number");
    }
    if (len == 0 || (want_len != 0 && len != want_len)) {
      fail("attribute " + named(att) + " has " + std::to_string(len) + " values, not " +
           std::to_string(want_len == 0 ? 1 : want_len));
    }
    std::vector<double> v(len);
    nc_check(nc_get_att_double(ncid_, varid_, att, v.data()),
             where() + ": attribute " + named(att));
    return v;
  }
  nc_type att_type(const char* att) const {
    nc_type t = NC_NAT;
    return nc_inq_atttype(ncid_, varid_, att, &t) == NC_NOERR ? t : NC_NAT;
  }

  // A text attribute, or none when it is absent.
  std::optional<std::string> text(const char* att) const {
    nc_type t = NC_NAT;
    std::size_t len = 0;
    const int st = nc_inq_att(ncid_, varid_, att, &t, &len);
    if (st == NC_ENOTATT) return std::nullopt;
    nc_check(st, where() + ": attribute " + named(att));
    if (t == NC_CHAR) {
      std::string s(len, '\0');
      nc_check(nc_get_att_text(ncid_, varid_, att, s.data()),
               where() + ": attribute " + named(att));
      return trimmed(s);
    }
    if (t == NC_STRING && len == 1) {
      char* p = nullptr;
      nc_check(nc_get_att_string(ncid_, varid_, att, &p), where() + ": attribute " + named(att));
      std::string s = p != nullptr ? p : "";
      nc_free_string(1, &p);
      return trimmed(s);
    }
    fail("attribute " + named(att) + " is " + type_name(t) + ", not text");
  }

 private:
  const std::string& path_;
  int ncid_;
  int varid_;
  std::string_view name_;
};

// The units an input must have (schema/input_fields.h); an absent
// attribute is accepted.
void check_units(const VariableInspector& v, Input& in) {
  const std::optional<std::string> units = v.text("units");
  if (!units) return;
  if (!accepts_units(*in.field, *units)) {
    v.fail("units " + named(*units) + " where " + std::string(in.field->expected_units) +
           " are expected");
  }
  in.metres = in.field->unit == UnitKind::height && height_in_metres(*units);
}

// scale_factor, add_offset, fill values and the valid range.
void read_cf_attributes(const VariableInspector& v, Input& in) {
  if (const auto s = v.numbers("scale_factor", 1)) {
    in.scale = (*s)[0];
    in.packed = true;
    if (!std::isfinite(in.scale) || in.scale == 0.0) {
      v.fail("scale_factor " + std::to_string(in.scale) + " is not a finite non-zero number");
    }
  }
  if (const auto o = v.numbers("add_offset", 1)) {
    in.offset = (*o)[0];
    in.packed = true;
    if (!std::isfinite(in.offset)) v.fail("add_offset is not a finite number");
  }
  for (const char* att : {"_FillValue", "missing_value"}) {
    if (const auto f = v.numbers(att)) in.fills.insert(in.fills.end(), f->begin(), f->end());
  }
  // A valid range of the variable's own type is in stored units; one of
  // another type (that of scale_factor) is in unpacked units.  Each bound
  // follows the type of the attribute it comes from.
  const auto on_stored = [&](const char* att) {
    const nc_type t = v.att_type(att);
    return !in.packed || t == in.type;
  };
  if (const auto r = v.numbers("valid_range", 2)) {
    in.valid_min = (*r)[0];
    in.valid_max = (*r)[1];
    in.min_on_stored = in.max_on_stored = on_stored("valid_range");
  }
  if (const auto r = v.numbers("valid_min", 1)) {
    in.valid_min = (*r)[0];
    in.min_on_stored = on_stored("valid_min");
  }
  if (const auto r = v.numbers("valid_max", 1)) {
    in.valid_max = (*r)[0];
    in.max_on_stored = on_stored("valid_max");
  }
  if (std::isnan(in.valid_min) || std::isnan(in.valid_max))
    v.fail("the valid range is not a number");
}

// _Unsigned = "true" (the netCDF and CF convention for unsigned data in a
// format without unsigned types) makes a signed integer variable unsigned:
// its values, and the fill values and stored-unit bounds given in its own
// signed type, are read as unsigned numbers of the same width.
void apply_unsigned(const VariableInspector& v, Input& in) {
  const std::optional<std::string> flag = v.text("_Unsigned");
  if (!flag) return;
  std::string lower = *flag;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "false") return;
  if (lower != "true")
    v.fail("attribute '_Unsigned' is " + quoted_text(*flag) + ", not true or false");
  nc_type unsigned_type = in.type;
  switch (in.type) {
    case NC_BYTE:
      unsigned_type = NC_UBYTE;
      break;
    case NC_SHORT:
      unsigned_type = NC_USHORT;
      break;
    case NC_INT:
      unsigned_type = NC_UINT;
      break;
    default:
      return;  // already unsigned, or a real: the attribute says nothing
  }
  const double wrap = std::ldexp(1.0, static_cast<int>(8 * type_size(in.type)));
  const auto as_unsigned = [&](double x) { return x < 0.0 ? x + wrap : x; };
  // Fill values are of the variable's type by the netCDF rules.
  for (double& f : in.fills) f = as_unsigned(f);
  if (in.min_on_stored && std::isfinite(in.valid_min)) in.valid_min = as_unsigned(in.valid_min);
  if (in.max_on_stored && std::isfinite(in.valid_max)) in.valid_max = as_unsigned(in.valid_max);
  in.type = unsigned_type;
}

}  // namespace

GranuleReader::GranuleReader(const std::string& path) : path_(path) {
  no_hdf5_shutdown_at_exit();
  // A classic file's header is checked before the library reads it: a
  // damaged one can make the library ask for gigabytes (a name length of
  // 2^32) before it fails.
  std::optional<ClassicLayout> classic;
  {
    std::ifstream head_in(path, std::ios::binary);
    std::array<char, 4> head{};
    head_in.read(head.data(), head.size());
    if (head_in.gcount() == 4 && head[0] == 'C' && head[1] == 'D' && head[2] == 'F') {
      try {
        classic = read_classic_layout(path);
      } catch (const std::runtime_error& e) {
        throw GranuleError(path + ": " + e.what());
      }
    }
  }
  nc_check(nc_open(path.c_str(), NC_NOWRITE, &ncid_), path + ": cannot be read as NetCDF");
  try {
    std::error_code ec;
    const std::uint64_t file_size = std::filesystem::file_size(path, ec);
    const auto file_bytes = static_cast<double>(file_size);
    // A classic file's header says where each variable's values lie.
    int format = 0;
    nc_check(nc_inq_format(ncid_, &format), path + ": cannot be read as NetCDF");
    if (!classic && (format == NC_FORMAT_CLASSIC || format == NC_FORMAT_64BIT_OFFSET ||
                     format == NC_FORMAT_CDF5)) {
      throw GranuleError(path + ": a classic file without its signature at the start");
    }

    std::vector<int> dimids;
    bool have_dims = false;
    for (const InputField& column : kInputFields) {
      Input in;
      in.field = &column;
      const int st = nc_inq_varid(ncid_, std::string(column.name).c_str(), &in.varid);
      if (st == NC_ENOTVAR) {
        throw GranuleError(path + ": no variable " + named(column.name) + " (a granule holds " +
                           input_names() + ")");
      }
      const VariableInspector v(path_, ncid_, in.varid, column.name);
      nc_check(st, v.where());
      int ndims = 0;
      nc_check(nc_inq_var(ncid_, in.varid, nullptr, &in.type, &ndims, nullptr, nullptr), v.where());
      if (!readable_type(in.type)) {
        v.fail("holds " + type_name(in.type) +
               "; a number is expected");
      }
      std::vector<int> ids(static_cast<std::size_t>(ndims));
      nc_check(nc_inq_vardimid(ncid_, in.varid, ids.data()), v.where());
      in.scalar = ndims == 0 && column.scalar_allowed;
      if (!in.scalar) {
        if (!have_dims) {
          dimids = ids;
          have_dims = true;
          for (const int id : ids) {
            char name[NC_MAX_NAME + 1] = {};
            std::size_t len = 0;
            nc_check(nc_inq_dim(ncid_, id, name, &len), v.where());
            if (len == 0) {
              v.fail("dimension " + named(name) + " has length 0: the granule holds no pixels");
            }
            if (const std::string_view clash = output_name_clash(name); !clash.empty()) {
              v.fail("dimension " + named(name) + " has the name of the output's " +
                     std::string(clash) + ": rename the dimension");
            }
            dims_.push_back({name, len});
          }
        } else if (ids != dimids) {
          auto shown = [&](const std::vector<int>& d) {
            std::string s = "(";
            for (std::size_t i = 0; i < d.size(); ++i) {
              char name[NC_MAX_NAME + 1] = {};
              nc_inq_dimname(ncid_, d[i], name);
              s += (i == 0 ? "" : ", ") + std::string(name);
            }
            return s + ")";
          };
          v.fail("has dimensions " + shown(ids) + " where " + std::string(kInputFields[0].name) +
                 " has " + shown(dimids) + (column.scalar_allowed ? " (or a scalar)" : ""));
        }
        // The values must be in the file (a truncated file, or a huge
        // dimension declared in a small one).
        std::uint64_t count = 1;
        for (const Dimension& d : dims_) {
          if (__builtin_mul_overflow(count, std::uint64_t{d.length}, &count) ||
              count > kMaxPixels) {
            v.fail("declares " + shown_dims(dims_) + " pixels, more than the " +
                   std::to_string(kMaxPixels) + " a granule may hold: it is damaged");
          }
        }
        const double bytes = static_cast<double>(count) * static_cast<double>(type_size(in.type));
        int storage = NC_CONTIGUOUS;
        nc_inq_var_chunking(ncid_, in.varid, &storage, nullptr);
        std::size_t filters = 0;
        nc_inq_var_filter_ids(ncid_, in.varid, &filters, nullptr);
        std::vector<unsigned> filter_ids(filters);
        if (filters > 0) nc_inq_var_filter_ids(ncid_, in.varid, &filters, filter_ids.data());
        // Shuffling and checksums keep the size; any other filter is
        // taken to compress no better than deflate can.
        const bool compressed = std::any_of(filter_ids.begin(), filter_ids.end(), [](unsigned id) {
          return id != kShuffleFilter && id != kFletcher32Filter;
        });
        const double room =
            storage != NC_CONTIGUOUS && compressed ? kMaxDeflateRatio * file_bytes : file_bytes;
        if (ec || bytes > room) {
          v.fail("declares " + std::to_string(count) + " values (" +
                 std::to_string(static_cast<unsigned long long>(bytes)) +
                 " bytes), more than a file of " +
                 std::to_string(static_cast<unsigned long long>(file_bytes)) +
                 " bytes holds: it is truncated or damaged");
        }
        if (classic) {
          const auto it =
              std::find_if(classic->variables.begin(), classic->variables.end(),
                           [&](const ClassicVariable& c) { return c.name == column.name; });
          if (it != classic->variables.end() && it->data_end > file_size) {
            v.fail("its values end at byte " + std::to_string(it->data_end) +
                   ", beyond the end of the file (" + std::to_string(file_size) +
                   " bytes): the file is truncated");
          }
        }
      }
      check_units(v, in);
      read_cf_attributes(v, in);
      apply_unsigned(v, in);
      inputs_.push_back(std::move(in));
    }
    if (!dims_.empty()) {
      rows_ = dims_.front().length;
      row_pixels_ = 1;
      for (std::size_t i = 1; i < dims_.size(); ++i) row_pixels_ *= dims_[i].length;
    }
    for (std::size_t i = 0; i < dims_.size(); ++i) {
      int varid = -1;
      if (nc_inq_varid(ncid_, dims_[i].name.c_str(), &varid) != NC_NOERR) continue;
      int ndims = 0;
      int dimid = -1;
      nc_type t = NC_NAT;
      if (nc_inq_var(ncid_, varid, nullptr, &t, &ndims, nullptr, nullptr) != NC_NOERR ||
          ndims != 1 || !readable_type(t)) {
        continue;
      }
      nc_inq_vardimid(ncid_, varid, &dimid);
      if (dimid == dimids[i]) coordinates_.push_back(dims_[i].name);
    }
    if (format == NC_FORMAT_NETCDF4 || format == NC_FORMAT_NETCDF4_CLASSIC) {
      std::vector<StoredChunks::Variable> variables;
      for (const Input& in : inputs_) {
        StoredChunks::Variable v{std::string(in.field->name), type_size(in.type), {}};
        if (!in.scalar) {
          for (const Dimension& d : dims_) v.lengths.push_back(d.length);
        }
        variables.push_back(std::move(v));
      }
      chunks_ = std::make_unique<StoredChunks>(path_, variables);
    }
  } catch (...) {
    nc_close(ncid_);
    throw;
  }
}

GranuleReader::~GranuleReader() { nc_close(ncid_); }

RawRows GranuleReader::read_raw(std::size_t first, std::size_t count) const {
  RawRows raw;
  read_raw(first, count, raw);
  return raw;
}

void GranuleReader::read_raw(std::size_t first, std::size_t count, RawRows& raw) const {
  if (first + count > rows_) {
    throw GranuleError(path_ + ": rows " + std::to_string(first) + " to " +
                       std::to_string(first + count) + " are outside the granule");
  }
  raw.first = first;
  raw.count = count;
  raw.values.resize(inputs_.size());
  raw.chunks.resize(inputs_.size());
  const std::size_t n = count * row_pixels_;
  std::vector<std::size_t> start(dims_.size(), 0);
  std::vector<std::size_t> counts(dims_.size());
  for (std::size_t i = 0; i < dims_.size(); ++i) counts[i] = dims_[i].length;
  if (!dims_.empty()) {
    start[0] = first;
    counts[0] = count;
  }
  for (std::size_t k = 0; k < inputs_.size(); ++k) {
    const Input& in = inputs_[k];
    const std::string what = path_ + ": variable " + named(in.field->name) + ": cannot read";
    // As stored: the library converts nothing, the decoding (on any
    // thread) does.
    std::vector<unsigned char>& bytes = raw.values[k];
    if (!in.scalar && chunks_ && chunks_->direct(k) &&
        chunks_->fetch(k, first, count, raw.chunks[k])) {
      bytes.clear();
      continue;
    }
    raw.chunks[k].clear();
    bytes.resize((in.scalar ? 1 : n) * type_size(in.type));
    if (in.scalar) {
      nc_check(nc_get_var(ncid_, in.varid, bytes.data()), what);
    } else {
      nc_check(nc_get_vara(ncid_, in.varid, start.data(), counts.data(), bytes.data()), what);
    }
  }
}

namespace {

template <typename T>
double stored_value(const unsigned char* bytes, std::size_t i) {
  T v;
  std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
  return static_cast<double>(v);
}

// A 64-bit integer as a double, NaN when the double is not exactly it.
template <typename T>
double stored_integer(const unsigned char* bytes, std::size_t i) {
  T v;
  std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
  constexpr T kExact = T{1} << 53;
  return v <= kExact && (std::is_unsigned_v<T> || v >= -kExact)
             ? static_cast<double>(v)
             : std::numeric_limits<double>::quiet_NaN();
}

// The stored values [begin, end) of one input as doubles (exact for every
// readable type), into out[0 ...].
void stored_values(nc_type type, const unsigned char* b, std::size_t begin, std::size_t end,
                   std::span<double> out) {
  const auto each = [&](auto read) {
    for (std::size_t i = begin; i < end; ++i) out[i - begin] = read(b, i);
  };
  switch (type) {
    case NC_BYTE:
      each(stored_value<signed char>);
      break;
    case NC_UBYTE:
      each(stored_value<unsigned char>);
      break;
    case NC_SHORT:
      each(stored_value<short>);
      break;
    case NC_USHORT:
      each(stored_value<unsigned short>);
      break;
    case NC_INT:
      each(stored_value<int>);
      break;
    case NC_UINT:
      each(stored_value<unsigned>);
      break;
    case NC_INT64:
      each(stored_integer<long long>);
      break;
    case NC_UINT64:
      each(stored_integer<unsigned long long>);
      break;
    case NC_FLOAT:
      each(stored_value<float>);
      break;
    default:
      each(stored_value<double>);
      break;
  }
}

}  // namespace

void GranuleReader::decode(const RawRows& raw, std::span<PixelInput> pixels,
                           std::span<std::uint8_t> missing) const {
  const std::size_t n = raw.count * row_pixels_;
  if (pixels.size() < n || missing.size() < n || raw.values.size() != inputs_.size() ||
      (!raw.chunks.empty() && raw.chunks.size() != inputs_.size())) {
    throw GranuleError(path_ + ": a block of rows does not fit its buffers");
  }
  std::vector<const unsigned char*> bytes(inputs_.size());
  for (std::size_t k = 0; k < inputs_.size(); ++k) bytes[k] = raw.values[k].data();
  // The inputs read by chunks: each chunk decoded and its rows copied out,
  // one task a chunk.
  std::vector<std::vector<unsigned char>> assembled(inputs_.size());
  std::vector<std::pair<std::size_t, StoredChunk*>> tasks;
  for (std::size_t k = 0; k < raw.chunks.size(); ++k) {
    if (raw.chunks[k].empty()) continue;
    assembled[k].resize(n * type_size(inputs_[k].type));
    bytes[k] = assembled[k].data();
    for (const std::shared_ptr<StoredChunk>& c : raw.chunks[k]) tasks.emplace_back(k, c.get());
  }
  if (!tasks.empty()) {
    tbb::parallel_for(std::size_t{0}, tasks.size(), [&](std::size_t t) {
      const auto [k, chunk] = tasks[t];
      chunks_->copy_rows(k, raw.first, raw.count, *chunk, assembled[k].data());
    });
  }
  // Ranges of pixels on the worker threads.
  constexpr std::size_t kGrain = 4096;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      decode_range(bytes, r.begin(), r.end(), pixels, missing);
                    });
}

void GranuleReader::decode_range(std::span<const unsigned char* const> bytes, std::size_t first,
                                 std::size_t last, std::span<PixelInput> all_pixels,
                                 std::span<std::uint8_t> all_missing) const {
  const std::size_t n = last - first;
  const std::span<PixelInput> pixels = all_pixels.subspan(first, n);
  const std::span<std::uint8_t> missing = all_missing.subspan(first, n);
  std::fill(missing.begin(), missing.end(), std::uint8_t{0});
  std::vector<double> stored(n);
  for (std::size_t k = 0; k < inputs_.size(); ++k) {
    const Input& in = inputs_[k];
    if (in.scalar) {
      stored_values(in.type, bytes[k], 0, 1, stored);
      std::fill(stored.begin() + 1, stored.end(), stored[0]);
    } else {
      stored_values(in.type, bytes[k], first, last, stored);
    }
    const bool checks_range = std::isfinite(in.valid_min) || std::isfinite(in.valid_max);
    const bool wide = in.type == NC_INT64 || in.type == NC_UINT64;
    const bool has_fill = !in.fills.empty();
    // One loop for each combination of the input's rules, known before
    // the loop rather than tested for every value.
    const auto screen = [&](auto packed, auto ranged, auto metres) {
      for (std::size_t i = 0; i < n; ++i) {
        const double s = stored[i];
        // Unpacked in double precision, then rounded once to float.
        double value = s;
        if constexpr (packed) value = s * in.scale + in.offset;
        bool bad = false;
        if constexpr (ranged) {
          bad = (in.min_on_stored ? s : value) < in.valid_min ||
                (in.max_on_stored ? s : value) > in.valid_max;
        }
        for (const double f : in.fills) bad = bad || s == f;
        // A NaN where the variable declares a fill is that fill (the fill
        // may be NaN itself, xarray's default), as it is once xarray has
        // decoded the variable: every reader takes it alike.
        if (has_fill) bad = bad || std::isnan(s);
        if (wide) bad = bad || std::isnan(s);
        if (bad) missing[i] = 1;
        if constexpr (metres) value = value / kMetresPerKilometre;
        stored[i] = value;
      }
    };
    const auto with_metres = [&](auto packed, auto ranged) {
      if (in.metres) {
        screen(packed, ranged, std::true_type{});
      } else {
        screen(packed, ranged, std::false_type{});
      }
    };
    const auto with_range = [&](auto packed) {
      if (checks_range) {
        with_metres(packed, std::true_type{});
      } else {
        with_metres(packed, std::false_type{});
      }
    };
    if (in.packed) {
      with_range(std::true_type{});
    } else {
      with_range(std::false_type{});
    }
    if (float PixelInput::*const member = in.field->member) {
      for (std::size_t i = 0; i < n; ++i) pixels[i].*member = static_cast<float>(stored[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) pixels[i].month = month_of(stored[i]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (missing[i] != 0) pixels[i].month = 0;
  }
}

void GranuleReader::read_rows(std::size_t first, std::size_t count, std::span<PixelInput> pixels,
                              std::span<std::uint8_t> missing) const {
  decode(read_raw(first, count), pixels, missing);
}

}  // namespace aod::granule

namespace aod::granule {

Acquisition GranuleReader::acquisition() const {
  std::map<std::string, std::string> attributes;
  for (const char* name : {"instrument", "sensor", "platform", "platform_name",
                           "time_coverage_start", "time_coverage_end", "start_time", "end_time"}) {
    nc_type type = NC_NAT;
    std::size_t len = 0;
    if (nc_inq_att(ncid_, NC_GLOBAL, name, &type, &len) != NC_NOERR) continue;
    std::string value;
    if (type == NC_CHAR) {
      value.resize(len);
      if (nc_get_att_text(ncid_, NC_GLOBAL, name, value.data()) != NC_NOERR) continue;
    } else if (type == NC_STRING && len == 1) {
      char* s = nullptr;
      if (nc_get_att_string(ncid_, NC_GLOBAL, name, &s) != NC_NOERR) continue;
      value = s != nullptr ? s : "";
      nc_free_string(1, &s);
    }
    while (!value.empty() && value.back() == '\0') value.pop_back();
    if (!value.empty()) attributes[name] = value;
  }
  std::array<std::optional<float>, 3> centres;
  const std::array<const char*, 3> names{"refw466", "refw644", "refw212"};
  for (std::size_t b = 0; b < names.size(); ++b) {
    int var = -1;
    nc_type type = NC_NAT;
    std::size_t len = 0;
    if (nc_inq_varid(ncid_, names[b], &var) != NC_NOERR ||
        nc_inq_att(ncid_, var, "wavelength", &type, &len) != NC_NOERR ||
        (type != NC_FLOAT && type != NC_DOUBLE) || (len != 1 && len != 3)) {
      continue;
    }
    std::array<float, 3> um{};
    if (nc_get_att_float(ncid_, var, "wavelength", um.data()) != NC_NOERR) continue;
    centres[b] = um[len == 3 ? 1 : 0];
  }
  return acquisition_of_attributes(attributes, centres);
}

}  // namespace aod::granule
