/*
 * Turns ODL text into a tree of nodes and looks values up in it. The whole text is first split
 * into tokens, so an unclosed string or comment is refused before any statement is read. The
 * parser then walks the tokens with one cursor, keeping the groups and objects still open on a
 * stack whose bottom is the root. A closed node moves into the one beneath it. Lookups search the
 * finished tree and hand back pointers into it.
 */
#include "sensors/odl.h"

#include <cctype>
#include <utility>

namespace aod::sensors::odl {

namespace {

// Deeper nesting of groups, objects or lists than any product has is
// refused: the parser and the tree recurse that deep.
constexpr std::size_t kMaxDepth = 64;

// A line end is a token of its own because it ends a statement; inside lists the parser skips it.
enum class Kind { word, string, equals, open, close, comma, newline, end };

struct Token {
  Kind kind = Kind::end;
  std::string text;  // a word's or string's text; the bracket of open and close
  std::size_t line = 1;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool punctuation(char c) {
  return c == '=' || c == '(' || c == ')' || c == '{' || c == '}' || c == ',' || c == '"' ||
         c == '\'';
}

std::vector<Token> tokens(std::string_view text) {
  std::vector<Token> out;
  std::size_t line = 1;
  std::size_t i = 0;
  // A NUL counts as the end of the text, so padding after the last statement yields no tokens.
  const auto at_end = [&] { return i >= text.size() || text[i] == '\0'; };
  while (!at_end()) {
    const char c = text[i];
    if (blank(c)) {
      ++i;
    } else if (c == '\n') {
      out.push_back({Kind::newline, {}, line});
      ++line;
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      // The opening line is kept for the error, since `line` moves on inside the comment. Line
      // breaks in a comment yield no newline token, so a statement may continue after it.
      const std::size_t opened = line;
      i += 2;
      while (!at_end() && !(text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/')) {
        if (text[i] == '\n') ++line;
        ++i;
      }
      if (at_end()) throw OdlError(opened, "a comment that is not closed");
      i += 2;
    } else if (c == '"' || c == '\'') {
      // A line break inside a string, with the indentation after it, is
      // one space.
      const std::size_t opened = line;
      std::string s;
      ++i;
      // Only the quote that opened the string closes it; the other kind is ordinary text.
      while (!at_end() && text[i] != c) {
        if (text[i] == '\n') {
          // Blanks before the break go too, including the '\r' of a CRLF: "ab \r\n   cd" becomes
          // "ab cd". After an empty line the space just added is taken off and put back, so
          // several breaks still give one space.
          ++line;
          while (!s.empty() && blank(s.back())) s.pop_back();
          s += ' ';
          ++i;
          while (!at_end() && blank(text[i])) ++i;
          continue;
        }
        s += text[i++];
      }
      if (at_end()) throw OdlError(opened, "a string that is not closed");
      ++i;
      out.push_back({Kind::string, std::move(s), opened});
    } else if (c == '=') {
      out.push_back({Kind::equals, "=", line});
      ++i;
    } else if (c == '(' || c == '{') {
      out.push_back({Kind::open, std::string(1, c), line});
      ++i;
    } else if (c == ')' || c == '}') {
      out.push_back({Kind::close, std::string(1, c), line});
      ++i;
    } else if (c == ',') {
      out.push_back({Kind::comma, ",", line});
      ++i;
    } else {
      // The branches above have ruled out every character that stops this loop at once, so a word
      // has at least one character and the scan moves on. A '/' ends a word only before '*'.
      const std::size_t from = i;
      while (!at_end() && !blank(text[i]) && text[i] != '\n' && !punctuation(text[i]) &&
             !(text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*')) {
        ++i;
      }
      out.push_back({Kind::word, std::string(text.substr(from, i - from)), line});
    }
  }
  out.push_back({Kind::end, {}, line});
  return out;
}

// Only `word` is folded to upper case, so `k` must be given in capitals.
bool keyword(const std::string& word, std::string_view k) {
  if (word.size() != k.size()) return false;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != k[i]) return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : t_(tokens(text)) {}

  Node document() {
    // The root sits at the bottom and is counted in open.size(), so the depth check below allows
    // 64 nested nodes besides it.
    std::vector<Node> open(1);
    for (;;) {
      skip_newlines();
      const Token& name = t_[k_];
      if (name.kind == Kind::end) break;
      if (name.kind != Kind::word) {
        throw OdlError(name.line,
                       "a statement starts with " + shown(name) + " where a name is expected");
      }
      ++k_;
      // Statements after END are not read; a node still open here is reported below the loop.
      if (keyword(name.text, "END")) break;
      const bool closes = keyword(name.text, "END_GROUP") || keyword(name.text, "END_OBJECT");
      Value value;
      if (t_[k_].kind == Kind::equals) {
        ++k_;
        value = this->value(name);
      } else if (!closes) {
        throw OdlError(name.line, name.text + " has no '=' after it");
      }
      end_of_statement(name);
      const bool object = keyword(name.text, "OBJECT") || keyword(name.text, "BEGIN_OBJECT");
      if (object || keyword(name.text, "GROUP") || keyword(name.text, "BEGIN_GROUP")) {
        if (value.list || value.items.size() != 1) {
          throw OdlError(name.line, name.text + " is not followed by one name");
        }
        if (open.size() > kMaxDepth)
          throw OdlError(name.line, "groups and objects nested too deep");
        Node n;
        n.object = object;
        n.name = value.items.front();
        open.push_back(std::move(n));
      } else if (closes) {
        const bool ends_object = keyword(name.text, "END_OBJECT");
        const Node& top = open.back();
        // The root is ruled out first, as it has object == false and would otherwise match an
        // END_GROUP.
        if (open.size() == 1 || top.object != ends_object) {
          throw OdlError(name.line, name.text + (value.items.empty() ? "" : " = " + value.text()) +
                                        " closes no open " + (ends_object ? "OBJECT" : "GROUP"));
        }
        if (!value.items.empty() && (value.list || value.text() != top.name)) {
          throw OdlError(name.line, name.text + " = " + value.text() + " closes " +
                                        (top.object ? "OBJECT " : "GROUP ") + top.name);
        }
        // The node is moved out before the pop destroys its slot; `top` must not be used after
        // this.
        Node done = std::move(open.back());
        open.pop_back();
        open.back().members.push_back(std::move(done));
      } else {
        // The name is stored as written, so later lookups by name are case-sensitive although
        // keywords are not.
        open.back().statements.push_back({name.text, std::move(value)});
      }
    }
    if (open.size() > 1) {
      const Node& top = open.back();
      throw OdlError(t_[k_].line,
                     std::string(top.object ? "OBJECT " : "GROUP ") + top.name + " is not closed");
    }
    return std::move(open.front());
  }

 private:
  static std::string shown(const Token& t) {
    switch (t.kind) {
      case Kind::word:
        return "'" + t.text + "'";
      case Kind::string:
        return "a string";
      case Kind::equals:
        return "'='";
      case Kind::open:
      case Kind::close:
        return "'" + t.text + "'";
      case Kind::comma:
        return "','";
      case Kind::newline:
        return "the end of the line";
      case Kind::end:
        return "the end of the text";
    }
    return {};
  }
  void skip_newlines() {
    while (t_[k_].kind == Kind::newline) ++k_;
  }
  void end_of_statement(const Token& name) {
    const Token& t = t_[k_];
    if (t.kind == Kind::newline || t.kind == Kind::end) return;
    throw OdlError(t.line, shown(t) + " after the value of " + name.text);
  }
  // The words and strings up to the end of the line (a scalar) or, in a
  // list, up to its next ',' or closing bracket, as one item.
  std::string scalar(const Token& name, bool in_list) {
    std::string s;
    // Kept apart from s.empty(), because a quoted empty string is a value too.
    bool any = false;
    for (;;) {
      const Token& t = t_[k_];
      if (t.kind == Kind::newline && in_list) {
        ++k_;
        continue;
      }
      if (t.kind != Kind::word && t.kind != Kind::string) break;
      s += (any ? " " : "") + t.text;
      any = true;
      ++k_;
    }
    if (!any)
      throw OdlError(t_[k_].line,
                     shown(t_[k_]) + " where the value of " + name.text + " is expected");
    return s;
  }
  // Expects the cursor on the opening bracket and leaves it after the closing one. An empty list
  // gives no items, and a comma before the closing bracket is accepted.
  void list(const Token& name, Value& v, std::size_t depth = 1) {
    const Token& open = t_[k_++];
    if (depth > kMaxDepth) throw OdlError(open.line, "lists nested too deep in " + name.text);
    const char closing = open.text == "(" ? ')' : '}';
    for (;;) {
      skip_newlines();
      const Token& t = t_[k_];
      if (t.kind == Kind::close) {
        if (t.text[0] != closing)
          throw OdlError(t.line, "'" + open.text + "' closed by '" + t.text + "'");
        ++k_;
        return;
      }
      if (t.kind == Kind::end)
        throw OdlError(open.line, "a list of " + name.text + " that is not closed");
      if (t.kind == Kind::open) {
        // The same `v` is passed down, so (1, (2, 3)) gives the items 1, 2, 3.
        list(name, v, depth + 1);
      } else {
        v.items.push_back(scalar(name, true));
      }
      skip_newlines();
      if (t_[k_].kind == Kind::comma) {
        ++k_;
      } else if (t_[k_].kind != Kind::close) {
        if (t_[k_].kind == Kind::end)
          throw OdlError(open.line, "a list of " + name.text + " that is not closed");
        throw OdlError(t_[k_].line, shown(t_[k_]) + " in the list of " + name.text);
      }
    }
  }
  Value value(const Token& name) {
    Value v;
    if (t_[k_].kind == Kind::open) {
      v.list = true;
      list(name, v);
    } else {
      v.items.push_back(scalar(name, false));
    }
    return v;
  }

  std::vector<Token> t_;
  // Moves only past a token seen not to be Kind::end, so t_[k_] needs no bounds check.
  std::size_t k_ = 0;
};

}  // namespace

std::string Value::text() const {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) s += (i == 0 ? "" : ", ") + items[i];
  return s;
}

// The first of repeated statements wins; the pointer holds only while the node's statements stay
// unchanged.
const Value* Node::value(std::string_view n) const {
  for (const Statement& s : statements) {
    if (s.name == n) return &s.value;
  }
  return nullptr;
}

// A match nested in an earlier member comes before a later direct member of the same name.
const Node* Node::find(std::string_view n) const {
  for (const Node& m : members) {
    if (m.name == n) return &m;
    if (const Node* below = m.find(n)) return below;
  }
  return nullptr;
}

Node parse(std::string_view text) { return Parser(text).document(); }

// Only the first node of that name is looked at, and VALUE must be its own statement, not a
// member's. An empty VALUE gives an empty text, not none.
std::optional<std::string> object_value(const Node& root, std::string_view object) {
  const Node* n = root.find(object);
  if (n == nullptr) return std::nullopt;
  const Value* v = n->value("VALUE");
  if (v == nullptr) return std::nullopt;
  return v->text();
}

}  // namespace aod::sensors::odl
