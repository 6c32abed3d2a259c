/*
 * Writes a file recipe as an HDF4 file through the library's SD calls, returning false once a step
 * fails. Global attributes go first; then each variable is created, set to deflate if asked, given
 * its attributes, filled and closed before the next one. Attribute values are converted from
 * doubles or text to bytes of their declared type, while a variable's bytes are passed on as they
 * are.
 */
#include <mfhdf.h>

#include <cmath>
#include <vector>

#include "fuzz/l1b_recipe.h"

namespace aod::fuzz {

namespace {

int32 hdf_type(Type t) {
  switch (t) {
    case Type::i8:
      return DFNT_INT8;
    case Type::u8:
      return DFNT_UINT8;
    case Type::i16:
      return DFNT_INT16;
    case Type::u16:
      return DFNT_UINT16;
    case Type::i32:
      return DFNT_INT32;
    case Type::f32:
      return DFNT_FLOAT32;
    case Type::f64:
      return DFNT_FLOAT64;
    case Type::text:
      return DFNT_CHAR8;
  }
  return DFNT_CHAR8;
}

// The attribute's values as the bytes of its type.
std::vector<unsigned char> stored(const Attribute& a) {
  if (a.type == Type::text) return {a.text.begin(), a.text.end()};
  std::vector<unsigned char> out(a.values.size() * type_bytes(a.type));
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    unsigned char* p = out.data() + i * type_bytes(a.type);
    const double x = a.values[i];
    const auto put = [&](auto v) { __builtin_memcpy(p, &v, sizeof v); };
    // NaN fails both comparisons, so it is stored as 0 like a value out of range, whose conversion
    // to the integer type would be undefined. For i8, 12.7 becomes 12 and 200 becomes 0, not 127.
    const auto fits = [&](double lo, double hi) { return x >= lo && x <= hi; };
    switch (a.type) {
      case Type::i8:
        put(static_cast<int8>(fits(-128, 127) ? x : 0));
        break;
      case Type::u8:
        put(static_cast<uint8>(fits(0, 255) ? x : 0));
        break;
      case Type::i16:
        put(static_cast<int16>(fits(-32768, 32767) ? x : 0));
        break;
      case Type::u16:
        put(static_cast<uint16>(fits(0, 65535) ? x : 0));
        break;
      case Type::i32:
        put(static_cast<int32>(fits(-2147483648.0, 2147483647.0) ? x : 0));
        break;
      case Type::f32:
        // Infinities and NaN are kept, as a float can hold them; a finite value too large for one,
        // such as 1e39, becomes 0.
        put(static_cast<float32>(std::fabs(x) > 3.4e38 && !std::isinf(x) ? 0.0 : x));
        break;
      case Type::f64:
        put(x);
        break;
      case Type::text:
        break;
    }
  }
  return out;
}

bool set(int32 id, const Attribute& a) {
  const std::vector<unsigned char> b = stored(a);
  const std::size_t n = a.type == Type::text ? a.text.size() : a.values.size();
  // An attribute without values is left out and counts as success. n counts values, not bytes:
  // three i16 values give 3.
  if (n == 0) return true;
  return SDsetattr(id, a.name.c_str(), hdf_type(a.type), static_cast<int32>(n), b.data()) != FAIL;
}

}  // namespace

bool write_hdf4(const std::string& path, const FileRecipe& r) {
  const int32 sd = SDstart(path.c_str(), DFACC_CREATE);
  if (sd == FAIL) return false;
  bool ok = true;
  for (const Attribute& a : r.globals) ok = ok && set(sd, a);
  for (const Variable& v : r.variables) {
    if (!ok) break;
    // A dimension of length 0 is unlimited in HDF4, and the library
    // crashes when it closes a file with one anywhere but first: such a
    // file is not written.
    for (const std::size_t d : v.dims) ok = ok && d > 0;
    if (!ok) break;
    std::vector<int32> dims;
    for (const std::size_t d : v.dims) dims.push_back(static_cast<int32>(d));
    const int32 sds = SDcreate(sd, v.name.c_str(), hdf_type(v.type),
                               static_cast<int32>(dims.size()), dims.data());
    if (sds == FAIL) {
      ok = false;
      break;
    }
    if (v.deflated) {
      comp_info c{};
      c.deflate.level = 1;
      ok = SDsetcompress(sds, COMP_CODE_DEFLATE, &c) != FAIL;
    }
    for (const Attribute& a : v.attributes) ok = ok && set(sds, a);
    if (ok && v.written && !v.bytes.empty()) {
      std::vector<int32> start(dims.size(), 0);
      // The call takes no buffer length, so v.bytes must cover the whole shape: 2 x 3 values of
      // i16 need 12 bytes.
      ok = SDwritedata(sds, start.data(), nullptr, dims.data(),
                       const_cast<unsigned char*>(v.bytes.data())) != FAIL;
    }
    // The close stands before && so that it runs even after a failed step.
    ok = SDendaccess(sds) != FAIL && ok;
  }
  return SDend(sd) != FAIL && ok;
}

}  // namespace aod::fuzz
