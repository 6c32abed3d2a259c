/*
 * Turns lines of comma-separated text into retrievals, and their results back into lines. The
 * header comes first: it is parsed into a Layout that holds the position of each input column.
 * With that Layout each row fills a Pixel, the retrieval stages run on it, and the result is
 * appended to an output string as one line. A faulty header throws BatchError, whereas a faulty
 * row comes back as false with a reason, so a caller can report it and go on to the next.
 */
#include "driver/batch.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "driver/run_driver.h"
#include "driver/text_records.h"
#include "interp/interp_primitives.h"
#include "tables/aerosol_map.h"

namespace aod::batch {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text, so it lives no longer than that text. Only spaces
// and tabs are removed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(field) for each comma-separated field of `line`; stops early when
// f returns false.  Fields are not quoted: a comma always separates.
template <typename F>
void for_each_field(std::string_view line, F&& f) {
  // There is always one field more than there are commas: an empty line gives one empty field, and
  // "a,b," gives "a", "b" and an empty third.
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
  // The test is made byte by byte, so a letter that takes two bytes in UTF-8 shows as two question
  // marks.
  for (const char c : s.substr(0, 40)) {
    const auto u = static_cast<unsigned char>(c);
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
  // The longest value, the most negative 64-bit integer, takes 20 characters, so the conversion
  // cannot run out of room. to_chars writes no terminating null, hence the append up to res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// %.9g of the value: nine significant digits, correctly rounded, in the
// C locale whatever the process locale.
void append_real(std::string& out, float v) {
  char buf[32];
  // Nine significant digits are enough for a float to be read back as the same value.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 9);
  out.append(buf, res.ptr);
}

}  // namespace

// Gathers unknown, repeated and missing columns over the whole header and reports them in one
// exception; an empty column name ends the parse at once.
Layout parse_header(std::string_view header) {
  // A UTF-8 byte order mark written by some spreadsheet programs.
  if (header.substr(0, 3) == "\xEF\xBB\xBF") header.remove_prefix(3);
  if (trim(header).empty()) throw BatchError("the header line is empty");

  Layout layout;
  // kNone marks a column not seen yet. A slot that holds anything else when its name turns up
  // again is a duplicate, and one still at kNone after the loop is missing.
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
    // A comma at the end of the header lands here too, as it opens one more, empty field. The
    // position reported counts from 1.
    if (name.empty()) {
      throw BatchError("the header has an empty column name at position " +
                       std::to_string(index + 1));
    }
    if (slot == nullptr) {
      unknown.push_back(shown(name));
    } else if (*slot != Layout::kNone) {
      // This name equals one of the known columns, so it can be printed as it stands, unlike an
      // unknown one.
      duplicated.push_back(std::string(name));
    } else {
      *slot = index;
    }
    ++index;
    return true;
  });
  // The id column counts here as well, since parse_row compares this with the number of all fields
  // in a row.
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
    throw BatchError("header: " + problems + " (the columns are " + expected +
                     " in any order, and optionally id)");
  }
  // From here on every input column has exactly one position; only id may still be kNone.
  return layout;
}

// Outcomes that come from the inversion's PixelStatus take their text from status_code, so both
// spell them alike; the rest are spelled here.
const char* outcome_code(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok:
      return "ok";
    case Outcome::outside_window:
      return "outside_window";
    case Outcome::outside_gate:
      return "outside_gate";
    case Outcome::reflectance_guard:
      return status_code(PixelStatus::reflectance_guard);
    case Outcome::outside_map:
      return status_code(PixelStatus::outside_map);
    case Outcome::bad_map_digit:
      return status_code(PixelStatus::bad_map_digit);
    case Outcome::angle_outside_table:
      return status_code(PixelStatus::angle_outside_table);
    case Outcome::height_outside_range:
      return status_code(PixelStatus::height_outside_range);
    case Outcome::nonpositive_table_value:
      return status_code(PixelStatus::nonpositive_table_value);
    case Outcome::bad_row:
      return "bad_row";
  }
  return "unknown";
}

// A status that matches no case falls through to bad_row.
Outcome outcome_of(PixelStatus status) {
  switch (status) {
    case PixelStatus::inverted:
      return Outcome::ok;
    case PixelStatus::reflectance_guard:
      return Outcome::reflectance_guard;
    case PixelStatus::outside_map:
      return Outcome::outside_map;
    case PixelStatus::bad_map_digit:
      return Outcome::bad_map_digit;
    case PixelStatus::angle_outside_table:
      return Outcome::angle_outside_table;
    case PixelStatus::height_outside_range:
      return Outcome::height_outside_range;
    case PixelStatus::nonpositive_table_value:
      return Outcome::nonpositive_table_value;
  }
  return Outcome::bad_row;
}

