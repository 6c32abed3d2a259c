// Bad input, end to end: the single-pixel program run on demo data in which
// one file has been removed, emptied, cut short, garbled, replaced by a
// directory, or given NaN, infinite, huge, very long or binary content.
// Whatever it is fed, the program must give a stated outcome: a stop with
// one message naming the file (exit 1), a pixel that is not inverted (exit
// 0, one message), a quiet end without a row (exit 0), or, when the damage
// lies where nothing reads it, exactly the run on the intact files.
//
// Each case of the table states its exit status, its whole stdout and its
// whole CSV.  "Intact" means byte for byte the stdout and CSV of the same
// instrument's run on the undamaged demo files, itself checked to be an
// inverted pixel.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

namespace fs = std::filesystem;
using e2e::LandInput;
using e2e::RunResult;
using e2e::Sandbox;

const std::string kHeaderOnly = e2e::kCsvHeader + "\n";
const std::string kInput = "land_input.dat";
const std::string kMap = "aerosol_land_map.v3";
const std::string kUrban = "urban_global.dat";
const std::string kCsv = e2e::kCsvName;

// Band files in band order.
std::vector<std::string> band_files(const std::string& flag) {
  if (flag == "MODIS") {
    return {"lookup_land_w0466.v4", "lookup_land_w0554.v4", "lookup_land_w0645.v4",
            "lookup_land_w2113.v4"};
  }
  return {"lookup_land_w0488.npp3", "lookup_land_w0554.v4", "lookup_land_w0670.npp3",
          "lookup_land_w2257.npp3"};
}

// ---------------------------------------------------------------------------
// Console lines of the demo pixel (July, procedure 1, zero urban share).

std::string flag_and_reading(const std::string& flag) {
  return " Sat_flag" + flag + "\n" + e2e::reading_line(flag);
}
std::string up_to_season(const std::string& flag) { return flag_and_reading(flag) + " MMM JJA\n"; }
std::string up_to_path(const std::string& flag, int iproce) {
  return up_to_season(flag) + (flag == "MODIS" ? " Urban_per   0.00000000    \n" : "") +
         " IPROCE            " + std::to_string(iproce) + "\n";
}

// ---------------------------------------------------------------------------
// Editing the staged files.

// A file name as part of a test name.
std::string ident(std::string s) {
  for (char& ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return s;
}

std::vector<std::string> lines_of(const Sandbox& box, const std::string& name) {
  return e2e::split_lines(box.read(name));
}

void write_lines(const Sandbox& box, const std::string& name, const std::vector<std::string>& l,
                 const std::string& eol = "\n") {
  std::string text;
  for (const std::string& s : l) text += s + eol;
  box.write(name, text);
}

// Replaces `name` by an empty directory.
void make_directory(const Sandbox& box, const std::string& name) {
  fs::remove(box.file(name));
  fs::create_directory(box.file(name));
}

// Applies `edit` to every line of a band file for which `pick` holds.
// Line kinds within a model block of 2 + 7 x 201 lines: 0 view zenith axis,
// 1 azimuth axis, then per optical depth block: 0 skipped, 1 optical
// properties, 2 wavelength, and per solar zenith block of 18 lines: 0 solar
// zenith, 1 transmission, 2 skipped, 3..17 path reflectance.
enum class Kind {
  view_axis,
  azimuth_axis,
  tau_skip,
  properties,
  wavelength,
  solar_zenith,
  transmission,
  sza_skip,
  path
};
Kind kind_of(std::size_t index) {
  const std::size_t m = index % 1409;
  if (m == 0) return Kind::view_axis;
  if (m == 1) return Kind::azimuth_axis;
  const std::size_t t = (m - 2) % 201;
  if (t == 0) return Kind::tau_skip;
  if (t == 1) return Kind::properties;
  if (t == 2) return Kind::wavelength;
  const std::size_t s = (t - 3) % 18;
  if (s == 0) return Kind::solar_zenith;
  if (s == 1) return Kind::transmission;
  if (s == 2) return Kind::sza_skip;
  return Kind::path;
}

void edit_table(const Sandbox& box, const std::string& name, Kind kind,
                const std::function<void(std::string&)>& edit) {
  std::vector<std::string> l = lines_of(box, name);
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (kind_of(i) == kind) edit(l[i]);
  }
  write_lines(box, name, l);
}

