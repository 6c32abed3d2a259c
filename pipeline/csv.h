// Comma-separated values as spreadsheets write them (RFC 4180): fields
// separated by commas, a field optionally enclosed in double quotes, a
// quote inside a quoted field doubled, and commas, carriage returns and
// line feeds allowed inside quotes.  Blanks and tabs around a quoted field
// are not part of it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace aod::csv {

// The end of the record that starts at `pos`: the position of the first
// line feed at or after `pos` that lies outside a quoted field, or npos
// when the text ends first.  A quote opens a quoted field only where the
// field begins (after blanks), as Record::split reads it.  A quoted field
// still open `max_quoted` bytes after `pos` is taken as unclosed: the
// record then ends at its first line feed (and Record::split finds the
// quote unclosed), so that a stray quote cannot swallow the rest of a file.
std::size_t record_end(std::string_view text, std::size_t pos,
                       std::size_t max_quoted = std::string_view::npos);

// The same where `text` is the whole input: a quoted field still open at
// its end is unclosed too, and its record ends at its first line feed, so
// that a stray quote costs one bad row; the last record may end without a
// line end (then text.size()).
std::size_t record_end_final(std::string_view text, std::size_t pos,
                             std::size_t max_quoted = std::string_view::npos);

// record_end over a text that grows at its end between calls (an input read
// block after block): each byte is scanned once, however long the record.
class RecordScanner {
 public:
  explicit RecordScanner(std::size_t max_quoted = std::string_view::npos)
      : max_quoted_(max_quoted) {}
  // Starts the search for the end of the record that starts at `pos`.
  void start(std::size_t pos);
  // record_end(text, pos, max_quoted) for the `pos` of start(); `text` holds
  // at least what it held at the previous call.
  std::size_t find(std::string_view text);
  // Where that record ends when `text` is the whole input and find() found
  // no end: at its first line feed when a quoted field is open, else npos
  // (the record runs to the end of the text).
  std::size_t end_at_input_end(std::string_view text) const;
  // The text lost its first `n` bytes (all before the record's start).
  void drop_front(std::size_t n) {
    pos_ -= n;
    scanned_ -= n;
  }

 private:
  std::size_t max_quoted_;
  std::size_t pos_ = 0;      // the record's start
  std::size_t scanned_ = 0;  // bytes before this are scanned
  bool in_quotes_ = false;
  bool field_start_ = true;  // only blanks since the record or field began
};

// The fields of one record.  Unquoted fields are views into the record;
// the contents of quoted fields, with their doubled quotes made single,
// live in the splitter, which can be reused from record to record.
class Record {
 public:
  // Splits `record` (without its line end).  Returns false, with a reason
  // for the user in `error()`, for a quoted field without its closing
  // quote, text after a closing quote, or a NUL byte anywhere; the record
  // then holds the fields up to the failure.
  bool split(std::string_view record);

  std::size_t size() const { return fields_.size(); }
  std::string_view operator[](std::size_t i) const { return fields_[i]; }
  // Whether field i was quoted (its content is then kept as written).
  bool quoted(std::size_t i) const { return any_quoted_ && quoted_[i] != 0; }
  const std::string& error() const { return error_; }

 private:
  std::vector<std::string_view> fields_;
  bool any_quoted_ = false;  // whether the record holds a quote; quoted_ is kept only then
  std::vector<char> quoted_;
  std::string storage_;
  std::string error_;
};

// Appends `field` to `out`, enclosed in quotes (with its quotes doubled)
// when it holds a comma, a double quote, a carriage return or a line feed,
// as it is otherwise.
void append_field(std::string& out, std::string_view field);

// The candidate nearest to `name` by edit distance (insertions, deletions,
// substitutions and swaps of neighbours, ignoring case), when it is near
// enough to be a misspelling: at most a quarter of the longer name's length,
// and at least 1.  Empty when none is.
std::string_view nearest_name(std::string_view name, std::span<const std::string> candidates);

}  // namespace aod::csv
