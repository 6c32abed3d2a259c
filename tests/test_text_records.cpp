#include "driver/text/text_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace aod::text {
namespace {

struct FixedCase {
  const char* line;
  int col, width, decimals;
  float expected;
};

TEST(FixedColumnInput, ReadsFieldsUnderEveryRule) {
  const FixedCase cases[] = {
      {"   0.125", 1, 8, 3, 0.125f},    // point given
      {"     125", 1, 8, 3, 0.125f},    // implied decimals
      {"  1.25E-1", 1, 9, 3, 0.125f},   // E exponent
      {"  1.25e-1", 1, 9, 3, 0.125f},   // lower-case exponent
      {"  1.25D-1", 1, 9, 3, 0.125f},   // D exponent
      {"  1.25d-1", 1, 9, 3, 0.125f},   // lower-case D exponent
      {" 0.125-01", 1, 9, 4, 0.0125f},  // signed exponent without letter
      {" 0.125+01", 1, 9, 4, 1.25f},
      {"   125E2", 1, 8, 3, 12.5f},  // implied decimals with exponent
      {" 1 2 . 5", 1, 8, 3, 12.5f},  // blanks inside are ignored
      {"        ", 1, 8, 3, 0.0f},   // blank field
      {"", 1, 8, 3, 0.0f},           // field beyond a short line
      {"  -0.5", 1, 6, 1, -0.5f},
      {"    +7", 1, 6, 2, 0.07f},
      {"0.12345E-010.54321E+00", 12, 11, 5, 0.54321f},  // second of adjacent fields
      {"THET:  12.000", 6, 8, 3, 12.0f},                // label in ignored columns
      {"  12.000", 1, 8, 3, 12.0f},
      {"   1e50", 1, 7, 0, std::numeric_limits<float>::infinity()},  // overflow
      {"  -1e50", 1, 7, 0, -std::numeric_limits<float>::infinity()},
      {"  1e-60", 1, 7, 0, 0.0f},  // underflow
      {"0.1", 1, 3, 0, 0.1f},      // correctly rounded
  };
  LineReader ctx("table", "");
  for (const FixedCase& c : cases) {
    EXPECT_EQ(read_fixed_real(ctx, c.line, c.col, c.width, c.decimals), c.expected)
        << "line \"" << c.line << "\" col " << c.col;
  }
}

// Fields that fill their columns as d.dddddE+dd take a shortcut; they must
// read to the same bits as the general reader gives the same text, over
// the mantissas, exponents (in and out of the exact range), letters and
// widths the shortcut accepts.
TEST(FixedColumnInput, FilledScientificFieldsReadAsTheGeneralReader) {
  LineReader ctx("table", "");
  char field[32];
  int compared = 0;
  for (const int width : {8, 11, 12}) {
    const int frac = width - 6;
    int limit = 1;
    for (int k = 0; k <= frac; ++k) limit *= 10;
    for (const char letter : {'E', 'e', 'D', 'd'}) {
      for (int exponent = -19; exponent <= 19; exponent += letter == 'E' ? 1 : 6) {
        for (int m = 0; m < limit; m += 1 + limit / 2000) {
          std::snprintf(field, sizeof field, "%d.%0*d%c%c%02d", m / (limit / 10), frac,
                        m % (limit / 10), letter, exponent < 0 ? '-' : '+', std::abs(exponent));
          float general = 0.0f;
          ASSERT_TRUE(parse_real(field, 0, general)) << field;
          const float fast = read_fixed_real(ctx, field, 1, width, 3);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(fast), std::bit_cast<std::uint32_t>(general))
              << field;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 100000);
}

// A row of adjacent fields read in one call gives, field by field, the
// bits and the errors of read_fixed_real: for the rows of filled e11.5
// fields that read_fixed_reals reads eight bytes at a time, over the
// mantissas, exponents and letters, and with each byte of a field replaced
// by each of the characters that make it another number or none.
TEST(FixedColumnInput, RowOfFieldsReadsAsEachField) {
  LineReader ctx("table", "");
  constexpr int kFields = 16;
  constexpr int kWidth = 11;
  const auto expect_same = [&](const std::string& line, int col) {
    std::vector<float> row(kFields);
    std::string row_error;
    try {
      read_fixed_reals(ctx, line, col, kWidth, 5, kFields, row.data());
    } catch (const InputError& e) {
      row_error = e.what();
    }
    for (int k = 0; k < kFields; ++k) {
      try {
        const float one = read_fixed_real(ctx, line, col + kWidth * k, kWidth, 5);
        if (row_error.empty()) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(row[static_cast<std::size_t>(k)]),
                    std::bit_cast<std::uint32_t>(one))
              << "field " << k << " of \"" << line << "\"";
        }
      } catch (const InputError& e) {
        ASSERT_EQ(row_error, e.what()) << "\"" << line << "\"";
        return;
      }
    }
    ASSERT_EQ(row_error, "") << "\"" << line << "\"";
  };
  char field[32];
  int compared = 0;
  for (const char letter : {'E', 'e', 'D', 'd'}) {
    for (int exponent = -19; exponent <= 19; exponent += letter == 'E' ? 1 : 6) {
      std::string line;
      for (int m = 0; m < 1000000; m += 1 + 1000000 / 4000) {
        std::snprintf(field, sizeof field, "%d.%05d%c%c%02d", m / 100000, m % 100000, letter,
                      exponent < 0 ? '-' : '+', std::abs(exponent));
        line += field;
        if (line.size() == kFields * kWidth) {
          expect_same(line, 1);
          expect_same(" T=" + line, 4);  // after a label, as a transmission row
          line.clear();
          compared += kFields;
        }
      }
    }
  }
  const std::string filled = "0.12345E-01";
  const std::string others = std::string(" +-.09:/eEdDxN", 14) + std::string("\0\377\t", 3);
  for (std::size_t pos = 0; pos < filled.size(); ++pos) {
    for (const char c : others) {
      std::string f = filled;
      f[pos] = c;
      std::string line;
      for (int k = 0; k < kFields; ++k) line += k == 7 ? f : filled;
      expect_same(line, 1);
      ++compared;
    }
  }
  // A row that runs past the end of its line: the missing columns blank.
  expect_same(std::string(kFields * kWidth - 5, '1').replace(0, kWidth, filled), 1);
  EXPECT_GT(compared, 40000);
}

// Free-format reals in every written form read to the nearest float, as
// the C library's correctly rounded strtof reads them: long mantissas
// (beyond the exact shortcut), both signs, points anywhere, E and D
// exponents and exponents without a letter, values near the ends of the
// float range.
TEST(FreeFormatInput, RealsInEveryFormReadToTheNearestFloat) {
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 32);
  };
  const char* const formats[] = {"%.9g", "%.12e", "%.17g", "%.6f", "%+.9e", "%.3g"};
  char text[96];
  int compared = 0;
  for (int k = 0; k < 20000; ++k) {
    // Finite floats of every exponent, and values of the retrieval's range.
    float v = std::bit_cast<float>(next());
    if (!std::isfinite(v)) continue;
    if (k % 2 == 0) v = std::ldexp(static_cast<float>(next() >> 8), -24) * 200.0f - 100.0f;
    for (const char* f : formats) {
      std::snprintf(text, sizeof text, f, static_cast<double>(v));
      std::string forms[3] = {text, text, text};
      const std::size_t e = forms[0].find_first_of("eE");
      if (e != std::string::npos) {
        forms[1][e] = k % 4 < 2 ? 'D' : 'd';  // the D exponent
        if (forms[2][e + 1] == '+' || forms[2][e + 1] == '-') forms[2].erase(e, 1);  // no letter
      }
      const float want = std::strtof(text, nullptr);
      for (const std::string& form : forms) {
        float got = 0.0f;
        ASSERT_TRUE(parse_real(form, 0, got)) << form;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << form;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100000);
}

// Decimal values on or next to the points halfway between two adjacent
// floats, where a reader that rounds twice (first to double, then to
// float) goes wrong: exact halves read by ties to even, and values a
// double's rounding would put onto a halfway point read to the side they
// lie on.
TEST(FreeFormatInput, RealsAtHalfwayPointsReadToTheNearestFloat) {
  const struct {
    const char* text;
    float expected;
  } cases[] = {
      {"16777217", 16777216.0f},  // halfway: to the even neighbour
      {"16777219", 16777220.0f},
      {"1.6777217E+07", 16777216.0f},
      {"16777217.000001", 16777218.0f},
      {"16777216.999999", 16777216.0f},
      {"-33554434", -33554432.0f},
      {"1.109825859657576e-06", std::strtof("1.109825859657576e-06", nullptr)},
  };
  for (const auto& c : cases) {
    float got = 0.0f;
    ASSERT_TRUE(parse_real(c.text, 0, got)) << c.text;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.expected))
        << c.text;
  }
  // The halfway points of random floats and the doubles next to them, with
  // 15 to 17 significant digits: about one in a hundred lands a double
  // exactly on the halfway point.
  std::uint64_t state = 777;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 32);
  };
  char text[64];
  for (int k = 0; k < 20000; ++k) {
    const float v = std::bit_cast<float>(next() & 0x7effffffU);  // finite, below the largest
    const float up = std::nextafter(v, std::numeric_limits<float>::infinity());
    double half = (static_cast<double>(v) + static_cast<double>(up)) / 2.0;
    for (int s = 0; s < k % 3; ++s) half = std::nextafter(half, k % 2 == 0 ? 0.0 : 1e300);
    std::snprintf(text, sizeof text, "%.*g", 15 + k % 3, half);
    float got = 0.0f;
    ASSERT_TRUE(parse_real(text, 0, got)) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got),
              std::bit_cast<std::uint32_t>(std::strtof(text, nullptr)))
        << text;
  }
}