// Every one of the sixteen 11-column fields of a path reflectance line.
std::function<void(std::string&)> all_path_fields(const std::string& value) {
  const std::string field = std::string(11 - value.size(), ' ') + value;
  return [field](std::string& line) {
    line.clear();
    for (int k = 0; k < 16; ++k) line += field;
  };
}

// Byte offset of the urban grid value at the demo pixel (lon -60.3,
// lat -10.2): the node nearest by the lookup's own rule.
std::size_t demo_urban_offset() {
  const long i = std::lround((-60.3f + 180.0f) / 0.1f) + 1;
  const long j = std::lround((-10.2f + 90.0f) / 0.1f) + 1;
  return static_cast<std::size_t>(4 + 4 * ((i - 1) + 3601 * (j - 1)));
}

std::string le32(std::int32_t v) {
  std::string s(4, '\0');
  const auto u = static_cast<std::uint32_t>(v);
  for (int k = 0; k < 4; ++k) s[static_cast<std::size_t>(k)] = static_cast<char>(u >> (8 * k));
  return s;
}
constexpr std::int32_t kRecord = 3601 * 1801 * 4;

// ---------------------------------------------------------------------------
// The table of cases.

enum class Outcome {
  stop,              // exit 1, `out`, header-only CSV, one message naming `names`
  not_inverted,      // exit 0, `out`, header-only CSV, one message
  quiet,             // exit 0, `out`, header-only CSV, no message
  row,               // exit 0, `out`, header and `row`, no message
  intact,            // exit 0, stdout and CSV of the intact run, no message
  intact_urban_nan,  // the same, but the urban line shows NaN: the surface
                     // model's urban tests are false for NaN, as for 0
  csv_refused,       // exit 1, no stdout, one message naming the CSV; the entry
                     // in its place is left as it was
  intact_warned,     // stdout and CSV of the intact run, and one warning line
                     // on stderr holding `names`
};

struct Case {
  std::string name;
  std::string flag;
  std::function<void(Sandbox&)> damage;
  Outcome outcome;
  std::string out;    // stop, not_inverted, quiet, row
  std::string names;  // stop, intact_warned: what the message names (file, and line if given)
  std::string row;    // row: the CSV line after the header
};

using Damage = std::function<void(Sandbox&)>;

// Rewrites the pixel file with one value replaced by `value`.
Damage set_field(std::string LandInput::*field, const std::string& value) {
  return [field, value](Sandbox& box) {
    LandInput in = box.land_input();
    in.*field = value;
    box.write_land_input(in);
  };
}

// Rewrites the pixel file as `edit` makes its text.
Damage raw_input(std::function<std::string(const std::string&)> edit) {
  return [edit](Sandbox& box) { box.write(kInput, edit(box.land_input().text())); };
}

