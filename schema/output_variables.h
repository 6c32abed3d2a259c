// The output of a retrieved pixel, declared once: one table of variables
// (name, type, dimensions, attributes, flag tables, fill, how a value is
// taken from a retrieval, and how the CSV shows it).  The CSV header and
// row, the NetCDF writer, the Python package's arrays and attributes and
// the trace JSON are all derived from it, so that a name, a unit, a flag
// or a fill rule is written down here and nowhere else.
//
// The names are the product's (lower-case snake case) in NetCDF, Python
// and JSON; the CSV keeps its own column names (`csv_name`, with the band
// digit 1..4 after it for a per-band variable).  Per-band variables have
// the band as their first dimension: (band, pixel dimensions...).
//
// A value is either the variable's value or "none":
// - float32 variables hold kFill (-9999, their _FillValue) for none, and
//   Python shows NaN;
// - flag variables (int8 codes, the uint32 bitmask) have no _FillValue, so
//   that every reader decodes them as integers: for none they hold a value
//   listed in their flag table with its meaning (`none_value`).  A bad row
//   has no quality flags (qa_flags 0, and an empty CSV field).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/qa_flags.h"
#include "core/uncertainty.h"
#include "driver/outcome.h"
#include "driver/text/float_format.h"
#include "inversion/results.h"
#include "schema/quality.h"

