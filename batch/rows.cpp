#include "batch/rows.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "driver/text_records.h"
#include "tables/aerosol_map.h"

namespace aod::batch {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(field) for each comma-separated field of `line`; stops early when
// f returns false.  Fields are not quoted: a comma always separates.
template <typename F>
void for_each_field(std::string_view line, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    const std::size_t stop = comma == std::string_view::npos ? line.size() : comma;
    if (!f(line.substr(start, stop - start))) return;
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// A token quoted in a message: printable ASCII only, no quotes (the
// message may end up in a CSV field), at most 40 characters.
std::string shown(std::string_view s) {
  std::string out = "'";
  for (const char c : s.substr(0, 40)) {
    const auto u = static_cast<unsigned char>(c);
    // Replaced byte by byte: a character of two UTF-8 bytes shows as two question marks. Commas go
    // too, for the sake of the CSV field.
    out += (u >= 32 && u < 127 && c != '"' && c != '\'' && c != ',') ? c : '?';
  }
  if (s.size() > 40) out += "...";
  return out + "'";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void append_int(std::string& out, long long v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// %.9g of the value: nine significant digits, correctly rounded, in the
// C locale whatever the process locale.
void append_real(std::string& out, float v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
  out.append(buf, res.ptr);
}

}  // namespace

Layout parse_header(std::string_view header, const std::string& source) {
  // A UTF-8 byte order mark written by some spreadsheet programs.
  if (header.substr(0, 3) == "\xEF\xBB\xBF") header.remove_prefix(3);
  if (trim(header).empty()) throw text::InputError(source, 0, "the header line is empty");

  Layout layout;
  layout.field.fill(Layout::kNone);
  std::vector<std::string> unknown;
  std::vector<std::string> duplicated;
  std::size_t index = 0;
  for_each_field(header, [&](std::string_view raw) {
    const std::string_view name = trim(raw);
    std::size_t* slot = nullptr;
    if (name == kIdColumn) {
      slot = &layout.id;
    } else {
      for (std::size_t c = 0; c < kNumInputColumns; ++c) {
        if (name == kInputColumns[c]) slot = &layout.field[c];
      }
    }
    if (name.empty()) {
      throw text::InputError(
          source, 0,
          "the header has an empty column name at position " + std::to_string(index + 1));
    }
    if (slot == nullptr) {
      unknown.push_back(shown(name));
    } else if (*slot != Layout::kNone) {
      duplicated.push_back(std::string(name));
    } else {
      *slot = index;
    }
    ++index;
    return true;
  });
  layout.fields = index;

  std::vector<std::string> missing;
  for (std::size_t c = 0; c < kNumInputColumns; ++c) {
    if (layout.field[c] == Layout::kNone) missing.emplace_back(kInputColumns[c]);
  }
  std::string problems;
  auto add = [&](const std::string& what) {
    if (!problems.empty()) problems += "; ";
    problems += what;
  };
  if (!unknown.empty()) {
    add((unknown.size() == 1 ? "unknown column " : "unknown columns ") + joined(unknown));
  }
  if (!duplicated.empty()) {
    add((duplicated.size() == 1 ? "column named twice: " : "columns named twice: ") +
        joined(duplicated));
  }
  if (!missing.empty()) {
    add((missing.size() == 1 ? "missing column " : "missing columns ") + joined(missing));
  }
  if (!problems.empty()) {
    std::string expected;
    for (const std::string_view c : kInputColumns) {
      expected += expected.empty() ? "" : ",";
      expected += c;
    }
    throw text::InputError(source, 0,
                           "header: " + problems + " (the columns are " + expected +
                               " in any order, and optionally id)");
  }
  return layout;
}

bool parse_row(std::string_view line, const Layout& layout, PixelInput& px, std::string_view& id,
               std::string& reason) {
  id = {};
  if (trim(line).empty()) {
    reason = "the line is empty";
    return false;
  }
  // Fields by position; a row of the wrong length is still searched for
  // its id so that the output can name it.
  // A header names at most twelve columns, each once.
  constexpr std::size_t kMaxKept = kNumInputColumns + 1;
  std::array<std::string_view, kMaxKept> kept{};
  std::size_t n = 0;
  for_each_field(line, [&](std::string_view f) {
    if (n < kMaxKept) kept[n] = f;
    if (n == layout.id) id = f;
    ++n;
    return true;
  });
  if (n != layout.fields) {
    reason = (n < layout.fields ? "missing fields: " : "too many fields: ") + std::to_string(n) +
             " where the header has " + std::to_string(layout.fields);
    return false;
  }

  // Values, checked in the order of the row's fields so that the first
  // problem the reader would see is the one reported.
  std::array<float*, kNumInputColumns - 1> reals{
      &px.refw466,     &px.refw644,      &px.refw212,   &px.solar_zenith, &px.solar_azimuth,
      &px.view_zenith, &px.view_azimuth, &px.longitude, &px.latitude,     &px.height_km};
  for (std::size_t pos = 0; pos < layout.fields; ++pos) {
    std::size_t c = 0;
    while (c < kNumInputColumns && layout.field[c] != pos) ++c;
    if (c == kNumInputColumns) continue;  // the id
    const std::string_view token = trim(kept[pos]);
    const std::string_view name = kInputColumns[c];
    if (token.empty()) {
      reason = std::string(name) + " is empty";
      return false;
    }
    if (c < reals.size()) {
      if (!text::parse_real(token, 0, *reals[c])) {
        reason = std::string(name) + " is not a number: " + shown(token);
        return false;
      }
    } else if (!text::parse_int(token, px.month)) {
      reason = std::string(name) + " is not an integer: " + shown(token);
      return false;
    }
  }
  if (season_of_month(px.month) == 0) {
    reason = "month " + std::to_string(px.month) + " outside 1 to 12";
    return false;
  }
  return true;
}

void retrieve(const DataSet& data, const PixelInput& px, RowResult& out) {
  PixelRetrieval r = retrieve_pixel(data, px);
  out.outcome = r.outcome;
  out.iproce = r.iproce;
  out.res = r.results;
  out.reason.clear();
}

std::string output_header() {
  return "id,status,iproce,AER_TYPE,AOD553,ETA,AODFine,Angstrom,FitErr,"
         "aod1,aod2,aod3,aod4,aodf1,aodf2,aodf3,aodf4,aodc1,aodc2,aodc3,aodc4,"
         "masscon,rhosfc1,rhosfc2,rhosfc3,rhosfc4,err644,eta_flag,reason";
}

void append_row(std::string& out, std::string_view id, const RowResult& r) {
  out += id;
  out += ',';
  out += outcome_code(r.outcome);
  out += ',';
  if (r.iproce >= 0) append_int(out, r.iproce);
  if (r.outcome == Outcome::ok) {
    // The single-pixel program's row, field by field, without the blanks
    // that right-align its fixed-width fields.
    const std::string row = format_row(r.res);
    for_each_field(row, [&](std::string_view f) {
      if (f.empty()) return false;  // after the row's final comma
      out += ',';
      out += trim(f);
      return true;
    });
    for (const auto* a : {&r.res.aod, &r.res.aodf, &r.res.aodc}) {
      for (int b = 1; b <= NLWAV; ++b) {
        out += ',';
        append_real(out, (*a)(b));
      }
    }
    out += ',';
    append_real(out, r.res.masscon);
    for (int b = 1; b <= NLWAV; ++b) {
      out += ',';
      append_real(out, r.res.rhosfc(b));
    }
    out += ',';
    append_real(out, r.res.err644);
    out += ',';
    append_int(out, r.res.eta_flag);
    out += ',';
  } else {
    // Six row fields, twelve optical depths, masscon, four surface
    // reflectances, err644 and eta_flag: all empty.
    out.append(6 + 3 * NLWAV + 1 + NLWAV + 2, ',');
    out += ',';
    out += r.reason;
  }
  out += '\n';
}

}  // namespace aod::batch