TEST(FixedColumnInput, NotANumberIsRead) {
  LineReader ctx("table", "");
  EXPECT_TRUE(std::isnan(read_fixed_real(ctx, "      NaN", 1, 9, 4)));
  EXPECT_EQ(read_fixed_real(ctx, " -Infinity", 1, 10, 4), -std::numeric_limits<float>::infinity());
}

TEST(FixedColumnInput, UnreadableFieldNamesFileLineAndColumns) {
  LineReader in("lookup_land_w0466.v4", "first\n   0.1x5\n");
  in.skip();
  const std::string_view line = in.read_line();
  // Q is no exponent letter, in either case; only E and D are.
  for (const char* bad : {"   0.1x5", "    1.E", "  1.0E+", "      -.", "  1.2.3", " 1.2Q-01",
                          " 1.2q-01", "   1.2Q1"}) {
    try {
      (void)read_fixed_real(in, bad, 1, 8, 3);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const InputError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("lookup_land_w0466.v4, line 2"), std::string::npos) << msg;
      EXPECT_NE(msg.find("columns 1-8"), std::string::npos) << msg;
    }
  }
  (void)line;
}

TEST(FixedColumnInput, IntegerFields) {
  LineReader ctx("map", "");
  EXPECT_EQ(read_fixed_int(ctx, "7", 1, 1), 7);
  EXPECT_EQ(read_fixed_int(ctx, "7", 3, 1), 0);  // beyond the end of the line
  EXPECT_EQ(read_fixed_int(ctx, "1,2", 3, 1), 2);
  EXPECT_EQ(read_fixed_int(ctx, " -12", 1, 4), -12);
  EXPECT_THROW((void)read_fixed_int(ctx, "x", 1, 1), InputError);
  EXPECT_THROW((void)read_fixed_int(ctx, "1.5", 1, 3), InputError);
}

