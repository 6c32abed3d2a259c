// make_random_rows: random input rows for the batch program, the same for a
// given seed on every machine and with every compiler.
//
//   make_random_rows ROWS SEED > rows.csv
//
// Writes a header line (id and the eleven input columns) and ROWS rows.
// The draw reaches every branch the demo data can give: dark pixels
// (procedure 1) and bright ones up to a little beyond the top of the 2.1 um
// gate (procedure 2), the edges of the gate and of the geometry window,
// geometry outside the window, positions anywhere and where the demo map
// and urban grid vary, the poles, the date line and positions off the map,
// heights far outside the usual range, the reflectance guard, values that
// are not numbers, and bad rows (months outside 1 to 12, unreadable or
// missing fields).  Values are spelled in several ways that the programs
// read alike.  CI runs the batch programs of two compilers on these rows
// and compares their outputs byte for byte.
//
// Exit status: 0; 1 when standard output cannot be written; 2 on a usage
// error.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "interp/interp_primitives.h"
#include "schema/input_fields.h"
#include "tools/splitmix64.h"

namespace {

using aod::SplitMix64;

template <typename T, std::size_t N>
const T& pick(SplitMix64& rng, const std::array<T, N>& a) {
  return a[static_cast<std::size_t>(rng.below(static_cast<int>(N)))];
}

// A value as text in one of several spellings.
std::string number(SplitMix64& rng, float v) {
  char buf[64];
  const double d = static_cast<double>(v);
  switch (rng.below(7)) {
    case 0:
      std::snprintf(buf, sizeof buf, "%.5e", d);
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "%+.3f", d);
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "%.9g", d);
      break;
    default:
      std::snprintf(buf, sizeof buf, "%.*f", 1 + rng.below(6), d);
  }
  return buf;
}

enum Col : std::size_t { r466, r644, r212, sza, saz, vza, vaz, lon, lat, hgt, mon };
using Row = std::array<std::string, aod::kNumInputFields>;