std::vector<Case> make_cases() {
  std::vector<Case> c;
  const std::string M = "MODIS";
  const std::string V = "VIIRS";

  // --- land_input.dat: missing, empty, directory, short, garbled.
  for (const std::string& f : {M, V}) {
    c.push_back({"InputMissing_" + f, f, [](Sandbox& b) { b.remove(kInput); }, Outcome::stop, "",
                 kInput, ""});
  }
  c.push_back({"InputEmpty", M, raw_input([](const std::string&) { return std::string(); }),
               Outcome::stop, "", kInput, ""});
  c.push_back({"InputIsADirectory", M, [](Sandbox& b) { make_directory(b, kInput); }, Outcome::stop,
               "", kInput, ""});
  c.push_back({"InputOnlyFiveLines", M, raw_input([](const std::string& t) {
                 std::size_t pos = 0;
                 for (int k = 0; k < 5; ++k) pos = t.find('\n', pos) + 1;
                 return t.substr(0, pos);
               }),
               Outcome::stop, "", kInput, ""});
  c.push_back({"InputEndsInsideTheGeometryLine", M,
               raw_input([](const std::string& t) { return t.substr(0, t.find("150.0") + 5); }),
               Outcome::stop, "", kInput, ""});
  c.push_back({"InputNoFlagLine", M,
               raw_input([](const std::string& t) { return t.substr(0, t.rfind("MODIS")); }),
               Outcome::stop, "", kInput, ""});
  // A height missing from line 6: the reading goes on to the month's label
  // on line 7, and the message blames line 6 and the height, not the label.
  c.push_back({"InputHeightMissing", M, set_field(&LandInput::height_km, ""), Outcome::stop, "",
               kInput +
                   ", line 6: the record of longitude, latitude, height runs short: height (3 of "
                   "3) is missing; it was sought on line 7: cannot read \"month\" as a real",
               ""});
  c.push_back({"InputLettersInAReflectance", M, set_field(&LandInput::refw644, "0.0x862"),
               Outcome::stop, "", kInput, ""});
  // Only E and D make an exponent; the message names the line.
  c.push_back({"InputQExponentInAReflectance", M, set_field(&LandInput::refw644, "0.70Q-1"),
               Outcome::stop, "", kInput + ", line 2", ""});
  c.push_back({"InputBinaryBytesInAReflectance", M,
               set_field(&LandInput::refw466, std::string("0.11\0\377\001", 7)), Outcome::stop, "",
               kInput, ""});
  c.push_back({"InputEmptyValueBetweenCommas", M, set_field(&LandInput::refw466, "0.1,,"),
               Outcome::stop, "", kInput, ""});
  c.push_back(
      {"InputMonthNaN", M, set_field(&LandInput::month, "NaN"), Outcome::stop, "", kInput, ""});
  c.push_back(
      {"InputMonthHuge", M, set_field(&LandInput::month, "1e39"), Outcome::stop, "", kInput, ""});
  c.push_back({"InputMonthOverflows", M, set_field(&LandInput::month, "99999999999"), Outcome::stop,
               "", kInput, ""});
  c.push_back({"InputMonthWithTwoSigns", M, set_field(&LandInput::month, "+-8"), Outcome::stop, "",
               kInput, ""});
  c.push_back(
      {"InputMonthAsReal", M, set_field(&LandInput::month, "8.0"), Outcome::stop, "", kInput, ""});
  c.push_back({"InputFlagOfBinaryBytes", M, set_field(&LandInput::flag, "\001\002\377"),
               Outcome::stop, " Sat_flag\001\002\377\n", kInput, ""});
  c.push_back({"InputUnclosedQuoteInFlag", M, set_field(&LandInput::flag, "'MODIS"), Outcome::stop,
               "", kInput, ""});

  // --- land_input.dat: content where nothing reads it.
  c.push_back({"InputBinaryLabelLines", M, raw_input([](const std::string& t) {
                 std::vector<std::string> l = e2e::split_lines(t);
                 for (std::size_t k = 0; k < l.size(); k += 2)
                   l[k] = std::string("\0\377\r\t\033", 5);
                 std::string s;
                 for (const std::string& x : l) s += x + "\n";
                 return s;
               }),
               Outcome::intact, "", "", ""});
  c.push_back({"InputMegabyteLabelLine", M, raw_input([](const std::string& t) {
                 return std::string(1 << 20, 'L') + t.substr(t.find('\n'));
               }),
               Outcome::intact, "", "", ""});
  c.push_back({"InputMegabyteAfterTheValues", M, raw_input([](const std::string& t) {
                 const std::size_t eol = t.find('\n', t.find('\n') + 1);
                 return t.substr(0, eol) + std::string(1 << 20, ' ') + "junk\001" + t.substr(eol);
               }),
               Outcome::intact, "", "", ""});
  c.push_back({"InputLongTrailingZeros", M,
               [](Sandbox& b) {
                 LandInput in = b.land_input();
                 in.refw466 += std::string(100000, '0');
                 b.write_land_input(in);
               },
               Outcome::intact, "", "", ""});
  c.push_back({"InputCrLfLineEnds", M, raw_input([](const std::string& t) {
                 std::string s;
                 for (const char ch : t) s += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
                 return s;
               }),
               Outcome::intact, "", "", ""});

  // --- land_input.dat: NaN, infinities and 1e39 (beyond single precision)
  // in every real of the pixel.
  struct FieldOutcome {
    const char* name;
    std::string LandInput::*field;
    Outcome outcome;
    std::string out;
  };
  const FieldOutcome fields[] = {
      // A reflectance of 99999 or more, or NaN, is dropped silently after
      // the gate; 1e39 is infinite in single precision.
      {"Refw466", &LandInput::refw466, Outcome::quiet, up_to_path(M, 1)},
      {"Refw644", &LandInput::refw644, Outcome::quiet, up_to_path(M, 1)},
      // The 2.1 um gate refuses them all, with one sentence saying so.
      {"Refw212", &LandInput::refw212, Outcome::not_inverted, up_to_path(M, 0)},
      // Outside the geometry window (an azimuth that is not finite makes the
      // relative azimuth NaN), with one sentence saying so.
      {"SolarZenith", &LandInput::solar_zenith, Outcome::not_inverted, up_to_season(M)},
      {"SolarAzimuth", &LandInput::solar_azimuth, Outcome::not_inverted, up_to_season(M)},
      {"ViewZenith", &LandInput::view_zenith, Outcome::not_inverted, up_to_season(M)},
      {"ViewAzimuth", &LandInput::view_azimuth, Outcome::not_inverted, up_to_season(M)},
      // Not on the map (and a zero urban share); no height correction.
      {"Longitude", &LandInput::lon, Outcome::not_inverted, up_to_path(M, 1)},
      {"Latitude", &LandInput::lat, Outcome::not_inverted, up_to_path(M, 1)},
      {"Height", &LandInput::height_km, Outcome::not_inverted, up_to_path(M, 1)},
  };
  const std::pair<const char*, const char*> values[] = {{"NaN", "NaN"},
                                                        {"Inf", "Inf"},
                                                        {"MinusInfinity", "-Infinity"},
                                                        {"1e39", "1e39"},
                                                        {"Minus1e39", "-1.0D39"}};
  for (const FieldOutcome& f : fields) {
    for (const auto& [vname, value] : values) {
      const bool negative = value[0] == '-';
      const bool reflectance = f.field == &LandInput::refw466 || f.field == &LandInput::refw644;
      if (reflectance && negative) continue;  // below the guard: see the cases after the loop
      c.push_back({std::string("Input") + f.name + vname, M, set_field(f.field, value), f.outcome,
                   f.out, "", ""});
    }
  }
  // Minus infinity at 0.47 um passes the guard (it is below 99999) and
  // propagates as the computation's arithmetic gives it: every optical
  // depth is NaN, the weight search keeps its first trial, the error is
  // infinite.
  const std::string nan4 = "              NaN              NaN              NaN              NaN\n";
  c.push_back({"InputRefw466MinusInfinity", M, set_field(&LandInput::refw466, "-Inf"), Outcome::row,
               up_to_path(M, 1) + " AOD " + nan4 + " AODF " + nan4 + " AODC " + nan4, "",
               "  3,    NaN, 0.0000,    NaN,*******,    Inf,"});

  // --- Band tables, for each file of each instrument.
  for (const std::string& f : {M, V}) {
    for (const std::string& t : band_files(f)) {
      const std::string stem = "Table_" + f + "_" + ident(t) + "_";
      const std::string out = flag_and_reading(f);
      c.push_back(
          {stem + "Missing", f, [t](Sandbox& b) { b.remove(t); }, Outcome::stop, out, t, ""});
      c.push_back(
          {stem + "Empty", f, [t](Sandbox& b) { b.write(t, ""); }, Outcome::stop, out, t, ""});
      c.push_back({stem + "IsADirectory", f, [t](Sandbox& b) { make_directory(b, t); },
                   Outcome::stop, out, t, ""});
      c.push_back({stem + "OneLineShort", f,
                   [t](Sandbox& b) {
                     std::vector<std::string> l = lines_of(b, t);
                     l.resize(7044);
                     write_lines(b, t, l);
                   },
                   Outcome::stop, out, t, ""});
      c.push_back({stem + "LettersInTheLastPathLine", f,
                   [t](Sandbox& b) {
                     std::vector<std::string> l = lines_of(b, t);
                     l[7044].replace(0, 11, "  0.1ab2E+0");
                     write_lines(b, t, l);
                   },
                   Outcome::stop, out, t, ""});
    }
  }
  const std::string t466 = "lookup_land_w0466.v4";
  const std::string t213 = "lookup_land_w2113.v4";
  const std::string out_m = flag_and_reading(M);
  c.push_back({"TableBinaryBytesInAProperty", M,
               [t466](Sandbox& b) {
                 edit_table(b, t466, Kind::properties,
                            [](std::string& l) { l.replace(20, 3, std::string("\0\377\001", 3)); });
               },
               Outcome::stop, out_m, t466, ""});
  // Only E and D make an exponent: the first path reflectance line (line 9).
  c.push_back({"TableQExponentInAPathReflectance", M,
               [t466](Sandbox& b) {
                 std::vector<std::string> l = lines_of(b, t466);
                 l[8].replace(0, 11, "    1.2Q-01");
                 write_lines(b, t466, l);
               },
               Outcome::stop, out_m, t466 + ", line 9", ""});
  c.push_back({"TableNaNWordInAnAxis", M,
               [t213](Sandbox& b) {
                 edit_table(b, t213, Kind::azimuth_axis,
                            [](std::string& l) { l.replace(5, 8, "NotANumb"); });
               },
               Outcome::stop, out_m, t213, ""});
  // Where nothing is read: skipped lines, columns past the last field,
  // line ends, lines after the last block.
  c.push_back({"TableBinarySkippedLines", M,
               [t466](Sandbox& b) {
                 edit_table(b, t466, Kind::sza_skip,
                            [](std::string& l) { l = std::string("\0\377\033x", 4); });
                 edit_table(b, t466, Kind::tau_skip, [](std::string& l) { l.clear(); });
               },
               Outcome::intact, "", "", ""});
  c.push_back({"TableMegabyteAfterTheFields", M,
               [t466](Sandbox& b) {
                 std::vector<std::string> l = lines_of(b, t466);
                 l[8].resize(176, ' ');
                 l[8] += std::string(1 << 20, '#');
                 write_lines(b, t466, l);
               },
               Outcome::intact, "", "", ""});
  c.push_back({"TableCrLfLineEnds", M,
               [t213](Sandbox& b) { write_lines(b, t213, lines_of(b, t213), "\r\n"); },
               Outcome::intact, "", "", ""});
  c.push_back({"TableTrailingGarbageLines", M,
               [t213](Sandbox& b) {
                 b.write(t213, b.read(t213) + "garbage\001\n" + std::string(5000, 'z') + "\n");
               },
               Outcome::intact, "", "", ""});
  // NaN at the first azimuth node, which the demo geometry (60 degrees)
  // does not bracket.
  c.push_back({"TableNaNAtAnUnusedAzimuthNode", M,
               [t466](Sandbox& b) {
                 edit_table(b, t466, Kind::path,
                            [](std::string& l) { l.replace(0, 11, "        NaN"); });
               },
               Outcome::intact, "", "", ""});
  // Non-finite values where the pixel reads them: every path reflectance
  // of a band.  1.0E+39 overflows single precision to infinity.
  // (The 2.1 um band is outside the height correction and its check.)
  for (const std::string& t : {t466}) {
    for (const auto& [vname, value] : {std::pair<const char*, const char*>{"NaN", "NaN"},
                                       {"Infinity", "Infinity"},
                                       {"1E39", "1.0E+39"},
                                       {"Minus1E39", "-1.0E+39"}}) {
      c.push_back({"Table_" + ident(t) + "_AllPathReflectances" + vname, M,
                   [t, v = value](Sandbox& b) { edit_table(b, t, Kind::path, all_path_fields(v)); },
                   Outcome::not_inverted, up_to_path(M, 1), "", ""});
    }
  }

  // --- The aerosol-type map.
  for (const std::string& f : {M, V}) {
    const std::string out = flag_and_reading(f);
    c.push_back(
        {"MapMissing_" + f, f, [](Sandbox& b) { b.remove(kMap); }, Outcome::stop, out, kMap, ""});
    c.push_back(
        {"MapEmpty_" + f, f, [](Sandbox& b) { b.write(kMap, ""); }, Outcome::stop, out, kMap, ""});
  }
  c.push_back({"MapIsADirectory", M, [](Sandbox& b) { make_directory(b, kMap); }, Outcome::stop,
               out_m, kMap, ""});
  c.push_back({"MapOneLineShort", M,
               [](Sandbox& b) {
                 std::vector<std::string> l = lines_of(b, kMap);
                 l.resize(723);
                 write_lines(b, kMap, l);
               },
               Outcome::stop, out_m, kMap, ""});
  c.push_back({"MapLetterInADigitPosition", M,
               [](Sandbox& b) {
                 std::vector<std::string> l = lines_of(b, kMap);
                 l[50][98] = 'x';
                 write_lines(b, kMap, l);
               },
               Outcome::stop, out_m, kMap, ""});
  c.push_back({"MapSignInADigitPosition", M,
               [](Sandbox& b) {
                 std::vector<std::string> l = lines_of(b, kMap);
                 l[600][0] = '-';
                 write_lines(b, kMap, l);
               },
               Outcome::stop, out_m, kMap, ""});
  c.push_back({"MapBinaryByteInADigitPosition", M,
               [](Sandbox& b) {
                 std::vector<std::string> l = lines_of(b, kMap);
                 l[723][718] = '\0';
                 write_lines(b, kMap, l);
               },
               Outcome::stop, out_m, kMap, ""});
  c.push_back({"MapBinarySeparatorsAndLabels", M,
               [](Sandbox& b) {
                 std::vector<std::string> l = lines_of(b, kMap);
                 for (std::size_t k = 0; k < l.size(); ++k) {
                   if (k % 181 == 0) {
                     l[k] = std::string("\0\377 9999", 7);
                   } else {
                     for (std::size_t p = 1; p < l[k].size(); p += 2) l[k][p] = '\377';
                   }
                 }
                 write_lines(b, kMap, l);
               },
               Outcome::intact, "", "", ""});
  c.push_back({"MapMegabyteAfterARow", M,
               [](Sandbox& b) {
                 std::vector<std::string> l = lines_of(b, kMap);
                 l[1] += std::string(1 << 20, '7');
                 write_lines(b, kMap, l);
               },
               Outcome::intact, "", "", ""});
  c.push_back({"MapCrLfLineEnds", M,
               [](Sandbox& b) { write_lines(b, kMap, lines_of(b, kMap), "\r\n"); }, Outcome::intact,
               "", "", ""});

  // --- The urban grid (read for MODIS only).
  c.push_back(
      {"UrbanMissing", M, [](Sandbox& b) { b.remove(kUrban); }, Outcome::intact, "", "", ""});
  c.push_back(
      {"UrbanEmpty", M, [](Sandbox& b) { b.write(kUrban, ""); }, Outcome::intact, "", "", ""});
  c.push_back({"UrbanThreeBytes", M, [](Sandbox& b) { b.write(kUrban, "\x64\x4a\x8b"); },
               Outcome::stop, out_m, kUrban, ""});
  c.push_back({"UrbanIsADirectory", M, [](Sandbox& b) { make_directory(b, kUrban); }, Outcome::stop,
               out_m, kUrban, ""});
  c.push_back({"UrbanLengthOneShort", M,
               [](Sandbox& b) {
                 std::string s = b.read(kUrban);
                 s.replace(0, 4, le32(kRecord - 1));
                 b.write(kUrban, s);
               },
               Outcome::stop, out_m, kUrban, ""});
  c.push_back({"UrbanNegativeLength", M,
               [](Sandbox& b) {
                 std::string s = b.read(kUrban);
                 s.replace(0, 4, le32(-kRecord));
                 b.write(kUrban, s);
               },
               Outcome::stop, out_m, kUrban, ""});
  c.push_back({"UrbanCutInsideTheGrid", M,
               [](Sandbox& b) {
                 std::string s = b.read(kUrban);
                 s.resize(4 + static_cast<std::size_t>(kRecord) - 1);
                 b.write(kUrban, s);
               },
               Outcome::stop, out_m, kUrban, ""});
  c.push_back({"UrbanText", M, [](Sandbox& b) { b.write(kUrban, "hello, urban world\n"); },
               Outcome::stop, out_m, kUrban, ""});
  c.push_back({"UrbanLongerRecord", M,
               [](Sandbox& b) {
                 std::string s = b.read(kUrban).substr(0, 4 + static_cast<std::size_t>(kRecord));
                 s.replace(0, 4, le32(kRecord + 8));
                 s += std::string("\377\377\377\377\377\377\377\377", 8) + le32(kRecord + 8);
                 b.write(kUrban, s);
               },
               Outcome::intact, "", "", ""});
  c.push_back({"UrbanWithoutTrailingLength", M,
               [](Sandbox& b) {
                 b.write(kUrban, b.read(kUrban).substr(0, 4 + static_cast<std::size_t>(kRecord)));
               },
               Outcome::intact, "", "", ""});
  c.push_back({"UrbanNaNAtThePixel", M,
               [](Sandbox& b) {
                 std::string s = b.read(kUrban);
                 s.replace(demo_urban_offset(), 4, std::string("\0\0\300\177", 4));
                 b.write(kUrban, s);
               },
               Outcome::intact_urban_nan, "", "", ""});
  c.push_back({"UrbanIsADirectoryForViirs", V, [](Sandbox& b) { make_directory(b, kUrban); },
               Outcome::intact, "", "", ""});

  // --- The result file cannot be written.
  // --- A table or map cut inside its last line, with no line end: read as
  // before (the cut columns as blanks, here where the demo pixel does not
  // look), with a warning naming the file and line.
  const auto cut_last_line = [](const std::string& name, std::size_t keep) -> Damage {
    return [name, keep](Sandbox& b) {
      std::string s = b.read(name);
      s.pop_back();  // the last line end
      s.resize(s.rfind('\n') + 1 + keep);
      b.write(name, s);
    };
  };
  c.push_back({"TableCutInsideItsLastLine", M, cut_last_line(t213, 100), Outcome::intact_warned, "",
               "retrieve_land_aod: warning: ./" + t213 + ", line 7045: ", ""});
  c.push_back({"MapCutInsideItsLastLine", V, cut_last_line(kMap, 718), Outcome::intact_warned, "",
               "retrieve_land_aod: warning: ./" + kMap + ", line 724: ", ""});

  c.push_back({"CsvIsADirectory", M, [](Sandbox& b) { make_directory(b, kCsv); },
               Outcome::csv_refused, "", "", ""});
  c.push_back(
      {"CsvLinksIntoAMissingDirectory", M,
       [](Sandbox& b) { fs::create_symlink(b.work() / "no_such_dir" / "x.csv", b.file(kCsv)); },
       Outcome::csv_refused, "", "", ""});
  c.push_back({"CsvOnAFullDevice", V,
               [](Sandbox& b) { fs::create_symlink("/dev/full", b.file(kCsv)); },
               Outcome::csv_refused, "", "", ""});

  // --- Two bad files at once: the one named is the one a pass that opens
  // and reads the band tables in order, then the map and the urban grid,
  // then parses the bands in order and the map, meets first.
  const std::vector<std::string> tm = band_files(M);
  const auto missing = [](const std::string& name) -> Damage {
    return [name](Sandbox& b) { b.remove(name); };
  };
  const auto garbled = [](const std::string& name, std::size_t line) -> Damage {
    return [name, line](Sandbox& b) {
      std::vector<std::string> l = lines_of(b, name);
      l[line].replace(0, 3, "x.y");
      write_lines(b, name, l);
    };
  };
  const auto both = [](Damage first, Damage second) -> Damage {
    return [first, second](Sandbox& b) {
      first(b);
      second(b);
    };
  };
  const Damage bad_urban = [](Sandbox& b) { b.write(kUrban, "\x64\x4a\x8b"); };
  struct TwoBad {
    const char* name;
    Damage damage;
    std::string names;
  };
  const TwoBad two_bad[] = {
      {"FirstOfTwoMissingBands", both(missing(tm[1]), missing(tm[0])), tm[0]},
      {"MissingLastBandBeforeGarbledSecond", both(garbled(tm[1], 9), missing(tm[3])), tm[3]},
      {"GarbledFirstBandBeforeGarbledLast", both(garbled(tm[3], 8), garbled(tm[0], 7000)), tm[0]},
      {"MissingMapBeforeGarbledBand", both(garbled(tm[2], 8), missing(kMap)), kMap},
      {"GarbledBandBeforeGarbledMap", both(garbled(kMap, 1), garbled(tm[2], 8)), tm[2]},
      {"BadUrbanGridBeforeGarbledBand", both(garbled(tm[1], 8), bad_urban), kUrban},
      {"MissingMapBeforeBadUrbanGrid", both(bad_urban, missing(kMap)), kMap},
  };
  for (const TwoBad& k : two_bad) {
    c.push_back({std::string("TwoBad_") + k.name, M, k.damage, Outcome::stop, out_m, k.names, ""});
  }
  return c;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = make_cases();
  return all;
}