TEST(LineReader, SkipsAnyLineAndReportsEarlyEnd) {
  LineReader in("f", "a\n\r\n\nlast");
  EXPECT_EQ(in.read_line(), "a");
  EXPECT_EQ(in.read_line(), "");  // carriage return is not part of the line
  in.skip();                      // empty line
  EXPECT_EQ(in.read_line(), "last");
  EXPECT_EQ(in.line_number(), 4);
  try {
    in.skip();
    FAIL();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("f: ends early"), std::string::npos);
  }
}

TEST(LineReader, MissingFileAndDirectoryAreErrors) {
  EXPECT_THROW(LineReader::open("/nonexistent/land_input.dat"), InputError);
  EXPECT_THROW(LineReader::open("."), InputError);
  EXPECT_THROW(LineReader::stream("/nonexistent/land_input.dat"), InputError);
  EXPECT_THROW(LineReader::stream("."), InputError);
}

// Every line of a reader, with its number and whether it ended the file
// without a line end, then whether the reader then reports its end.
std::vector<std::string> all_lines(LineReader& in) {
  std::vector<std::string> out;
  std::string_view line;
  while (in.next(line)) {
    out.push_back(std::to_string(in.line_number()) + (in.at_unterminated_end() ? "| " : ": ") +
                  std::string(line));
  }
  out.push_back(in.next(line) ? "read past the end" : "end");
  return out;
}