namespace aod {

enum class OutputType : std::uint8_t {
  int8,     // a code
  float32,  // a physical value; none is kFill
  uint32,   // a bitmask
  float64,  // a time: seconds that float would round to minutes
};

enum class OutputShape : std::uint8_t {
  pixel,           // one value per pixel
  band_and_pixel,  // one value per band (0.47, 0.55, 0.65, 2.1 um) and pixel, band first
};

// When a variable has a value.
enum class Presence : std::uint8_t {
  always,        // every pixel (status)
  gate_reached,  // the 2.1 um gate was reached (iproce >= 0)
  inverted,      // the outcome is ok
  shown_in_row,  // ok, and the single-pixel row shows the number (no asterisks)
  read,          // the pixel could be read (every outcome but bad_row)
};

// How the CSV writes a value that is present (an absent one is an empty
// field).
enum class CsvFormat : std::uint8_t {
  outcome_code,  // the outcome's code word
  integer,       // decimal integer
  row_integer,   // the single-pixel row's i3 field, its blanks trimmed
  row_real,      // the single-pixel row's f7.4 field, its blanks trimmed
  general,       // nine significant digits (%.9g), correctly rounded
  // Not among the result columns, so that a CSV of the default run keeps
  // its columns: a decimal integer after the reason (and the uncertainty's
  // columns), in a run that asks for it (csv_extra_columns).
  extra_integer,
};

// How the CSV writes its numbers.  `fixed` is the format above, which a
// reader of the single-pixel row expects; `plain` is for data frames: every
// real as the shortest text that reads back as the same float32 (the
// value the NetCDF output holds), and an empty field wherever the NetCDF
// output holds its fill (no -9999, no asterisks).
enum class CsvNumbers : std::uint8_t { fixed, plain };

// Where a code variable's flag table comes from.
enum class FlagTable : std::uint8_t {
  none,      // a physical value
  outcomes,  // driver/outcome.h: one value per outcome
  qa_bits,   // core/qa_flags.h: one mask per flag
  listed,    // flag_values / flag_meanings below
  // The same, the values being masks (flag_masks).
  listed_masks,
};

// The value of a variable for a retrieval, before its presence rule;
// `band` is 1..NLWAV for band variables, unused otherwise.  Integers are
// exact in a float (they stay below 2^24).
using OutputValueFn = float (*)(const PixelRetrieval& r, int band);

struct OutputVariable {
  std::string_view name;      // NetCDF, Python, JSON
  std::string_view csv_name;  // the CSV column (per-band: the stem before the band digit)
  OutputType type;
  OutputShape shape;
  Presence presence;
  CsvFormat csv;
  std::string_view long_name;
  std::string_view units;          // CF/UDUNITS; "1" dimensionless; empty: no units attribute
  std::string_view standard_name;  // empty where CF has none
  FlagTable flags;
  // FlagTable::listed and listed_masks: blank-separated values (masks)
  // and words (underscores within words).
  std::string_view flag_values;
  std::string_view flag_meanings;
  // The value that stands for none in a code or bitmask variable (listed
  // in its flag table); float32 variables use kFill.
  int none_value;
  OutputValueFn value;
};

namespace output_detail {

inline float code(int v) { return static_cast<float>(v); }

}  // namespace output_detail

// Code of aer_type and eta_flag for a pixel without a retrieval.
inline constexpr int kNoRetrievalCode = -127;

// The CSV columns after the results: why the input could not be read (or
// retrieved), for bad rows and missing inputs.
inline constexpr std::string_view kReasonColumn = "reason";

inline constexpr std::array kOutputVariables{
    OutputVariable{"status", "status", OutputType::int8, OutputShape::pixel, Presence::always,
                   CsvFormat::outcome_code, "retrieval outcome", "1", "", FlagTable::outcomes, "",
                   "", 0,
                   [](const PixelRetrieval& r, int) { return output_detail::code(static_cast<int>(r.outcome)); }},
    OutputVariable{"iproce", "iproce", OutputType::int8, OutputShape::pixel,
                   Presence::gate_reached, CsvFormat::integer,
                   "processing path chosen by the 2.1 um reflectance gate", "1", "",
                   FlagTable::listed, "-1 0 1 2",
                   "gate_not_reached not_admitted dark_surface bright_surface", -1,
                   [](const PixelRetrieval& r, int) { return output_detail::code(r.iproce); }},
    OutputVariable{"aer_type", "AER_TYPE", OutputType::int8, OutputShape::pixel,
                   Presence::inverted, CsvFormat::row_integer,
                   "aerosol model in the fine-mode slot", "1", "", FlagTable::listed,
                   "-127 1 2 3 4 5", "no_retrieval continental background smoke urban dust",
                   kNoRetrievalCode,
                   [](const PixelRetrieval& r, int) { return output_detail::code(r.results.ftable_nl); }},
    OutputVariable{"aod553", "AOD553", OutputType::float32, OutputShape::pixel,
                   Presence::shown_in_row, CsvFormat::row_real,
                   "aerosol optical depth at 0.55 um", "1",
                   "atmosphere_optical_thickness_due_to_ambient_aerosol_particles",
                   FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int) { return r.results.aod(2); }},
    OutputVariable{"eta", "ETA", OutputType::float32, OutputShape::pixel, Presence::shown_in_row,
                   CsvFormat::row_real, "fine-mode weight of the optical depth at 0.55 um", "1",
                   "", FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int) { return r.results.eta; }},
    OutputVariable{"aod_fine", "AODFine", OutputType::float32, OutputShape::pixel,
                   Presence::shown_in_row, CsvFormat::row_real,
                   "fine-mode aerosol optical depth at 0.55 um", "1", "", FlagTable::none, "", "",
                   0, [](const PixelRetrieval& r, int) { return r.results.aodf(2); }},
    OutputVariable{"angstrom", "Angstrom", OutputType::float32, OutputShape::pixel,
                   Presence::shown_in_row, CsvFormat::row_real,
                   "Angstrom exponent between 0.47 and 0.65 um", "1", "angstrom_exponent_of_ambient_aerosol_in_air", FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int) { return r.results.angstrom; }},
    OutputVariable{"fit_err", "FitErr", OutputType::float32, OutputShape::pixel,
                   Presence::shown_in_row, CsvFormat::row_real,
                   "relative fitting error at 0.65 um", "1", "", FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int) { return r.results.err644; }},
    OutputVariable{"aod", "aod", OutputType::float32, OutputShape::band_and_pixel,
                   Presence::inverted, CsvFormat::general, "aerosol optical depth", "1",
                   "atmosphere_optical_thickness_due_to_ambient_aerosol_particles",
                   FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int b) { return r.results.aod(b); }},
    OutputVariable{"aodf", "aodf", OutputType::float32, OutputShape::band_and_pixel,
                   Presence::inverted, CsvFormat::general, "fine-mode aerosol optical depth", "1",
                   "", FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int b) { return r.results.aodf(b); }},
    OutputVariable{"aodc", "aodc", OutputType::float32, OutputShape::band_and_pixel,
                   Presence::inverted, CsvFormat::general, "coarse-mode aerosol optical depth",
                   "1", "", FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int b) { return r.results.aodc(b); }},
    OutputVariable{"masscon", "masscon", OutputType::float32, OutputShape::pixel,
                   Presence::inverted, CsvFormat::general,
                   "aerosol column mass concentration (optical depth times the tables' mass "
                   "coefficient), in the unit of the lookup tables' mass concentration "
                   "coefficients",
                   "", "", FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int) { return r.results.masscon; }},
    OutputVariable{"rhosfc", "rhosfc", OutputType::float32, OutputShape::band_and_pixel,
                   Presence::inverted, CsvFormat::general,
                   "surface reflectance at the solution (-9.999 marks a 2.1 um value above 1)",
                   "1", "", FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int b) { return r.results.rhosfc(b); }},
    OutputVariable{"err644", "err644", OutputType::float32, OutputShape::pixel,
                   Presence::inverted, CsvFormat::general,
                   "relative fitting error at 0.65 um, full precision", "1",
                   "", FlagTable::none, "", "", 0,
                   [](const PixelRetrieval& r, int) { return r.results.err644; }},
    OutputVariable{"eta_flag", "eta_flag", OutputType::int8, OutputShape::pixel,
                   Presence::inverted, CsvFormat::integer, "fine-mode weight clamped into 0 to 1",
                   "1", "", FlagTable::listed, "-127 -1 0",
                   "no_retrieval weight_clamped weight_in_range", kNoRetrievalCode,
                   [](const PixelRetrieval& r, int) { return output_detail::code(r.results.eta_flag); }},
    OutputVariable{"qa_flags", "qa_flags", OutputType::uint32, OutputShape::pixel,
                   Presence::read, CsvFormat::integer, "quality flags", "1", "",
                   FlagTable::qa_bits, "", "", 0,
                   [](const PixelRetrieval& r, int) { return static_cast<float>(r.qa_flags); }},
    // schema/quality.h: the table of rules.
    OutputVariable{"aod553_quality", "aod553_quality", OutputType::int8, OutputShape::pixel,
                   Presence::inverted, CsvFormat::extra_integer,
                   "confidence in the aerosol optical depth at 0.55 um, from its quality flags "
                   "and fitting error (and its uncertainty, where one was asked for)",
                   "1", "", FlagTable::listed, "0 1 2 3", "no_confidence low medium high",
                   static_cast<int>(Quality::none),
                   [](const PixelRetrieval& r, int) {
                     return output_detail::code(static_cast<int>(aod553_quality(r)));
                   }},
};
static_assert(kNumQaFlags < 24, "quality flags travel as exact integers in a float");

