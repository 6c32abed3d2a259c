// Inputs the fuzz targets (fuzz/) found mishandled, kept as regressions.
// Each case gives the text, what the reader must make of it, and the
// target that found it.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "driver/text/text_records.h"

namespace {

using aod::text::InputError;
using aod::text::LineReader;

struct IntCase {
  const char* name;
  const char* text;
  std::optional<int> value;  // nullopt: not an integer
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

// fuzz_fixed_field: a '+' followed by a '-' was read as a negative number.
const IntCase kIntCases[] = {
    {"PlusMinus", "+-252", std::nullopt},
    {"MinusPlus", "-+252", std::nullopt},
    {"PlusPlus", "++252", std::nullopt},
    {"MinusMinus", "--252", std::nullopt},
    {"PlusAlone", "+", std::nullopt},
    {"MinusAlone", "-", std::nullopt},
    {"Plus", "+252", 252},
    {"Minus", "-252", -252},
    {"Unsigned", "252", 252},
};

class IntRegression : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntRegression, ParseIntTakesOneOptionalSign) {
  const IntCase& c = GetParam();
  int v = 12345;
  const bool ok = aod::text::parse_int(c.text, v);
  EXPECT_EQ(ok, c.value.has_value());
  EXPECT_EQ(v, c.value.value_or(12345)) << "a refused text leaves the target alone";
}

TEST_P(IntRegression, FixedColumnFieldReadsTheSame) {
  const IntCase& c = GetParam();
  const std::string line = std::string("  ") + c.text + "  ";
  const LineReader in("fields.txt", "");
  const int width = static_cast<int>(line.size());
  if (c.value) {
    EXPECT_EQ(aod::text::read_fixed_int(in, line, 1, width), *c.value);
  } else {
    EXPECT_THROW(aod::text::read_fixed_int(in, line, 1, width), InputError);
  }
}

TEST_P(IntRegression, FreeFormatMonthReadsTheSame) {
  const IntCase& c = GetParam();
  LineReader in("land_input.dat", std::string(c.text) + "\n");
  int month = 0;
  if (c.value) {
    aod::text::read_free(in, {month});
    EXPECT_EQ(month, *c.value);
  } else {
    EXPECT_THROW(aod::text::read_free(in, {month}), InputError);
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, IntRegression, ::testing::ValuesIn(kIntCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