// A file read through its window gives the lines of the same file read
// whole, wherever its line ends fall against the window's edges.
TEST(LineReader, StreamedFileGivesTheLinesOfTheWholeFile) {
  constexpr std::size_t w = LineReader::kStreamWindow;
  const auto lines_of_length = [](std::size_t total, std::size_t length) {
    std::string s;
    for (std::size_t k = 0; s.size() < total; ++k) {
      std::string line(length, static_cast<char>('a' + k % 26));
      s += line.substr(0, std::min(length, total - s.size() - 1)) + "\n";
    }
    return s;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"one line without its end", "last"},
      {"a line end as the window's last byte", std::string(w - 1, 'x') + "\nnext\n"},
      {"a line end as the next window's first byte", std::string(w, 'x') + "\nnext\n"},
      {"a carriage return and its line end split by the edge",
       std::string(w - 1, 'x') + "\r\nnext\r\n"},
      {"a file exactly one window long", lines_of_length(w, 99)},
      {"a file one byte longer than a window", lines_of_length(w + 1, 99)},
      {"short lines across several windows", lines_of_length(5 * w + 17, 176)},
      {"a line of three windows and a half", "head\n" + std::string(3 * w + w / 2, 'y') + "\ntail"},
      {"an unterminated last line across the edge",
       std::string(w - 3, 'x') + "\n" + std::string(10, 'z')},
      {"binary bytes and empty lines", std::string("\0\377\n\n\r\n", 6) + std::string(w, '\n')},
  };
  const e2e::TempDir dir("land_aod_stream");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / "file.txt").string();
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(c.text.data(), 1, c.text.size(), f), c.text.size());
      ASSERT_EQ(std::fclose(f), 0);
    }
    LineReader whole = LineReader::open(path);
    LineReader streamed = LineReader::stream(path);
    const std::vector<std::string> expected = all_lines(whole);
    EXPECT_EQ(all_lines(streamed), expected);
    EXPECT_NO_THROW(streamed.read_to_end());
  }
}

// A file far larger than any layout is read as the same lines through the
// room of a whole read.
TEST(LineReader, StreamedFileFarLargerThanItsLayout) {
  const e2e::TempDir dir("land_aod_stream");
  const std::string path = (dir.path() / "file.txt").string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_GE(std::fputs("head\r\nnext\n", f), 0);
  ASSERT_EQ(std::fclose(f), 0);
  // The rest a hole: one long line of zero bytes, without a line end.
  std::filesystem::resize_file(path, LineReader::kWholeRoomAbove + 3);
  LineReader whole = LineReader::open(path);
  LineReader streamed = LineReader::stream(path);
  EXPECT_EQ(all_lines(streamed), all_lines(whole));
}

// Reading a streamed file to its end leaves no line to read, whether its
// lines were read or not.
TEST(LineReader, ReadToEndConsumesTheRest) {
  const e2e::TempDir dir("land_aod_stream");
  const std::string path = (dir.path() / "file.txt").string();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string text(3 * LineReader::kStreamWindow, '\n');
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(std::fclose(f), 0);
  LineReader in = LineReader::stream(path);
  std::string_view line;
  ASSERT_TRUE(in.next(line));
  in.read_to_end();
  EXPECT_FALSE(in.next(line));
}