Row draw_row(SplitMix64& rng) {
  float s0 = rng.uniform(0.0f, 80.0f);
  float v0 = rng.uniform(0.0f, 66.0f);
  float rr212 = rng.uniform(0.01f, 0.25f);
  const int kind = rng.below(100);
  if (kind >= 40 && kind < 70) {
    // Bright surfaces: procedure 2, up to a little beyond its gate.
    s0 = rng.uniform(30.0f, 80.0f);
    v0 = rng.uniform(20.0f, 66.0f);
    const float g = 0.5f * (1.0f / sqrtf(cosf(aod::kDegToRad * s0)) +
                            1.0f / cosf(aod::kDegToRad * v0));
    rr212 = 0.25f + rng.uniform(0.001f, 1.05f) * (0.25f * g - 0.25f);
  }
  Row p;
  p[sza] = number(rng, s0);
  p[vza] = number(rng, v0);
  p[saz] = number(rng, rng.uniform(-180.0f, 360.0f));
  p[vaz] = number(rng, rng.uniform(-180.0f, 360.0f));
  p[r212] = number(rng, rr212);
  p[r644] = number(rng, rr212 * rng.uniform(0.3f, 0.8f) + rng.uniform(0.0f, 0.08f));
  p[r466] = number(rng, rr212 * rng.uniform(0.2f, 0.6f) + rng.uniform(0.02f, 0.15f));
  // Towns of the demo urban grid, and map regions whose aerosol type
  // changes with the season.
  struct Place {
    float lon, lat, spread;
  };
  static constexpr std::array<Place, 12> kPlaces{{
      {139.7f, 35.7f, 0.4f},
      {77.2f, 28.6f, 0.4f},
      {-74.0f, 40.7f, 0.4f},
      {2.35f, 48.85f, 0.4f},
      {-60.3f, -10.2f, 0.4f},
      {10.0f, 14.0f, 3.0f},
      {25.0f, -10.0f, 4.0f},
      {-55.0f, -12.0f, 4.0f},
      {100.0f, 18.0f, 3.0f},
      {-115.0f, 58.0f, 4.0f},
      {130.0f, -25.0f, 3.0f},
      {81.0f, 26.0f, 3.0f},
  }};
  if (rng.below(2) == 0) {
    const Place& at = pick(rng, kPlaces);
    p[lon] = number(rng, at.lon + rng.uniform(-at.spread, at.spread));
    p[lat] = number(rng, at.lat + rng.uniform(-at.spread, at.spread));
  } else {
    p[lon] = number(rng, rng.uniform(-180.0f, 180.0f));
    p[lat] = number(rng, rng.uniform(-89.99f, 89.99f));
  }
  p[hgt] = number(rng, rng.uniform(-0.5f, 5.0f));
  p[mon] = std::to_string(1 + rng.below(12));

  if (kind >= 70 && kind < 75) {  // the edges of the 2.1 um gate
    p[r212] = pick(rng, std::array<const char*, 6>{"0.01", "0.25", "0.0099999", "0.2500001",
                                                   "0.009", "-0.05"});
  } else if (kind >= 75 && kind < 80) {  // the edges of the geometry window
    switch (rng.below(4)) {
      case 0:
        p[sza] = pick(rng, std::array<const char*, 5>{"84", "84.0001", "0", "-0.0001", "85"});
        break;
      case 1:
        p[vza] = pick(rng, std::array<const char*, 4>{"72", "72.00001", "0", "-1"});
        break;
      case 2:
        p[saz] = "100";
        p[vaz] = "280";
        break;
      default:
        p[saz] = "10";
        p[vaz] = "400";
        break;
    }
  } else if (kind >= 80 && kind < 86) {  // poles, the date line, off the map
    if (rng.below(2) == 0) {
      p[lat] = pick(rng, std::array<const char*, 7>{"90", "-90", "89.5", "-89.5", "89.999",
                                                    "90.5", "-91"});
    } else {
      p[lon] = pick(rng, std::array<const char*, 8>{"180", "-180", "179.5", "179.99", "-179.5",
                                                    "-180.5", "181", "178.9"});
    }
  } else if (kind >= 86 && kind < 89) {  // not a number somewhere
    p[static_cast<std::size_t>(rng.below(10))] =
        pick(rng, std::array<const char*, 4>{"NaN", "nan", "-NaN", "Inf"});
  } else if (kind >= 89 && kind < 91) {  // the reflectance guard
    p[rng.below(2) == 0 ? r466 : r644] =
        pick(rng, std::array<const char*, 3>{"99999", "1e5", "99998.9"});
  } else if (kind >= 91 && kind < 94) {  // bad rows
    switch (rng.below(3)) {
      case 0:
        p[mon] = pick(rng, std::array<const char*, 3>{"0", "13", "-1"});
        break;
      case 1:
        p[static_cast<std::size_t>(rng.below(11))] =
            pick(rng, std::array<const char*, 3>{"x", "", "1.2.3"});
        break;
      default:
        p[mon] = "";  // with the row cut short below
        break;
    }
  } else if (kind >= 94 && kind < 97) {  // heights far outside the usual range
    p[hgt] = pick(rng, std::array<const char*, 4>{"30", "-20", "12.5", "-3"});
  } else if (kind >= 97) {  // geometry outside the window
    p[sza] = number(rng, rng.uniform(84.5f, 100.0f));
  }
  return p;
}

bool parse_count(std::string_view s, std::uint64_t& v) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t rows = 0;
  std::uint64_t seed = 0;
  if (argc != 3 || !parse_count(argv[1], rows) || !parse_count(argv[2], seed)) {
    std::fputs("usage: make_random_rows ROWS SEED > rows.csv\n", stderr);
    return 2;
  }
  SplitMix64 rng(seed);
  std::string out = "id";
  for (const aod::InputField& c : aod::kInputFields) {
    out += ',';
    out += c.name;
  }
  out += '\n';
  for (std::uint64_t i = 0; i < rows; ++i) {
    const Row p = draw_row(rng);
    out += std::to_string(i + 1);
    // A row whose month is empty ends before it: one field short.
    const std::size_t fields = p[mon].empty() ? p.size() - 1 : p.size();
    for (std::size_t c = 0; c < fields; ++c) {
      out += ',';
      out += p[c];
    }
    out += '\n';
    if (out.size() > (1U << 20)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
