#include "pipeline/rows.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "core/qa_flags.h"
#include "driver/text/float_format.h"
#include "driver/text/shown_text.h"
#include "driver/text/text_records.h"
#include "pipeline/input_kind.h"
#include "pipeline/uncertainty_columns.h"
#include "schema/output_variables.h"

namespace aod::pipeline {

namespace {

// Blanks and tabs lie below '!': one comparison passes every other byte.
bool blank_byte(char c) { return static_cast<unsigned char>(c) <= ' ' && is_blank(c); }

std::string_view trim(std::string_view s) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  while (begin != end && blank_byte(*begin)) ++begin;
  while (end != begin && blank_byte(end[-1])) --end;
  return {begin, static_cast<std::size_t>(end - begin)};
}

// A token quoted in a message: printable ASCII only, no quotes (the
// message may end up in a CSV field), at most 40 characters.
std::string shown(std::string_view s) {
  std::string out = "'";
  for (const char c : s.substr(0, 40)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 32 && u < 127 && c != '"' && c != '\'' && c != ',') ? c : '?';
  }
  if (s.size() > 40) out += "...";
  return out + "'";
}

// The names joined by ", ": at most ten, then "and N more", so that a
// header of any width gives a message of a few lines.
std::string joined(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 10;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (!out.empty()) out += ", ";
    // A name with bytes a terminal would act on is shown escaped.
    const bool plain = std::all_of(names[i].begin(), names[i].end(), [](char c) {
      return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 127;
    });
    out += plain && names[i].size() <= kShownTextBytes ? names[i] : shown_text(names[i]);
  }
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

// The PixelInput member of each input in kInputFields order (null: the
// month), one pointer apart, for the row loop.
constexpr auto kMembers = [] {
  std::array<float PixelInput::*, kNumInputFields> members{};
  for (std::size_t k = 0; k < kNumInputFields; ++k) members[k] = kInputFields[k].member;
  return members;
}();

// Whether decimal `s`, a number under parse_real's rules, stands for a
// whole number exactly: no digit below the units other than 0, after the
// exponent has moved the point.  parse_real's float alone cannot say so
// (8.0000001 rounds to 8).
bool whole_decimal(std::string_view s) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = s.empty() || (s[0] != '+' && s[0] != '-') ? 0 : 1;
  std::string digits;  // the mantissa's digits without the point
  std::size_t frac_digits = 0;
  bool point = false;
  for (; i < s.size() && (digit(s[i]) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      point = true;
      continue;
    }
    digits += s[i];
    if (point) ++frac_digits;
  }
  long exponent = 0;
  if (i < s.size() && s[i] != '+' && s[i] != '-') ++i;  // E or D
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  for (; i < s.size(); ++i) {
    if (exponent < 1000000) exponent = exponent * 10 + (s[i] - '0');
  }
  if (negative) exponent = -exponent;
  const long below_units = static_cast<long>(frac_digits) - exponent;
  if (below_units <= 0) return true;
  const std::size_t k = std::min(digits.size(), static_cast<std::size_t>(below_units));
  return std::all_of(digits.end() - static_cast<std::ptrdiff_t>(k), digits.end(),
                     [](char c) { return c == '0'; });
}