// The value of an uncertainty variable in a pixel's propagated uncertainty.
using UncertaintyValueFn = float (*)(const AodUncertainty& u);

// A variable of the uncertainty (core/uncertainty.h): a row of the output
// table, and where its value lies in the propagation's result.
struct UncertaintyVariable {
  OutputVariable var;  // its `value` is unused (null)
  UncertaintyValueFn value;
};

// The uncertainty's outputs, after those of kOutputVariables, in every
// output of a run that asks for an uncertainty and in none other (the CSV
// columns after the reason).  They then follow the presence rule of their
// rows: a value where the pixel was inverted, unless the propagation could
// not take one (a one-sided difference that failed), which is the fill.
// The sensitivities are in the order of kUncertainInputs.
inline constexpr std::array kUncertaintyVariables{
    UncertaintyVariable{
        {"aod553_uncertainty", "aod553_uncertainty", OutputType::float32, OutputShape::pixel,
         Presence::inverted, CsvFormat::general,
         "standard uncertainty of the aerosol optical depth at 0.55 um from the input "
         "uncertainties (radiometric noise alone by default: a lower bound)",
         "1",
         // The CF standard name of the optical depth with the standard_error
         // modifier.
         "atmosphere_optical_thickness_due_to_ambient_aerosol_particles standard_error",
         FlagTable::none, "", "", 0, nullptr},
        [](const AodUncertainty& u) { return u.aod553_uncertainty; }},
    UncertaintyVariable{
        {"daod553_drefw466", "daod553_drefw466", OutputType::float32, OutputShape::pixel,
         Presence::inverted, CsvFormat::general,
         "derivative of the aerosol optical depth at 0.55 um with respect to the 0.47 um "
         "reflectance",
         "1", "", FlagTable::none, "", "", 0, nullptr},
        [](const AodUncertainty& u) {
          return u.sensitivity[static_cast<std::size_t>(UncertainInput::refw466)];
        }},
    UncertaintyVariable{
        {"daod553_drefw644", "daod553_drefw644", OutputType::float32, OutputShape::pixel,
         Presence::inverted, CsvFormat::general,
         "derivative of the aerosol optical depth at 0.55 um with respect to the 0.65 um "
         "reflectance",
         "1", "", FlagTable::none, "", "", 0, nullptr},
        [](const AodUncertainty& u) {
          return u.sensitivity[static_cast<std::size_t>(UncertainInput::refw644)];
        }},
    UncertaintyVariable{
        {"daod553_drefw212", "daod553_drefw212", OutputType::float32, OutputShape::pixel,
         Presence::inverted, CsvFormat::general,
         "derivative of the aerosol optical depth at 0.55 um with respect to the 2.1 um "
         "reflectance",
         "1", "", FlagTable::none, "", "", 0, nullptr},
        [](const AodUncertainty& u) {
          return u.sensitivity[static_cast<std::size_t>(UncertainInput::refw212)];
        }},
    UncertaintyVariable{
        {"daod553_dheight", "daod553_dheight", OutputType::float32, OutputShape::pixel,
         Presence::inverted, CsvFormat::general,
         "derivative of the aerosol optical depth at 0.55 um with respect to the surface "
         "height",
         "km-1", "", FlagTable::none, "", "", 0, nullptr},
        [](const AodUncertainty& u) {
          return u.sensitivity[static_cast<std::size_t>(UncertainInput::height)];
        }},
    // Which reflectance sigmas were the pixel's own: its input's
    // refw*_uncertainty, or an L1B's per-pixel uncertainty index (MODIS);
    // the others are the run's relative sigma (--reflectance-uncertainty or
    // the instrument's default).  0 also where nothing was propagated.
    UncertaintyVariable{
        {"refw_uncertainty_source", "refw_uncertainty_source", OutputType::int8, OutputShape::pixel,
         Presence::inverted, CsvFormat::integer,
         "reflectance uncertainties taken from the pixel's own (a bit set: its input's "
         "refw*_uncertainty or the L1B's uncertainty index) rather than the run's relative "
         "uncertainty (the bit clear)",
         "1", "", FlagTable::listed_masks, "1 2 4",
         "refw466_pixel_own refw644_pixel_own refw212_pixel_own", 0, nullptr},
        [](const AodUncertainty& u) { return static_cast<float>(u.own_sigma); }},
};
static_assert(kUncertaintyVariables.size() == 2 + kNumUncertainInputs);
// Every writer takes them as one value a pixel: a float written as
// CsvFormat::general, or a code (int8, an integer in the CSV).
static_assert([] {
  for (const UncertaintyVariable& v : kUncertaintyVariables) {
    if (v.var.shape != OutputShape::pixel) return false;
    if (v.var.type == OutputType::float32) {
      if (v.var.csv != CsvFormat::general || v.var.flags != FlagTable::none) return false;
    } else if (v.var.type == OutputType::int8) {
      if (v.var.csv != CsvFormat::integer || v.var.flags == FlagTable::none) return false;
    } else {
      return false;
    }
  }
  return true;
}());
// The reflectances whose sigma may be the pixel's own (AodUncertainty::own_sigma).
inline constexpr std::size_t kOwnSigmaBands = 3;

