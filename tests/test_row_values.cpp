// The result row read back into numbers (row_values) against the row's
// text (format_row), parsed as a reader of the row parses it.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "driver/pixel_inversion.h"
#include "tools/splitmix64.h"

namespace aod {
namespace {

// The row's fields without their blanks.
std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text after the last comma is dropped, so a row yields six fields only if it holds six commas.
  for (std::size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1) {
    std::string f = row.substr(start, comma - start);
    // from_chars does not skip leading blanks, so they go here. In a field of blanks alone the
    // search gives npos and the erase leaves it empty.
    f.erase(0, f.find_first_not_of(' '));
    out.push_back(f);
  }
  return out;
}

// A field as a float; asterisks are not a number.
float parsed(const std::string& f) {
  float v = 0.0f;
  // A field of asterisks and an empty one both fail to parse and become NaN, which expect_same
  // then requires of the number.
  if (std::from_chars(f.data(), f.data() + f.size(), v).ec != std::errc()) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return v;
}

std::uint32_t bits(float v) {
  std::uint32_t b;
  // Comparing bit patterns tells -0.0f from 0.0f, which == would take as equal.
  std::memcpy(&b, &v, sizeof b);
  return b;
}

void expect_same(float got, float want, const std::string& field) {
  // NaN compares unequal to itself and its payload bits may differ, so it is matched by kind and
  // not by bits.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << field << " gave " << got;
  } else {
    EXPECT_EQ(bits(got), bits(want)) << field << " gave " << got;
  }
}

TEST(RowValues, AreTheRowsTextReadBack) {
  std::vector<float> values{0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            0.00005f,
                            -0.00005f,
                            0.00004999f,
                            99.99994f,
                            99.99995f,
                            99.99996f,
                            100.0f,
                            -9.99994f,
                            -9.99995f,
                            -9.99996f,
                            -10.0f,
                            1e30f,
                            -1e30f,
                            9999.0f,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            -9999.0f};
  // Ties in the fifth decimal (odd multiples of 1/32), and around each of
  // them the neighbouring floats.
  for (int m = 1; m < 3200; m += 2) {
    // The division is exact in a float: 1/32 is 0.03125, so rounding to four decimals meets a true
    // tie.
    const float tie = static_cast<float>(m) / 32.0f;
    for (float v : {tie, std::nextafter(tie, 0.0f), std::nextafter(tie, 1e9f)}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  SplitMix64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    // The exponent is drawn evenly, so small magnitudes near 1e-7 are tried as often as those near
    // 1e3.
    const float v = powf(10.0f, rng.uniform(-7.0f, 3.0f));
    values.push_back(i % 2 == 0 ? v : -v);
  }
  Results res;
  for (const float v : values) {
    // The other fields are scaled from v, so one pass tries several magnitudes and both signs.
    res.aod(2) = v;
    res.eta = -v;
    res.aodf(2) = v * 0.5f;
    res.angstrom = v * 3.0f;
    res.err644 = v * 1e-3f;
    const std::vector<std::string> f = fields(format_row(res));
    // Fatal, because f[1] to f[5] are indexed below.
    ASSERT_EQ(f.size(), 6U);
    const RowValues r = row_values(res);
    expect_same(r.aod553, parsed(f[1]), f[1]);
    expect_same(r.eta, parsed(f[2]), f[2]);
    expect_same(r.aod_fine, parsed(f[3]), f[3]);
    expect_same(r.angstrom, parsed(f[4]), f[4]);
    expect_same(r.fit_err, parsed(f[5]), f[5]);
    // Stops at the first bad value instead of reporting thousands.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(RowValues, ModelFieldOfThreeCharacters) {
  Results res;
  // 999 and -99 fill three characters; 1000 and -100 need four, so the text is asterisks and the
  // number is -1.
  for (const auto& [model, want] : std::vector<std::pair<int, int>>{
           {1, 1}, {5, 5}, {999, 999}, {1000, -1}, {-99, -99}, {-100, -1}, {kFillInt, -1}}) {
    res.ftable_nl = model;
    EXPECT_EQ(row_values(res).aer_type, want) << model;
    EXPECT_EQ(fields(format_row(res))[0] == "***", want == -1) << model;
  }
}

}  // namespace
}  // namespace aod