TEST(FreeFormatInput, SeparatorsContinuationAndExtraValues) {
  LineReader in("in", "0.1, 0.2 0.3\n1,2\n3 4\n5 6 7 8\n9\n");
  float a = 0, b = 0, c = 0;
  read_free(in, {a, b, c});
  EXPECT_EQ(a, 0.1f);
  EXPECT_EQ(b, 0.2f);
  EXPECT_EQ(c, 0.3f);
  read_free(in, {a, b, c});  // two on the line, one on the next
  EXPECT_EQ(a, 1.0f);
  EXPECT_EQ(b, 2.0f);
  EXPECT_EQ(c, 3.0f);
  int i = 0;
  read_free(in, {i});  // the rest of "5 6 7 8" is ignored; "4" was left unread
  EXPECT_EQ(i, 5);
  read_free(in, {i});
  EXPECT_EQ(i, 9);
}

TEST(FreeFormatInput, RealForms) {
  LineReader in("in", "1.5D2 -2e-1 7 .5 +3. NaN 2.5d-1 4E+1\n");
  float a, b, c, d, e, f, g, h;
  read_free(in, {a, b, c, d, e, f, g, h});
  EXPECT_EQ(a, 150.0f);
  EXPECT_EQ(b, -0.2f);
  EXPECT_EQ(c, 7.0f);
  EXPECT_EQ(d, 0.5f);
  EXPECT_EQ(e, 3.0f);
  EXPECT_TRUE(std::isnan(f));
  EXPECT_EQ(g, 0.25f);
  EXPECT_EQ(h, 40.0f);
}

TEST(FreeFormatInput, TextTargets) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"MODIS\n", "MODIS     "},
      {"'MODIS' trailing\n", "MODIS     "},
      {"\"VIIRS\"\n", "VIIRS     "},
      {"ABCDEFGHIJKLMN\n", "ABCDEFGHIJ"},  // longer words keep their first 10
      {"  modis,x\n", "modis     "},
      {"'it''s'\n", "it's      "},
  };
  for (const Case& c : cases) {
    LineReader in("in", c.line);
    std::string flag;
    read_free(in, {FreeTarget(flag, 10)});
    EXPECT_EQ(flag, c.expected) << c.line;
  }
}

TEST(FreeFormatInput, Errors) {
  const char* bad[] = {
      "0.1 abc 0.3\n",  // not a number
      "0.1,,0.3\n",     // empty value
      "0.1 0.2\n",      // ends early
      "0.1 0.2 0x3\n",
      "0.1 0.70Q-1 0.3\n",  // Q is no exponent letter
      "0.1 0.2 0.3q1\n",
  };
  for (const char* text : bad) {
    LineReader in("./land_input.dat", text);
    float a, b, c;
    EXPECT_THROW(read_free(in, {a, b, c}), InputError) << text;
  }
  LineReader in("in", "7.0\n");
  int month = 0;
  EXPECT_THROW(read_free(in, {month}), InputError);
}