// The name of the sensitivity of aod553 to uncertain input i (by
// UncertainInput order).
inline constexpr std::string_view sensitivity_name(std::size_t i) {
  return kUncertaintyVariables[1 + i].var.name;
}

// Whether the single-pixel row shows `v` in its f7.4 field (not asterisks).
inline bool shown_in_row(float v) {
  // The row's real fields are f7.4 (format_row, text::fixed_real): the
  // magnitude rounded to four decimals, a '-' for a negative value, and the
  // leading 0 of a magnitude below 1 dropped when the field needs the room.
  // Seven characters hold two integer digits, or a sign and one; NaN and the
  // infinities are written as words that fit.  The bounds are the
  // magnitudes that round to 100.0000 and 10.0000; no float lies within a
  // fraction of an ulp of them, so the comparison in double is exact.
  if (!std::isfinite(v)) return true;
  const double magnitude = std::fabs(static_cast<double>(v));
  return std::signbit(v) ? magnitude < 9.99995 : magnitude < 99.99995;
}

// Whether `var` has a value for `r`.  This and output_value are inline:
// every front end calls them for every value it stores.  The _with forms
// take the value function as a callable, so that a caller that knows the
// variable at compile time (output_value_of) has it inlined.
template <typename Value>
inline bool has_value_with(const OutputVariable& var, const PixelRetrieval& r, Value value) {
  switch (var.presence) {
    case Presence::always:
      return true;
    case Presence::gate_reached:
      return r.iproce >= 0;
    case Presence::inverted:
      return r.outcome == Outcome::ok;
    case Presence::shown_in_row:
      return r.outcome == Outcome::ok && shown_in_row(value(r, 0));
    case Presence::read:
      return r.outcome != Outcome::bad_row;
  }
  return false;
}
inline bool has_value(const OutputVariable& var, const PixelRetrieval& r) {
  return has_value_with(var, r, var.value);
}