// The number of a month field, when it is a whole number that an int
// holds: an integer, or a real holding one ("8.0", "8.", "8e0"), as the
// other front ends take a float month.  Which of them are months is
// month_of's rule.
bool whole_number(std::string_view token, int& value) {
  if (text::parse_int(token, value)) return true;
  float v = 0.0f;
  constexpr float kIntLimit = 2147483648.0f;  // 2^31
  if (!text::parse_real(token, 0, v) || !(v > -kIntLimit && v < kIntLimit) ||
      !whole_decimal(token)) {
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

}  // namespace

Layout read_header_layout(InputFile& input) {
  std::string header;
  if (!input.read_header(header)) {
    throw text::InputError(input.shown_name(), 0,
                           "the input is empty: it needs at least a header line");
  }
  if (const auto why = not_csv_reason(input.head())) {
    throw text::InputError(input.shown_name(), 0, *why);
  }
  return parse_header(header, input.shown_name());
}

Layout parse_header(std::string_view header, const std::string& source) {
  // A UTF-8 byte order mark written by some spreadsheet programs.
  if (header.substr(0, 3) == "\xEF\xBB\xBF") header.remove_prefix(3);
  if (trim(header).empty()) throw text::InputError(source, 0, "the header line is empty");
  csv::Record names;
  if (!names.split(header)) {
    throw text::InputError(source, 0, "the header cannot be read as CSV: " + names.error());
  }
  if (names.size() == 1) {
    // Spreadsheets set to other locales separate by semicolons; some tools
    // by tabs.
    for (const auto& [sep, what] : {std::pair{';', "semicolons"}, std::pair{'\t', "tabs"}}) {
      if (header.find(sep) != std::string_view::npos) {
        throw text::InputError(source, 0,
                               std::string("the header is separated by ") + what +
                                   ", not commas: save the file as comma-separated values");
      }
    }
  }

  Layout layout;
  layout.field.fill(Layout::kNone);
  std::vector<std::string> duplicated;
  for (std::size_t index = 0; index < names.size(); ++index) {
    const std::string_view name = trim(names[index]);
    if (name.empty()) {
      throw text::InputError(
          source, 0,
          "the header has an empty column name at position " + std::to_string(index + 1));
    }
    std::size_t* slot = nullptr;
    if (name == kIdColumn) {
      slot = &layout.id;
    } else {
      for (std::size_t c = 0; c < kNumInputFields; ++c) {
        if (name == kInputFields[c].name) slot = &layout.field[c];
      }
    }
    if (slot == nullptr) {
      layout.extra.push_back(index);
      layout.extra_names.emplace_back(name);
    } else if (*slot != Layout::kNone) {
      duplicated.push_back(std::string(name));
    } else {
      *slot = index;
    }
  }
  layout.fields = names.size();
  std::sort(layout.in_row_order.begin(), layout.in_row_order.end(),
            [&](std::size_t a, std::size_t b) { return layout.field[a] < layout.field[b]; });

  std::vector<std::string> missing;
  for (std::size_t c = 0; c < kNumInputFields; ++c) {
    if (layout.field[c] != Layout::kNone) continue;
    std::string m(kInputFields[c].name);
    const std::string_view near = csv::nearest_name(kInputFields[c].name, layout.extra_names);
    if (!near.empty()) m += " (did you mean " + shown(near) + "?)";
    missing.push_back(m);
  }
  std::string problems;
  auto add = [&](const std::string& what) {
    if (!problems.empty()) problems += "; ";
    problems += what;
  };
  if (!duplicated.empty()) {
    add((duplicated.size() == 1 ? "column named twice: " : "columns named twice: ") +
        joined(duplicated));
  }
  if (!missing.empty()) {
    add((missing.size() == 1 ? "missing column " : "missing columns ") + joined(missing));
  }
  // A column that passes through must not take an output column's name, or
  // the output would name two columns alike.
  std::vector<std::string> clashes;
  {
    const std::string header_out = output_header();
    csv::Record outputs;
    outputs.split(header_out);
    for (const std::string& name : layout.extra_names) {
      for (std::size_t k = 1; k < outputs.size(); ++k) {
        if (outputs[k] == name) clashes.push_back(name);
      }
    }
  }
  if (!clashes.empty()) {
    add((clashes.size() == 1
             ? "a column that would pass through has the name of an output column: "
             : "columns that would pass through have the names of output columns: ") +
        joined(clashes) + " (rename " + (clashes.size() == 1 ? "it" : "them") + ")");
  }
  if (!problems.empty()) {
    std::string expected;
    for (const InputField& c : kInputFields) {
      expected += expected.empty() ? "" : ",";
      expected += c.name;
    }
    throw text::InputError(source, 0,
                           "header: " + problems + " (the columns are " + expected +
                               " in any order, optionally id, and any others, which pass "
                               "through)");
  }
  return layout;
}

bool parse_row(std::string_view line, const Layout& layout, csv::Record& fields, PixelInput& px,
               RowResult& r) {
  const auto bad = [&r](BadRow kind, std::string reason) {
    r.bad = kind;
    r.reason = std::move(reason);
    return false;
  };
  if (!fields.split(line)) return bad(BadRow::csv_syntax, fields.error());
  if (trim(line).empty()) return bad(BadRow::empty_line, "the line is empty");
  const std::size_t n = fields.size();
  if (n != layout.fields) {
    return bad(BadRow::field_count, (n < layout.fields ? "missing fields: " : "too many fields: ") +
                                        std::to_string(n) + " where the header has " +
                                        std::to_string(layout.fields));
  }

  // Values, checked in the order of the row's fields so that the first
  // problem the reader would see is the one reported.
  int month = 0;
  for (const std::size_t c : layout.in_row_order) {
    const std::string_view token = trim(fields[layout.field[c]]);
    const auto name = [c] { return std::string(kInputFields[c].name); };
    if (token.empty()) return bad(BadRow::empty_field, name() + " is empty");
    if (float PixelInput::*const member = kMembers[c]) {
      if (!text::parse_real(token, 0, px.*member)) {
        return bad(BadRow::not_a_number, name() + " is not a number: " + shown(token));
      }
    } else if (!whole_number(token, month)) {
      return bad(BadRow::not_an_integer, name() + " is not an integer: " + shown(token));
    }
  }
  px.month = month_of(month);
  if (px.month == 0) {
    return bad(BadRow::month_range, "month " + std::to_string(month) + " outside 1 to 12");
  }
  if (layout.uncertainty && !parse_uncertainty_fields(layout, fields, r)) return false;
  return true;
}

void retrieve(const DataSet& data, const PixelInput& px, RowResult& out) {
  const PixelRetrieval r = retrieve_pixel(data, px);
  out.qa_flags = r.qa_flags;
  out.outcome = r.outcome;
  out.iproce = r.iproce;
  out.res = r.results;
  out.reason.clear();
}

std::string output_header(const Layout& layout) { return output_header(layout.extra_names); }

std::string output_header(const std::vector<std::string>& pass_through) {
  std::string h = "id";
  for (const std::string& name : pass_through) {
    h += ',';
    csv::append_field(h, name);
  }
  for (const std::string& c : csv_result_columns()) {
    h += ',';
    h += c;
  }
  return h;
}

void append_row(std::string& out, const Layout& layout, const csv::Record& fields,
                std::string_view row_number, const RowResult& r) {
  const auto field = [&fields](std::size_t i) {
    return i < fields.size() ? fields[i] : std::string_view{};
  };
  csv::append_field(out, layout.id == Layout::kNone ? row_number : field(layout.id));
  for (const std::size_t i : layout.extra) {
    out += ',';
    csv::append_field(out, field(i));
  }
  PixelRetrieval p;
  p.outcome = r.outcome;
  p.iproce = r.iproce;
  p.results = r.res;
  p.qa_flags = r.qa_flags;
  append_csv_results(out, p);
  out += ',';
  csv::append_field(out, r.reason);
  out += '\n';
}

}  // namespace aod::pipeline
