#include "driver/text/float_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace aod::text {
namespace {

std::string general9(float v) {
  char buf[kFloatFormatRoom];
  return {buf, format_general9(buf, v)};
}

std::string fixed(float v, int decimals) {
  char buf[kFloatFormatRoom];
  return {buf, format_fixed(buf, v, decimals)};
}

std::string reference(float v, std::chars_format fmt, int precision) {
  char buf[128];
  return {buf, std::to_chars(buf, buf + sizeof buf, v, fmt, precision).ptr};
}

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Hard cases: exact ties broken to even, the switches between fixed and
// scientific notation, the ends of the range, subnormals and signed zeros.
// Each is checked against its written form and against to_chars.
TEST(FloatFormat, GeneralNineDigitsOfHardCases) {
  const float max = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {0.1f, "0.100000001"},
      {-9999.0f, "-9999"},
      {0.0001f, "9.99999975e-05"},  // 1e-4 in binary is below it: exponent -5, scientific
      {std::ldexp(1.0f, -13), "0.000122070312"},  // exponent -4, still fixed; a tie, to even
      {1e-5f, "9.99999975e-06"},
      {std::ldexp(1.0f, -14), "6.10351562e-05"},         // tie at the tenth digit: to even
      {3.0f * std::ldexp(1.0f, -14), "0.000183105469"},  // ...75: up
      {123456792.0f, "123456792"},
      {999999936.0f, "999999936"},
      {1e9f, "1e+09"},
      {16777216.0f, "16777216"},
      {4294967296.0f, "4.2949673e+09"},
      {max, "3.40282347e+38"},
      {-max, "-3.40282347e+38"},
      {std::numeric_limits<float>::min(), "1.17549435e-38"},
      {std::numeric_limits<float>::denorm_min(), "1.40129846e-45"},
      {from_bits(0x007fffff), "1.17549421e-38"},  // largest subnormal
      {1e-21f, "9.99999968e-22"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(general9(c.v), c.text) << "bits " << std::bit_cast<std::uint32_t>(c.v);
    EXPECT_EQ(general9(c.v), reference(c.v, std::chars_format::general, 9));
  }
  EXPECT_EQ(general9(std::numeric_limits<float>::quiet_NaN()),
            reference(std::numeric_limits<float>::quiet_NaN(), std::chars_format::general, 9));
}

TEST(FloatFormat, FixedDecimalsOfHardCases) {
  const float max = std::numeric_limits<float>::max();
  const struct {
    float v;
    int decimals;
    const char* text;
  } cases[] = {
      {0.03125f, 4, "0.0312"},  // tie: to even
      {0.09375f, 4, "0.0938"},  // tie: to even, up
      {0.15625f, 4, "0.1562"},
      {1.03125f, 4, "1.0312"},
      {0.00005f, 4, "0.0000"},  // just below the tie in binary
      {-0.00004f, 4, "-0.0000"},
      {-0.0f, 4, "-0.0000"},
      {0.0f, 0, "0"},
      {2.5f, 0, "2"},
      {3.5f, 0, "4"},
      {0.99995f, 4, "0.9999"},  // below the tie in binary
      {0.99996f, 4, "1.0000"},  // carries into the integer part
      {-9999.0f, 4, "-9999.0000"},
      {16777216.0f, 4, "16777216.0000"},
      {1e10f, 2, "10000000000.00"},
      {max, 4, "340282346638528859811704183484516925440.0000"},
      {std::numeric_limits<float>::denorm_min(), 9, "0.000000000"},
      {0.123456789f, 9, "0.123456791"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.v, c.decimals), c.text) << "bits " << std::bit_cast<std::uint32_t>(c.v);
    EXPECT_EQ(fixed(c.v, c.decimals), reference(c.v, std::chars_format::fixed, c.decimals));
  }
}

// A sweep over every 40009th bit pattern, both formats; the tool
// check_float_format covers all of them.
TEST(FloatFormat, SampledBitPatternsMatchToChars) {
  int bad = 0;
  for (std::uint64_t i = 0; i < (std::uint64_t{1} << 32) && bad < 5; i += 40009) {
    const float v = from_bits(static_cast<std::uint32_t>(i));
    if (general9(v) != reference(v, std::chars_format::general, 9)) {
      ADD_FAILURE() << "general, bits " << i << ": " << general9(v);
      ++bad;
    }
    if (fixed(v, 4) != reference(v, std::chars_format::fixed, 4)) {
      ADD_FAILURE() << "fixed, bits " << i << ": " << fixed(v, 4);
      ++bad;
    }
  }
}

}  // namespace
}  // namespace aod::text