// The value of `var` for `r` as every front end stores it: the value where
// it has one, otherwise kFill (float32) or var.none_value (codes, masks).
template <typename Value>
inline float output_value_with(const OutputVariable& var, const PixelRetrieval& r, int band,
                               Value value) {
  if (has_value_with(var, r, value)) return value(r, band);
  return var.type == OutputType::float32 ? kFill : static_cast<float>(var.none_value);
}
inline float output_value(const OutputVariable& var, const PixelRetrieval& r, int band) {
  return output_value_with(var, r, band, var.value);
}
// output_value of kOutputVariables[V], its rule and value function
// constants.
template <std::size_t V>
inline float output_value_of(const PixelRetrieval& r, int band) {
  static constexpr OutputVariable var = kOutputVariables[V];
  return output_value_with(var, r, band, [](const PixelRetrieval& p, int b) {
    constexpr OutputValueFn value = var.value;
    return value(p, b);
  });
}

// The value of uncertainty variable `var` for `r` and its uncertainty `u`,
// as every front end stores it: kFill where it has none.
inline float output_value(const UncertaintyVariable& var, const PixelRetrieval& r,
                          const AodUncertainty& u) {
  if (has_value(var.var, r)) return var.value(u);
  return var.var.type == OutputType::float32 ? kFill : static_cast<float>(var.var.none_value);
}

// The CF ancillary_variables attribute of output variable `name`: for
// aod553 the variables that qualify it (status, qa_flags, aod553_quality,
// and aod553_uncertainty in an output with the uncertainty); empty for
// the others.
std::string ancillary_variables(std::string_view name, bool uncertainty);

// The flag table of a code or bitmask variable: its values (or masks) and
// its words, in order; empty for a physical value.
std::vector<std::int64_t> flag_values(const OutputVariable& var);
std::vector<std::string> flag_meanings(const OutputVariable& var);
// True when the flag table gives masks (flag_masks) rather than values.
inline bool has_flag_masks(const OutputVariable& var) {
  return var.flags == FlagTable::qa_bits || var.flags == FlagTable::listed_masks;
}

// The CSV columns of the results, in order: each variable's column (per
// band: csv_name1 .. csv_name4), then kReasonColumn.
std::vector<std::string> csv_result_columns();

// Appends the CSV fields of the variables of `r`, a ',' before each (the
// caller adds the reason).  The row's own fields (AER_TYPE ... FitErr) are
// written for every inverted pixel, as asterisks where the single-pixel
// row has them.
void append_csv_results(std::string& out, const PixelRetrieval& r,
                        CsvNumbers numbers = CsvNumbers::fixed);

// The CSV columns of the variables written after the reason
// (CsvFormat::extra_integer), in order, and the fields of `r`, a ',' before
// each: empty where a value is none.
std::vector<std::string> csv_extra_columns();
void append_csv_extra(std::string& out, const PixelRetrieval& r);

// The CSV columns of the uncertainty, in order, and the fields of `r` and
// its uncertainty `u`, a ',' before each: empty where a value is none
// (output_value's kFill, or a code where the pixel was not inverted).
std::vector<std::string> csv_uncertainty_columns();
void append_csv_uncertainty(std::string& out, const PixelRetrieval& r, const AodUncertainty& u,
                            CsvNumbers numbers = CsvNumbers::fixed);

// kFill as the CSV writes it (text::format_general9 of it).
inline constexpr std::string_view kFillCsvText = "-9999";

// Room enough for put_csv_results: per column a ',' and the room of one
// formatted number (driver/text/float_format.h's kFloatFormatRoom, which
// every field's writer stays within).
inline constexpr std::size_t kCsvResultsRoom = [] {
  std::size_t columns = 0;
  for (const OutputVariable& v : kOutputVariables) {
    columns += v.shape == OutputShape::pixel ? 1 : static_cast<std::size_t>(NLWAV);
  }
  return columns * (1 + static_cast<std::size_t>(text::kFloatFormatRoom));
}();
// The same fields written from `first`, which has room for
// kCsvResultsRoom characters; returns the end.
char* put_csv_results(char* first, const PixelRetrieval& r);

}  // namespace aod