// On failure px may be partly filled, because values are stored as they are parsed. The id is a
// view into line, with any blanks around it kept, so line must outlive its use.
bool parse_row(std::string_view line, const Layout& layout, Pixel& px, std::string_view& id,
               std::string& reason) {
  // Cleared first, so that a row without an id does not keep the one of the row before.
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
    // Surplus fields are counted but not stored: a long row cannot write past the array, and the
    // message still gives its true length.
    if (n < kMaxKept) kept[n] = f;
    if (n == layout.id) id = f;
    ++n;
    return true;
  });
  // Past this check each position below layout.fields has its token in kept, which the loop over
  // positions relies on.
  if (n != layout.fields) {
    reason = (n < layout.fields ? "missing fields: " : "too many fields: ") + std::to_string(n) +
             " where the header has " + std::to_string(layout.fields);
    return false;
  }

  // Values, checked in the order of the row's fields so that the first
  // problem the reader would see is the one reported.
  std::array<float*, kNumInputColumns - 1> reals{
      &px.refw466_l, &px.refw644_l, &px.refw212_l,  &px.mthet0,     &px.mphi0,
      &px.mthet,     &px.mphi,      &px.lon_center, &px.lat_center, &px.mhght};
  for (std::size_t pos = 0; pos < layout.fields; ++pos) {
    // Looks up which input column stands at this position. In a header that begins with id,
    // position 0 matches none, so c runs to kNumInputColumns and the field is skipped.
    std::size_t c = 0;
    while (c < kNumInputColumns && layout.field[c] != pos) ++c;
    if (c == kNumInputColumns) continue;  // the id
    const std::string_view token = trim(kept[pos]);
    const std::string_view name = kInputColumns[c];
    if (token.empty()) {
      reason = std::string(name) + " is empty";
      return false;
    }
    // The pointers in reals must keep the order of kInputColumns, as c indexes both. The one
    // column beyond them is the month, read as an integer.
    if (c < reals.size()) {
      if (!text::parse_real(token, 0, *reals[c])) {
        reason = std::string(name) + " is not a number: " + shown(token);
        return false;
      }
    } else if (!text::parse_int(token, px.imonth)) {
      reason = std::string(name) + " is not an integer: " + shown(token);
      return false;
    }
  }
  // retrieve uses the season less one as an array index, so a month without a season must be
  // stopped here.
  if (season_of_month(px.imonth) == 0) {
    reason = "month " + std::to_string(px.imonth) + " outside 1 to 12";
    return false;
  }
  return true;
}

// Expects a pixel that parse_row accepted. It writes the relative azimuth and the scattering angle
// into px, each before the stage that reads it, and resets out so that one RowResult can serve
// many rows.
void retrieve(const DataSet& data, Pixel& px, RowResult& out) {
  out.res = Results{};
  out.reason.clear();
  // Stays at -1 when the pixel fails the window test, before a path is chosen. A pixel outside the
  // gate has 0 instead, and append_row prints that 0 but leaves -1 blank.
  out.iproce = -1;
  px.mdphi = relative_azimuth(px.mphi0, px.mphi);
  if (!inside_window(px.mthet0, px.mthet, px.mdphi)) {
    out.outcome = Outcome::outside_window;
    return;
  }
  px.scat_angle_land = compute_scattangle_land(px.mthet0, px.mthet, px.mdphi);
  const float urban_per = urban_percent(data, px.lat_center, px.lon_center);
  out.iproce = processing_path(px.refw212_l, px.mthet0, px.mthet);
  if (out.iproce == 0) {
    out.outcome = Outcome::outside_gate;
    return;
  }
  // Seasons count from 1 and the array from 0. A season of 0 would become -1 and wrap to a huge
  // index in the cast.
  const AerosolMap& season =
      data.map->seasons[static_cast<std::size_t>(season_of_month(px.imonth) - 1)];
  out.outcome = outcome_of(process_land_inver(out.iproce, px, *data.tables, season, urban_per,
                                              data.instrument, out.res, nullptr));
}

// Names 29 columns, with four bands written out for each spectral quantity. The order must match
// what append_row writes in both of its branches.
std::string output_header() {
  return "id,status,iproce,AER_TYPE,AOD553,ETA,AODFine,Angstrom,FitErr,"
         "aod1,aod2,aod3,aod4,aodf1,aodf2,aodf3,aodf4,aodc1,aodc2,aodc3,aodc4,"
         "masscon,rhosfc1,rhosfc2,rhosfc3,rhosfc4,err644,eta_flag,reason";
}

// Adds to the end of out, so rows can be collected in one string. Each row has 28 commas whatever
// its outcome, which keeps the columns aligned with the header.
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
    // All bands of one quantity are written before the next quantity starts, and the bands count
    // from 1.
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
    // Leaves the reason column empty for a retrieved row.
    out += ',';
  } else {
    // Six row fields, twelve optical depths, masscon, four surface
    // reflectances, err644 and eta_flag: all empty.
    out.append(6 + 3 * NLWAV + 1 + NLWAV + 2, ',');
    // The append above gives 6 + 12 + 1 + 4 + 2 = 25 commas; with the two before iproce and this
    // one that makes 28. The reason goes out unquoted and so must hold no comma, which is why
    // shown replaces commas in the tokens it quotes.
    out += ',';
    out += r.reason;
  }
  out += '\n';
}

}  // namespace aod::batch