// ---------------------------------------------------------------------------
// Running a case.

struct Reference {
  RunResult run;
  std::string csv;
};

// The intact run of an instrument's demo data, once per test binary.
const Reference& intact(const std::string& flag) {
  static std::map<std::string, Reference> done;
  auto it = done.find(flag);
  if (it == done.end()) {
    Sandbox box;
    box.stage_demo_data(flag);
    Reference ref{box.run_retrieval(), box.csv()};
    it = done.emplace(flag, ref).first;
  }
  return it->second;
}

// The entry that stands where the CSV would be: its kind, and for a
// symbolic link its target.
std::string describe_entry(const fs::path& p) {
  const fs::file_status st = fs::symlink_status(p);
  if (fs::is_symlink(st)) return "link to " + fs::read_symlink(p).string();
  if (fs::is_directory(st)) return fs::is_empty(p) ? "empty directory" : "directory";
  if (fs::exists(st)) return "file";
  return "nothing";
}

void expect_one_line(const std::string& err) {
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one message line expected:\n" << err;
}

class BadInput : public ::testing::TestWithParam<Case> {};

TEST_P(BadInput, GivesItsStatedOutcome) {
  const Case& k = GetParam();
  Sandbox box;
  box.stage_demo_data(k.flag);
  k.damage(box);
  const std::string before = describe_entry(box.file(kCsv));

  const RunResult r = box.run_retrieval();
  ASSERT_EQ(r.term_signal, 0) << "killed by signal " << r.term_signal << "\n" << r.err;
  SCOPED_TRACE("stderr: " + r.err);

  switch (k.outcome) {
    case Outcome::stop:
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, k.out);
      EXPECT_EQ(box.csv(), kHeaderOnly);
      expect_one_line(r.err);
      EXPECT_NE(r.err.find(k.names), std::string::npos) << "the message should name " << k.names;
      break;
    case Outcome::not_inverted:
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.out, k.out);
      EXPECT_EQ(box.csv(), kHeaderOnly);
      expect_one_line(r.err);
      break;
    case Outcome::quiet:
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.out, k.out);
      EXPECT_EQ(box.csv(), kHeaderOnly);
      EXPECT_EQ(r.err, "");
      break;
    case Outcome::row:
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.out, k.out);
      EXPECT_EQ(box.csv(), kHeaderOnly + k.row + "\n");
      EXPECT_EQ(r.err, "");
      break;
    case Outcome::intact:
    case Outcome::intact_urban_nan:
    case Outcome::intact_warned: {
      const Reference& ref = intact(k.flag);
      ASSERT_EQ(ref.run.exit_status, 0) << ref.run.err;
      ASSERT_EQ(e2e::split_lines(ref.csv).size(), 2u) << "the intact run inverts the pixel";
      std::string out = ref.run.out;
      if (k.outcome == Outcome::intact_urban_nan) {
        const std::string zero = " Urban_per   0.00000000    \n";
        ASSERT_NE(out.find(zero), std::string::npos);
        out.replace(out.find(zero), zero.size(), " Urban_per              NaN\n");
      }
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.out, out);
      EXPECT_EQ(box.csv(), ref.csv);
      if (k.outcome == Outcome::intact_warned) {
        expect_one_line(r.err);
        EXPECT_EQ(r.err.find(k.names), 0u) << "the warning should start " << k.names;
        EXPECT_NE(r.err.find("truncated"), std::string::npos);
      } else {
        EXPECT_EQ(r.err, "");
      }
      break;
    }
    case Outcome::csv_refused:
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      expect_one_line(r.err);
      EXPECT_NE(r.err.find(kCsv), std::string::npos) << "the message should name " << kCsv;
      EXPECT_EQ(describe_entry(box.file(kCsv)), before);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
