// Fixed-column fields: read_fixed_real and read_fixed_int on an arbitrary
// line at arbitrary columns, widths and implied decimals, checked against
// an independent reading of the same characters (the C library's
// correctly rounded strtof for reals).
//
// Input: byte 0 the first column (1..256), byte 1 the width (1..96),
// byte 2 the implied decimals (0..9), the rest the line.  The same line is
// also read as a row of 15 or 16 fields of 11 columns from the same first
// column, against read_fixed_real field by field.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "driver/text/text_records.h"
#include "fuzz/fuzz_util.h"

namespace {

using aod::text::InputError;
using aod::text::LineReader;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The field's characters without blanks; columns past the end are blank.
std::string field_chars(std::string_view line, int col, int width) {
  std::string out;
  for (int c = col; c < col + width; ++c) {
    const auto i = static_cast<std::size_t>(c - 1);
    if (i < line.size() && line[i] != ' ') out += line[i];
  }
  return out;
}

// The value of `s` under the fixed-column rules, written out for strtof:
// sign, mantissa digits, 'e', decimal exponent.  nullopt when `s` is not a
// number; `special` is set for a text that starts like NaN or Inf, which
// the reference leaves alone.
std::optional<std::string> reference_real(const std::string& s, int decimals, bool& special) {
  special = false;
  std::size_t i = 0;
  std::string out;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') out += '-';
    ++i;
  }
  if (i < s.size() && !is_digit(s[i]) && s[i] != '.') {
    special = true;
    return std::nullopt;
  }
  std::string digits;
  bool point = false;
  long frac = 0;
  for (; i < s.size(); ++i) {
    if (is_digit(s[i])) {
      digits += s[i];
      if (point) ++frac;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  long exponent = 0;
  if (i < s.size()) {
    const char c = s[i];
    if (std::string_view("eEdD").find(c) != std::string_view::npos) {
      ++i;
    } else if (c != '+' && c != '-') {
      return std::nullopt;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  exponent -= point ? frac : decimals;
  out += digits;
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

// An optionally signed decimal integer that fits in 32 bits.
std::optional<int> reference_int(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return std::nullopt;
  return static_cast<int>(v);
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_real(const LineReader& in, std::string_view line, int col, int width, int decimals) {
  std::optional<float> got;
  try {
    got = aod::text::read_fixed_real(in, line, col, width, decimals);
  } catch (const InputError&) {
  }
  const std::string f = field_chars(line, col, width);
  if (f.empty()) {
    if (!got || !same_bits(*got, 0.0f)) aod::fuzz::property_failed();
    return;
  }
  bool special = false;
  const std::optional<std::string> ref = reference_real(f, decimals, special);
  if (special) return;
  // More than 64 characters with blanks among them is refused: no layout
  // of the system has a field that wide.
  if (!got && f.size() > 64) return;
  if (ref.has_value() != got.has_value()) aod::fuzz::property_failed();
  if (!ref) return;
  errno = 0;
  const float want = std::strtof(ref->c_str(), nullptr);
  if (!same_bits(want, *got)) aod::fuzz::property_failed();
}

void check_int(const LineReader& in, std::string_view line, int col, int width) {
  std::optional<int> got;
  try {
    got = aod::text::read_fixed_int(in, line, col, width);
  } catch (const InputError&) {
  }
  const std::string f = field_chars(line, col, width);
  if (!got && f.size() > 64) return;
  const std::optional<int> want = f.empty() ? std::optional<int>(0) : reference_int(f);
  if (want != got) aod::fuzz::property_failed();
}

// A row of adjacent fields read in one call: field by field the bits, or
// the error, of read_fixed_real.
void check_row(const LineReader& in, std::string_view line, int col, int width, int decimals,
               int count) {
  float row[16];
  std::optional<std::string> row_error;
  try {
    aod::text::read_fixed_reals(in, line, col, width, decimals, count, row);
  } catch (const InputError& e) {
    row_error = e.what();
  }
  for (int k = 0; k < count; ++k) {
    try {
      const float one = aod::text::read_fixed_real(in, line, col + k * width, width, decimals);
      if (!row_error && !same_bits(one, row[k])) aod::fuzz::property_failed();
    } catch (const InputError& e) {
      if (row_error != e.what()) aod::fuzz::property_failed();
      return;
    }
  }
  if (row_error) aod::fuzz::property_failed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int col = data[0] + 1;
  const int width = data[1] % 96 + 1;
  const int decimals = data[2] % 10;
  const std::string line = aod::fuzz::as_text(data + 3, size - 3);
  const LineReader in("fields.txt", "");
  check_real(in, line, col, width, decimals);
  check_int(in, line, col, width);
  // The tables' long rows: 15 or 16 fields of 11 columns.
  check_row(in, line, col, 11, decimals, 15 + (data[1] & 1));
  return 0;
}
