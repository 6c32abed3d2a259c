// Independent checks of the program's printed layouts, for the end-to-end
// and closed-loop tests: the progress lines with four reals ("AOD ",
// "AODF ", "AODC ") and the comma-separated result row.  Nothing here calls
// the program's own formatting code.

#ifndef LAND_AOD_TESTS_OUTPUT_LAYOUT_H
#define LAND_AOD_TESTS_OUTPUT_LAYOUT_H

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace layout {

// One real of a free-format output line: 16 characters, either fixed
// notation with 9 significant digits right-aligned in the first 12 and four
// blanks after it (zero, or a magnitude from 0.1 to below 1e9), or
// d.ddddddddE+xx right-aligned in all 16.  Returns the value read back
// (9 significant digits give back the single-precision value exactly), or
// nothing when the field breaks the layout.
inline std::optional<float> free_real_field(std::string_view f) {
  if (f.size() != 16) return std::nullopt;
  static const std::regex fixed_re(R"(^ *-?[0-9]+\.[0-9]+$)");
  static const std::regex exp_re(R"(^ *-?[1-9]\.[0-9]{8}E[+-][0-9]{2}$)");
  const std::string field(f);
  if (field.substr(12) == "    " && std::regex_match(field.substr(0, 12), fixed_re)) {
    const std::size_t first = field.find_first_not_of(' ');
    const std::string tok = field.substr(first, 12 - first);
    const std::string digits = [&] {
      std::string d;
      for (char c : tok) {
        if (std::isdigit(static_cast<unsigned char>(c))) d += c;
      }
      return d;
    }();
    const float v = std::strtof(tok.c_str(), nullptr);
    if (v == 0.0f) {
      if (tok != "0.00000000" && tok != "-0.00000000") return std::nullopt;
      return v;
    }
    const std::size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos || digits.size() - lead != 9) return std::nullopt;
    const double mag = std::fabs(std::strtod(tok.c_str(), nullptr));
    if (mag < 0.1 || mag >= 1e9) return std::nullopt;
    return v;
  }
  if (std::regex_match(field, exp_re)) {
    const std::string tok = field.substr(field.find_first_not_of(' '));
    const double mag = std::fabs(std::strtod(tok.c_str(), nullptr));
    if (mag >= 0.1 && mag < 1e9) return std::nullopt;  // belongs in fixed notation
    return std::strtof(tok.c_str(), nullptr);
  }
  return std::nullopt;
}

// A progress line "<blank><label>" followed by four reals, each preceded
// by one blank.  `label` includes its trailing blank ("AOD ").  Returns the
// four values, or nothing when the layout is broken.
inline std::optional<std::array<float, 4>> four_reals_line(std::string_view line,
                                                           std::string_view label) {
  std::string head(1, ' ');
  head.append(label.data(), label.size());
  if (line.size() != head.size() + 4 * 17 || line.substr(0, head.size()) != head) {
    return std::nullopt;
  }
  std::array<float, 4> v{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view item = line.substr(head.size() + 17 * i, 17);
    if (item[0] != ' ') return std::nullopt;
    const std::optional<float> x = free_real_field(item.substr(1));
    if (!x) return std::nullopt;
    v[i] = *x;
  }
  return v;
}

// Fw.d of one real, written with the C library: rounded to `decimals`,
// right-aligned; `width` asterisks when it does not fit.  Not finite values
// are written NaN, Inf, -Inf right-aligned.
inline std::string fixed_real(float v, int width, int decimals) {
  char buf[64];
  if (std::isnan(v)) {
    std::snprintf(buf, sizeof buf, "%*s", width, "NaN");
  } else if (std::isinf(v)) {
    std::snprintf(buf, sizeof buf, "%*s", width, v > 0.0f ? "Inf" : "-Inf");
  } else {
    std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, static_cast<double>(v));
  }
  std::string s(buf);
  if (s.size() > static_cast<std::size_t>(width)) s.assign(static_cast<std::size_t>(width), '*');
  return s;
}

inline std::string fixed_int(int v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%*d", width, v);
  std::string s(buf);
  if (s.size() > static_cast<std::size_t>(width)) s.assign(static_cast<std::size_t>(width), '*');
  return s;
}

// The result row from its six values, "(i3,\",\",5(f7.4,\",\"))".
inline std::string row(int model, float aod553, float eta, float aodfine, float angstrom,
                       float fiterr) {
  std::string r = fixed_int(model, 3) + ",";
  for (float v : {aod553, eta, aodfine, angstrom, fiterr}) r += fixed_real(v, 7, 4) + ",";
  return r;
}

// The fields of a result row: a 3-character integer and five 7-character
// reals, each followed by a comma, 44 characters in all; a real field is
// fixed notation with four decimals, seven asterisks, or NaN/Inf/-Inf,
// right-aligned.  Returns the six fields (unpadded text), or nothing.
inline std::optional<std::array<std::string, 6>> row_fields(std::string_view r) {
  static const std::regex row_re(R"(^([ 0-9-]{2}[0-9]|\*{3}),)"
                                 R"(((?: *-?[0-9]+\.[0-9]{4}|\*{7}| *NaN| *Inf| *-Inf)),)"
                                 R"(((?: *-?[0-9]+\.[0-9]{4}|\*{7}| *NaN| *Inf| *-Inf)),)"
                                 R"(((?: *-?[0-9]+\.[0-9]{4}|\*{7}| *NaN| *Inf| *-Inf)),)"
                                 R"(((?: *-?[0-9]+\.[0-9]{4}|\*{7}| *NaN| *Inf| *-Inf)),)"
                                 R"(((?: *-?[0-9]+\.[0-9]{4}|\*{7}| *NaN| *Inf| *-Inf)),$)");
  if (r.size() != 44) return std::nullopt;
  const std::string s(r);
  std::smatch m;
  if (!std::regex_match(s, m, row_re)) return std::nullopt;
  std::array<std::string, 6> out;
  for (std::size_t i = 0; i < 6; ++i) {
    out[i] = m[i + 1].str();
    if ((i == 0 && out[i].size() != 3) || (i > 0 && out[i].size() != 7)) return std::nullopt;
  }
  return out;
}

// ln(0.644 / 0.466) in single precision, the divisor of the Angstrom law.
inline constexpr float kAngstromDivisor = 0.32351312f;

}  // namespace layout

#endif  // LAND_AOD_TESTS_OUTPUT_LAYOUT_H
