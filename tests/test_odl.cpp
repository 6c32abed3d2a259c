// The ODL metadata of the MODIS files (sensors/odl.h): blocks in the
// layouts the products write (padded '=' columns, tabs, no spaces at all,
// CRLF, NUL padding, multi-line strings and lists, nested objects) read to
// the same values, and damaged blocks refused with the line at fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensors/odl.h"

namespace {

namespace odl = aod::sensors::odl;

// The inventory's way of giving a datum, padded as the products pad it.
const std::string kPadded =
    "\n"
    "GROUP                  = INVENTORYMETADATA\n"
    "  GROUPTYPE            = MASTERGROUP\n"
    "\n"
    "  GROUP                  = RANGEDATETIME\n"
    "\n"
    "    OBJECT                 = RANGEBEGINNINGDATE\n"
    "      NUM_VAL              = 1\n"
    "      VALUE                = \"2023-09-15\"\n"
    "    END_OBJECT             = RANGEBEGINNINGDATE\n"
    "\n"
    "    OBJECT                 = RANGEBEGINNINGTIME\n"
    "      NUM_VAL              = 1\n"
    "      VALUE                = \"08:30:00.000000\"\n"
    "    END_OBJECT             = RANGEBEGINNINGTIME\n"
    "\n"
    "  END_GROUP              = RANGEDATETIME\n"
    "\n"
    "  GROUP                  = ASSOCIATEDPLATFORMINSTRUMENTSENSOR\n"
    "\n"
    "    OBJECT                 = ASSOCIATEDPLATFORMINSTRUMENTSENSORCONTAINER\n"
    "      CLASS                = \"1\"\n"
    "\n"
    "      OBJECT                 = ASSOCIATEDPLATFORMSHORTNAME\n"
    "        CLASS                = \"1\"\n"
    "        NUM_VAL              = 1\n"
    "        VALUE                = \"Terra\"\n"
    "      END_OBJECT             = ASSOCIATEDPLATFORMSHORTNAME\n"
    "\n"
    "    END_OBJECT             = ASSOCIATEDPLATFORMINSTRUMENTSENSORCONTAINER\n"
    "\n"
    "  END_GROUP              = ASSOCIATEDPLATFORMINSTRUMENTSENSOR\n"
    "\n"
    "END_GROUP              = INVENTORYMETADATA\n"
    "\n"
    "END\n";

// Replaces the matches of `from` from left to right and resumes the search after the inserted
// text, so a replacement that contains `from` ends: "\n" to "\r\n" does not find its own "\n"
// again. `from` must not be empty, since an empty string matches at each position and the loop
// would not end.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The same inventory in every layout gives the same values.
TEST(Odl, EveryLayoutReadsAsWritten) {
  struct Case {
    const char* what;
    // A std::string and not a char pointer, because one case carries NULs in the middle that must
    // reach the parser together with the text after them.
    std::string text;
  };
  // No indentation and no space about '=' (as StructMetadata.0 is written).
  std::string tight;
  // Copies the block without its padding: "  GROUPTYPE            = MASTERGROUP" becomes
  // "GROUPTYPE=MASTERGROUP". This first test drops a space at the start of a line, after '=' or
  // directly before '='.
  for (std::size_t i = 0; i < kPadded.size(); ++i) {
    const char c = kPadded[i];
    if (c == ' ' && (tight.empty() || tight.back() == '\n' || tight.back() == ' ' ||
                     tight.back() == '=' || kPadded.compare(i, 2, " =") == 0)) {
      continue;
    }
    // A run of several spaces before '=' needs a look past the whole run, as the test above sees
    // only its last space. The npos check comes first because the result is used as an index.
    if (c == ' ' && kPadded.find_first_not_of(' ', i) != std::string::npos &&
        kPadded[kPadded.find_first_not_of(' ', i)] == '=') {
      continue;
    }
    tight += c;
  }
  // Each entry changes the layout and leaves the data alone, so one set of checks serves them all.
  // rfind cuts at the closing END line and keeps the END_GROUP lines before it. In the lower-case
  // entry only the OBJECT keywords change, so both cases meet in one block.
  const std::vector<Case> cases{
      {"padded, LF", kPadded},
      {"padded, CRLF", replaced(kPadded, "\n", "\r\n")},
      {"tabs", replaced(replaced(kPadded, "  ", "\t"), " = ", "\t=\t")},
      {"no spaces", tight},
      {"END_ without names",
       replaced(replaced(kPadded, "END_OBJECT             = RANGEBEGINNINGDATE", "END_OBJECT"),
                "END_GROUP              = RANGEDATETIME", "END_GROUP")},
      {"NUL padding after END", kPadded + std::string(200, '\0') + "garbage"},
      {"no END", kPadded.substr(0, kPadded.rfind("END"))},
      {"comments", replaced(kPadded, "NUM_VAL              = 1\n",
                            "NUM_VAL              = 1 /* one value */\n/* a\n comment */\n")},
      {"keywords in lower case", replaced(replaced(kPadded, "END_OBJECT ", "end_object "),
                                          "OBJECT                 =", "object =")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared outside the macro, whose statement has a scope of its own, so that the checks below
    // can use the tree.
    odl::Node root;
    ASSERT_NO_THROW(root = odl::parse(c.text));
    // The objects are looked up from the root by name alone, although the dates lie two groups
    // down and the platform's name also inside a container object.
    EXPECT_EQ(odl::object_value(root, "RANGEBEGINNINGDATE"), "2023-09-15");
    EXPECT_EQ(odl::object_value(root, "RANGEBEGINNINGTIME"), "08:30:00.000000");
    EXPECT_EQ(odl::object_value(root, "ASSOCIATEDPLATFORMSHORTNAME"), "Terra");
    // An object that the block does not have gives nullopt, which a caller can tell from a value
    // that is present but empty.
    EXPECT_EQ(odl::object_value(root, "RANGEENDINGDATE"), std::nullopt);
    const odl::Node* inventory = root.find("INVENTORYMETADATA");
    ASSERT_NE(inventory, nullptr);
    EXPECT_FALSE(inventory->object);
    ASSERT_NE(inventory->value("GROUPTYPE"), nullptr);
    EXPECT_EQ(inventory->value("GROUPTYPE")->text(), "MASTERGROUP");
    // Only direct children count: the two groups RANGEDATETIME and
    // ASSOCIATEDPLATFORMINSTRUMENTSENSOR. GROUPTYPE is a statement, and the objects belong to the
    // groups that hold them.
    ASSERT_EQ(inventory->members.size(), 2U);
    const odl::Node* container = root.find("ASSOCIATEDPLATFORMINSTRUMENTSENSORCONTAINER");
    ASSERT_NE(container, nullptr);
    EXPECT_TRUE(container->object);
    ASSERT_EQ(container->members.size(), 1U);
    EXPECT_EQ(container->members[0].name, "ASSOCIATEDPLATFORMSHORTNAME");
  }
}

// Values: strings (quotes off, line breaks as one space), symbols, bare
// words with units, lists over several lines, nested lists flattened.
TEST(Odl, ValuesOfEachForm) {
  struct Case {
    const char* text;  // the statement X = ...
    std::vector<std::string> items;
    // Tells a list from a single value, which the number of items cannot do: "()" is a list with
    // no items.
    bool list;
  };
  // Units stay in the item's text, so "-1.5E3 <m>" is one item. A line break in a string takes the
  // blanks on both sides with it: "one", two spaces, CRLF, a tab and "two" give "one two".
  const std::vector<Case> cases{
      {"X = \"a b\"", {"a b"}, false},
      {"X = 'SYM'", {"SYM"}, false},
      {"X = 61", {"61"}, false},
      {"X = -1.5E3 <m>", {"-1.5E3 <m>"}, false},
      {"X = 2023-09-15T08:30:00Z", {"2023-09-15T08:30:00Z"}, false},
      {"X = \"one\n      two\"", {"one two"}, false},
      {"X = \"one  \r\n\ttwo\"", {"one two"}, false},
      {"X = (\"2*nscans\",\"1KM_geo_dim\")", {"2*nscans", "1KM_geo_dim"}, true},
      {"X = (\"a\",\n      \"b\",\n      \"c\")", {"a", "b", "c"}, true},
      {"X = ((1, 2), (3))", {"1", "2", "3"}, true},
      {"X = {\"N\", 'S'}", {"N", "S"}, true},
      {"X = ()", {}, true},
      {"X = \"\"", {""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    odl::Node root;
    // The statement Y shows where the value of X ends: a value read too far would swallow Y, and
    // one read too short would leave a rest behind. Hence the count of exactly two statements.
    ASSERT_NO_THROW(root = odl::parse(std::string(c.text) + "\nY = 1\nEND\n"));
    ASSERT_EQ(root.statements.size(), 2U);
    const odl::Value* v = root.value("X");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->items, c.items);
    EXPECT_EQ(v->list, c.list);
    ASSERT_NE(root.value("Y"), nullptr);
    EXPECT_EQ(root.value("Y")->text(), "1");
  }
}

// The swath structure as HDF-EOS writes it: tabs, no spaces, objects in
// groups in groups.
TEST(Odl, StructMetadataOfASwath) {
  // The NULs are joined on as a counted std::string, because a literal with NULs inside would be
  // cut at the first one when converted.
  const std::string text =
      "GROUP=SwathStructure\n"
      "\tGROUP=SWATH_1\n"
      "\t\tSwathName=\"MODIS_SWATH_Type_L1B\"\n"
      "\t\tGROUP=Dimension\n"
      "\t\t\tOBJECT=Dimension_1\n"
      "\t\t\t\tDimensionName=\"10*nscans\"\n"
      "\t\t\t\tSize=2030\n"
      "\t\t\tEND_OBJECT=Dimension_1\n"
      "\t\tEND_GROUP=Dimension\n"
      "\t\tGROUP=GeoField\n"
      "\t\t\tOBJECT=GeoField_1\n"
      "\t\t\t\tGeoFieldName=\"Latitude\"\n"
      "\t\t\t\tDataType=DFNT_FLOAT32\n"
      "\t\t\t\tDimList=(\"2*nscans\",\"1KM_geo_dim\")\n"
      "\t\t\tEND_OBJECT=GeoField_1\n"
      "\t\tEND_GROUP=GeoField\n"
      "\tEND_GROUP=SWATH_1\n"
      "END_GROUP=SwathStructure\n"
      "GROUP=GridStructure\n"
      "END_GROUP=GridStructure\n"
      "END\n" +
      std::string(1000, '\0');
  const odl::Node root = odl::parse(text);
  const odl::Node* dim = root.find("Dimension_1");
  ASSERT_NE(dim, nullptr);
  ASSERT_NE(dim->value("Size"), nullptr);
  EXPECT_EQ(dim->value("Size")->text(), "2030");
  const odl::Node* geo = root.find("GeoField_1");
  ASSERT_NE(geo, nullptr);
  ASSERT_NE(geo->value("DimList"), nullptr);
  EXPECT_EQ(geo->value("DimList")->items, (std::vector<std::string>{"2*nscans", "1KM_geo_dim"}));
  // SwathStructure and GridStructure: a group with nothing in it is still a member, and the groups
  // nested in the first are not counted here.
  EXPECT_EQ(root.members.size(), 2U);
}

// Damaged blocks: refused, with the line at fault.
TEST(Odl, DamagedBlocksNameTheLine) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* says;
  };
  const std::vector<Case> cases{
      {"GROUP = A\nX = 1\n", 3, "GROUP A is not closed"},
      {"GROUP = A\nOBJECT = B\nEND_GROUP = A\n", 3, "closes no open GROUP"},
      {"GROUP = A\nEND_GROUP = B\n", 2, "closes GROUP A"},
      {"END_OBJECT = A\n", 1, "closes no open OBJECT"},
      {"X = 1\nY\n", 2, "Y has no '=' after it"},
      {"X = \"open\nY = 2\n", 1, "a string that is not closed"},
      {"X = (1, 2\n", 1, "a list of X that is not closed"},
      {"X = (1, 2\nY = 3\n", 2, "'=' in the list of X"},
      {"X = (1, 2}\n", 1, "'(' closed by '}'"},
      {"X = 1 = 2\n", 1, "'=' after the value of X"},
      {"X =\nY = 1\n", 1, "where the value of X is expected"},
      {"= 1\n", 1, "a statement starts with '='"},
      {"\n\nX = 1 /* open\n", 3, "a comment that is not closed"},
      {"GROUP = (A, B)\n", 1, "GROUP is not followed by one name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      odl::parse(c.text);
      // Does not end the test, so the remaining cases still run after a block that was wrongly
      // accepted.
      ADD_FAILURE() << "accepted";
    } catch (const odl::OdlError& e) {
      EXPECT_EQ(e.line(), c.line) << e.what();
      // Only a part of the message is compared, which leaves the rest of its wording free; the
      // line number is checked on its own above.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// Nesting deeper than any product's is refused rather than recursed into.
TEST(Odl, DeepNestingIsRefused) {
  std::string groups;
  // Each group opens inside the one before it, from G0 to G99, which makes 100 levels.
  for (int i = 0; i < 100; ++i) groups += "GROUP = G" + std::to_string(i) + "\n";
  EXPECT_THROW(odl::parse(groups), odl::OdlError);
  // Lists need a limit as well as groups: one call per parenthesis could use up the stack at this
  // depth, and that would end the program rather than throw something the test can catch.
  EXPECT_THROW(odl::parse("X = " + std::string(100000, '(')), odl::OdlError);
}

}  // namespace