// A record that runs short goes on to the next lines; what then fails is
// reported at the record's first line, naming the record and the missing
// value, and the line where the reading found something else.  A failure on
// the record's own line names that line alone.
TEST(FreeFormatInput, ShortRecordMessagesNameTheRecord) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"lon lat height_km\n-60.3 -10.2\nmonth\n8\n",
       "in, line 2: the record of longitude, latitude, height runs short: height (3 of 3) is "
       "missing; it was sought on line 3: cannot read \"month\" as a real"},
      {"lon lat height_km\n-60.3\n\n-10.2,,0.2\n",
       "in, line 2: the record of longitude, latitude, height runs short: height (3 of 3) is "
       "missing; it was sought on line 4: empty value between separators"},
      {"lon lat height_km\n-60.3 -10.2\n",
       "in, line 2: the record of longitude, latitude, height runs short: height (3 of 3) is "
       "missing; the file ends after line 2"},
      {"lon lat height_km\n-60.3 x 0.2\n", "in, line 2: cannot read \"x\" as a real"},
      {"lon lat height_km\n", "in: ends early, after line 1"},
  };
  for (const Case& c : cases) {
    LineReader in("in", c.text);
    in.skip();
    float lon = 0, lat = 0, height = 0;
    try {
      read_free(in, {lon, lat, height}, {"longitude", "latitude", "height"});
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(FreeFormatOutput, Reals) {
  struct Case {
    float v;
    const char* expected;
  } cases[] = {
      {1.0f, "  1.00000000    "},
      {0.25f, " 0.250000000    "},
      {0.0f, "  0.00000000    "},
      {-0.25f, "-0.250000000    "},
      {0.1f, " 0.100000001    "},
      {0.0999999f, "  9.99998972E-02"},
      {0.01f, "  9.99999978E-03"},
      {123456789.0f, "  123456792.    "},
      {1.0e9f, "  1.00000000E+09"},
      {999999999.0f, "  1.00000000E+09"},  // rounds to 10^9: exponent form
      {-12.5f, " -12.5000000    "},
      {3.0e-40f, "  2.99999784E-40"},  // nearest subnormal
      {std::numeric_limits<float>::quiet_NaN(), "             NaN"},
      {std::numeric_limits<float>::infinity(), "        Infinity"},
      {-std::numeric_limits<float>::infinity(), "       -Infinity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(free_real(c.v), c.expected) << c.v;
    EXPECT_EQ(free_real(c.v).size(), 16u);
  }
}

TEST(FreeFormatOutput, Lines) {
  EXPECT_EQ(FreeLine().text("IPROCE ").integer(1).str(), " IPROCE" + std::string(12, ' ') + "1");
  EXPECT_EQ(FreeLine().text("Sat_flag").text("MODIS").str(), " Sat_flagMODIS");
  EXPECT_EQ(FreeLine().text("MMM ").text("JJA").str(), " MMM JJA");
  // A text item's own leading blank stays after the line's blank.
  EXPECT_EQ(FreeLine().text(" Reading MODIS").str(), "  Reading MODIS");
  EXPECT_EQ(FreeLine().text("Urban_per").real(0.0f).str(), " Urban_per   0.00000000    ");
  EXPECT_EQ(FreeLine().text("AOD ").real(1.0f).real(0.5f).str(),
            " AOD    1.00000000      0.500000000    ");
  EXPECT_EQ(free_int(-42), "        -42");
}

TEST(FixedWidthOutput, IntegersAndReals) {
  EXPECT_EQ(fixed_int(3, 3), "  3");
  EXPECT_EQ(fixed_int(-99, 3), "-99");
  EXPECT_EQ(fixed_int(999, 3), "999");
  EXPECT_EQ(fixed_int(1000, 3), "***");
  EXPECT_EQ(fixed_int(-100, 3), "***");
  EXPECT_EQ(fixed_int(-9999, 3), "***");

  struct Case {
    float v;
    const char* expected;
  } cases[] = {
      {0.25f, " 0.2500"},
      {-0.25f, "-0.2500"},
      {-0.00001f, "-0.0000"},  // negative that rounds to zero keeps its sign
      {0.0f, " 0.0000"},
      {0.12345f, " 0.1235"},  // 0.12345 is stored above the half-way point
      {0.03125f, " 0.0312"},  // exact tie: to even, as the exact value rounds
      {99.99994f, "99.9999"},
      {99.99996f, "*******"},  // rounds to 100.0000
      {-9.99994f, "-9.9999"},
      {-9.99996f, "*******"},  // rounds to -10.0000
      {-9999.0f, "*******"},
      {2.1426f, " 2.1426"},
      {std::numeric_limits<float>::quiet_NaN(), "    NaN"},
      {std::numeric_limits<float>::infinity(), "    Inf"},
      {-std::numeric_limits<float>::infinity(), "   -Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed_real(c.v, 7, 4), c.expected) << c.v;
  EXPECT_EQ(fixed_real(-0.25f, 6, 4), "-.2500");  // the leading 0 gives way
}

}  // namespace
}  // namespace aod::text
