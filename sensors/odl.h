// The Object Description Language of the HDF-EOS and ECS metadata that the
// MODIS files carry as global text attributes (CoreMetadata.0, the
// inventory: short name, time range, platform; ArchiveMetadata.0;
// StructMetadata.0, the swath structure):
//
//   GROUP                  = INVENTORYMETADATA
//     OBJECT                 = RANGEBEGINNINGDATE
//       NUM_VAL              = 1
//       VALUE                = "2023-09-15"
//     END_OBJECT             = RANGEBEGINNINGDATE
//   END_GROUP              = INVENTORYMETADATA
//   END
//
// Statements are `NAME = VALUE`, one a line, with any spaces or tabs about
// the '=' and LF or CRLF line ends; GROUP/END_GROUP and OBJECT/END_OBJECT
// nest, and their END_ statement may repeat the name or leave it out.  A
// value is a quoted "string" or 'symbol', a bare word or number (with its
// <unit>), or a parenthesised or braced list of values; a string or a list
// may run over several lines.  /* comments */ are skipped.  The text ends
// at END or at the end of the attribute (products pad it with NULs).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace aod::sensors::odl {

// A text that is not ODL: what is wrong and on which line (from 1).
class OdlError : public std::runtime_error {
 public:
  OdlError(std::size_t line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// A statement's value: one item for a scalar, the items of a list (a
// nested list's flattened in order).  Quotes are taken off; a string over
// several lines has each line break, with the indentation after it, as one
// space.
struct Value {
  std::vector<std::string> items;
  bool list = false;
  // The value as one text: the scalar, or the items joined by ", ".
  std::string text() const;
};

struct Statement {
  std::string name;
  Value value;
};

// A GROUP or OBJECT (the root is a group of no name): its statements other
// than those that open and close its members, and its members, in order.
struct Node {
  bool object = false;
  std::string name;
  std::vector<Statement> statements;
  std::vector<Node> members;

  // The value of this node's statement `name`; none when it has none.
  const Value* value(std::string_view name) const;
  // The first GROUP or OBJECT named `name` at any depth below this node,
  // depth first; null when there is none.
  const Node* find(std::string_view name) const;
};

// Parses `text`.  Throws OdlError on a statement without '=', an END_GROUP
// or END_OBJECT that closes what is not open or names another, a GROUP or
// OBJECT left open at the end, an unterminated string, list or comment.
Node parse(std::string_view text);

// The VALUE of OBJECT `object` anywhere in `root` (the inventory's way of
// giving one datum), as one text; none when there is no such object or it
// has no VALUE.
std::optional<std::string> object_value(const Node& root, std::string_view object);

}  // namespace aod::sensors::odl
