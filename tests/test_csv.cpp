// RFC 4180 records: where a record ends, how it splits into fields, how a
// field is written back, and the misspelling suggestion of column names.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/csv.h"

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
