// RFC 4180 records: where a record ends, how it splits into fields, how a
// field is written back, and the misspelling suggestion of column names.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/csv.h"
#include "pipeline/record_end_reference.h"
#include "tools/splitmix64.h"

namespace {

using aod::csv::Record;

TEST(Csv, RecordEndsAtTheFirstLineFeedOutsideAQuotedField) {
  struct Case {
    std::string text;
    std::size_t end;
  } cases[] = {
      {"a,b\nc", 3},
      {"a,\"b\nc\"\nd", 7},             // a line feed inside quotes belongs to the field
      {"a,\"b\"\"\nc\"\nd", 9},         // a doubled quote does not close the field
      {"a,b\"c\nd", 5},                 // a quote inside an unquoted field is text
      {"a,  \"b\nc\"\n", 9},            // blanks before the opening quote
      {"a,\"b\nc", std::string::npos},  // unclosed: runs to the end
      {"a,b", std::string::npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aod::csv::record_end(c.text, 0), c.end) << c.text;
  }
  EXPECT_EQ(aod::csv::record_end("x\na,\"b\nc\"\n", 2), 9u);
}

// The same ends found by a scanner fed the text a few bytes at a time (an
// input read block after block), by record_end with a bound on quoted
// text, and at the end of the whole input, where an open quote is
// unclosed and its record ends at its line end.
TEST(Csv, RecordEndsFoundPieceByPieceAndAtTheEndOfTheInput) {
  constexpr std::size_t npos = std::string::npos;
  struct Case {
    std::string text;
    std::size_t max_quoted;
    std::size_t end;        // record_end
    std::size_t final_end;  // record_end_final
  } cases[] = {
      {"a,b\nc", npos, 3, 3},
      {"a,\"b\nc\"\nd", npos, 7, 7},
      {"a,\"b\"\"\nc\"\nd", npos, 9, 9},
      {"a,b\"c\nd", npos, 5, 5},
      {"a,  \"b\nc\"\n", npos, 9, 9},
      {"a,\"b\nc", npos, npos, 4},           // a stray quote: one bad row at the end
      {"a,\"b\nc,d\ne,f\n", npos, npos, 4},  // ... and the rows after it stay rows
      {"a,b", npos, npos, 3},                // the last record, without a line end
      {"a,\"bbbbbbbb\nc\"\n", 4, 11, 11},    // open beyond the bound: unclosed
      {"a,\"bb\nc\"\n", 8, 8, 8},            // closed within it
      {"", npos, npos, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(aod::csv::record_end(c.text, 0, c.max_quoted), c.end);
    EXPECT_EQ(aod::csv::record_end_final(c.text, 0, c.max_quoted), c.final_end);
    for (const std::size_t step : {1u, 2u, 3u}) {
      aod::csv::RecordScanner scanner(c.max_quoted);
      scanner.start(0);
      std::size_t found = npos;
      for (std::size_t n = 0;; n = std::min(n + step, c.text.size())) {
        found = scanner.find(std::string_view(c.text).substr(0, n));
        if (found != npos || n == c.text.size()) break;
      }
      EXPECT_EQ(found, c.end) << "step " << step;
    }
  }
}

// Cases where a scan that passes over many bytes at once could go wrong:
// line feeds and quotes at either side of a 16-byte boundary, quoted
// fields and blanks that span one, CR LF, NUL bytes and a last record
// without a line end.  Each is read whole, from every start within its
// first record, and a few bytes at a time, against the plain byte loop of
// pipeline/record_end_reference.h as well as the end written down.
TEST(Csv, RecordEndsWhereThePlainByteLoopFindsThem) {
  constexpr std::size_t npos = std::string::npos;
  // A text of its pieces in turn; xN is N bytes of x.
  const auto join = [](std::initializer_list<std::string_view> pieces) {
    std::string s;
    for (const std::string_view p : pieces) s += p;
    return s;
  };
  const std::string x14(14, 'x'), x15(15, 'x'), x16(16, 'x'), x20(20, 'x'), x30(30, 'x');
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_quoted;
    std::size_t end;
    std::size_t final_end;
  } cases[] = {
      {"line feed last of a block", join({x15, "\ny"}), npos, 15, 15},
      {"line feed first of a block", join({x16, "\ny"}), npos, 16, 16},
      {"line feed last of two blocks", join({x16, x15, "\n"}), npos, 31, 31},
      {"no line end, two whole blocks", join({x16, x16}), npos, npos, 32},
      {"no line end, a block and a byte", join({x16, "x"}), npos, npos, 17},
      {"no line end, under a block", "xxxxx", npos, npos, 5},
      {"quoted line feed, the field across blocks", join({"a,\"", x20, "\nbxxxxxxxxxx\"\n"}), npos,
       36, 36},
      {"blanks across a block before the quote", join({"a,", std::string(20, ' '), "\"x\ny\"\n"}),
       npos, 27, 27},
      {"blanks from the record's start", join({std::string(18, ' '), "\"a\nb\"\n"}), npos, 23, 23},
      {"a tab before the quote", "a,\t\"b\nc\"\n", npos, 8, 8},
      {"a quote after text and a blank is text", "a b \"c\nd", npos, 6, 6},
      {"a quote after a NUL byte is text", "\0\"x\ny"s, npos, 3, 3},
      {"NUL bytes around a quoted line feed", "a\0b\0,\"\0\n\"\n"s, npos, 9, 9},
      {"a doubled quote across a block", join({"\"", x14, "\"\"\n\"\n"}), npos, 19, 19},
      {"a quote first of a block", join({x15, ",\"\n\"", x20, "\n"}), npos, 39, 39},
      {"CR LF", "a,b\r\nc", npos, 4, 4},
      {"CR LF across a block", join({x15, "\r\n"}), npos, 16, 16},
      {"a carriage return alone ends nothing", "a\rb\nc", npos, 3, 3},
      {"a closing quote last of the text", "a,\"b\"", npos, npos, 5},
      {"an unclosed quote, rows after it", join({"a,\"", x30, "\n", x30, "\n"}), npos, npos, 33},
      {"unclosed by the bound across a block", join({"a,\"", x30, "\n\"\n"}), 16, 33, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view text(c.text);
    EXPECT_EQ(aod::csv::record_end(text, 0, c.max_quoted), c.end);
    EXPECT_EQ(aod::csv::record_end_final(text, 0, c.max_quoted), c.final_end);
    for (std::size_t pos = 0; pos < std::min(c.final_end, text.size()); ++pos) {
      SCOPED_TRACE(pos);
      EXPECT_EQ(aod::csv::record_end(text, pos, c.max_quoted),
                aod::csv::reference::record_end(text, pos, c.max_quoted).end);
      EXPECT_EQ(aod::csv::record_end_final(text, pos, c.max_quoted),
                aod::csv::reference::record_end_final(text, pos, c.max_quoted));
    }
    for (const std::size_t step : {1u, 7u, 16u}) {
      aod::csv::RecordScanner scanner(c.max_quoted);
      scanner.start(0);
      for (std::size_t n = 0;; n = std::min(n + step, text.size())) {
        const std::size_t found = scanner.find(text.substr(0, n));
        ASSERT_EQ(found, aod::csv::reference::record_end(text.substr(0, n), 0, c.max_quoted).end)
            << "step " << step << ", " << n << " bytes";
        if (found != npos) break;
        if (n == text.size()) {
          EXPECT_EQ(scanner.end_at_input_end(text), c.final_end == text.size() ? npos : c.final_end)
              << "step " << step;
          break;
        }
      }
    }
  }
}

// Random texts of the bytes that matter (and others), from random starts,
// with and without a bound on quoted text, whole and piece by piece.
TEST(Csv, RecordEndsOfRandomTextsAreThoseOfThePlainByteLoop) {
  constexpr std::size_t npos = std::string::npos;
  constexpr char kBytes[] = {',', '"', '\n', ' ', '\t', '\r', '\0', 'a', '"', ','};
  constexpr std::size_t kBounds[] = {npos, 1, 5, 24};
  aod::SplitMix64 random(7);
  for (int t = 0; t < 20000; ++t) {
    std::string text(static_cast<std::size_t>(random.below(t % 8 == 0 ? 150 : 50)), ' ');
    for (char& b : text) b = kBytes[random.below(sizeof kBytes)];
    const auto pos = static_cast<std::size_t>(random.below(static_cast<int>(text.size()) + 1));
    const std::size_t max_quoted = kBounds[random.below(4)];
    SCOPED_TRACE(::testing::PrintToString(text) + " from " + std::to_string(pos));
    ASSERT_EQ(aod::csv::record_end(text, pos, max_quoted),
              aod::csv::reference::record_end(text, pos, max_quoted).end);
    ASSERT_EQ(aod::csv::record_end_final(text, pos, max_quoted),
              aod::csv::reference::record_end_final(text, pos, max_quoted));
    const auto step = static_cast<std::size_t>(1 + random.below(20));
    aod::csv::RecordScanner scanner(max_quoted);
    scanner.start(pos);
    for (std::size_t n = pos;; n = std::min(n + step, text.size())) {
      const std::string_view seen = std::string_view(text).substr(0, n);
      const std::size_t found = scanner.find(seen);
      ASSERT_EQ(found, aod::csv::reference::record_end(seen, pos, max_quoted).end) << n;
      if (found != npos) break;
      if (n == text.size()) {
        const std::size_t last = aod::csv::record_end_final(text, pos, max_quoted);
        ASSERT_EQ(scanner.end_at_input_end(text), last == text.size() ? npos : last);
        break;
      }
    }
  }
}

TEST(Csv, FieldsQuotedAndNot) {
  struct Case {
    std::string record;
    std::vector<std::string> fields;
    std::vector<bool> quoted;
  } cases[] = {
      {"a,b,,c", {"a", "b", "", "c"}, {false, false, false, false}},
      {"\"a,b\",\"say \"\"hi\"\"\",x", {"a,b", "say \"hi\"", "x"}, {true, true, false}},
      {" \"line\nfeed\" , 2", {"line\nfeed", " 2"}, {true, false}},
      {"\"\",", {"", ""}, {true, false}},
      {"ab\"c", {"ab\"c"}, {false}},
  };
  Record r;
  for (const Case& c : cases) {
    ASSERT_TRUE(r.split(c.record)) << c.record << ": " << r.error();
    ASSERT_EQ(r.size(), c.fields.size()) << c.record;
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_EQ(r[i], c.fields[i]) << c.record;
      EXPECT_EQ(r.quoted(i), c.quoted[i]) << c.record;
    }
  }
}

TEST(Csv, BadRecordsSayWhy) {
  struct Case {
    std::string record;
    std::string error;
  } cases[] = {
      {"a,\"b", "field 2 has no closing quote"},
      {"\"a\"b,c", "field 1 has text after its closing quote"},
      {std::string("a,b\0c", 5), "a NUL byte in the row"},
  };
  Record r;
  for (const Case& c : cases) {
    EXPECT_FALSE(r.split(c.record)) << c.record;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Csv, FieldsAreQuotedOnOutputOnlyWhenNeeded) {
  struct Case {
    const char* field;
    const char* written;
  } cases[] = {
      {"plain id", "plain id"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"cr\rlf", "\"cr\rlf\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    aod::csv::append_field(out, c.field);
    EXPECT_EQ(out, c.written);
    // What is written reads back as the field.
    Record r;
    ASSERT_TRUE(r.split(out));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], c.field);
  }
}

TEST(Csv, NearestNameIsAMisspellingOrNothing) {
  const std::vector<std::string> unknown{"time", "solar_zenit", "Latitude", "scan_line"};
  EXPECT_EQ(aod::csv::nearest_name("solar_zenith", unknown), "solar_zenit");
  EXPECT_EQ(aod::csv::nearest_name("latitude", unknown), "Latitude");
  EXPECT_EQ(aod::csv::nearest_name("longitude", unknown), "");
  EXPECT_EQ(aod::csv::nearest_name("month", {}), "");
  const std::vector<std::string> swapped{"mnoth"};
  EXPECT_EQ(aod::csv::nearest_name("month", swapped), "mnoth");
}

}  // namespace
