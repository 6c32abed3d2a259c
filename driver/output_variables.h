// The output quantities of a retrieved pixel, as one table: name, type,
// shape, attributes and how each value is taken from a PixelRetrieval.
// The NetCDF writer builds its variables from it, and other front ends can
// list the same quantities from it, so that a name, a unit or a fill rule
// is written down once.
//
// The names are those of the batch program's CSV columns; the per-band
// columns (aod1 ... aod4) are one variable on a band dimension (aod).  A
// value is the fill value where the CSV has no value: an empty field
// (every outcome other than ok; iproce also where the gate was not
// reached) or asterisks (a number too wide for the single-pixel row's
// fixed-width field).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "driver/core.h"
#include "driver/outcome.h"
#include "driver/qa_flags.h"
#include "inversion/results.h"

namespace aod {

enum class OutputType : std::uint8_t {
  int8,     // a code or flag; fill kByteFill
  float32,  // a physical value; fill kFill
  uint32,   // a bitmask; fill kMaskFill
};
enum class OutputShape : std::uint8_t {
  pixel,           // one value per pixel
  band_and_pixel,  // one value per band (0.47, 0.55, 0.65, 2.1 um) and pixel
};

// Fill value of the byte variables (codes and flags never take it).
inline constexpr std::int8_t kByteFill = -127;
// Fill value of the bitmask variables, and the value that stands for it
// among the floats an OutputValueFn returns.
inline constexpr std::uint32_t kMaskFill = 0xFFFFFFFFu;
inline constexpr float kMaskFillValue = -1.0f;

// A value of a pixel, from its retrieval and its quality flags
// (driver/qa_flags.h); `band` is 1..NLWAV for band variables, unused
// otherwise.  Returns the variable's fill value where there is none.
using OutputValueFn = float (*)(const PixelRetrieval& r, std::uint32_t qa_flags, int band);

struct OutputVariable {
  std::string_view name;  // the CSV column (without the band digit)
  OutputType type;
  OutputShape shape;
  std::string_view long_name;
  std::string_view units;          // CF/UDUNITS; "1" for dimensionless
  std::string_view standard_name;  // empty where CF has none
  // Flag tables of code variables (empty otherwise): blank-separated
  // values and words with underscores inside words.
  std::string_view flag_values;
  std::string_view flag_meanings;
  std::string_view flag_masks;  // bitmask variables: the bit of each word
  OutputValueFn value;
};

namespace output_detail {

// Whether the single-pixel row shows `v` in its f7.4 field (not asterisks).
bool shown_in_row(float v);

constexpr float ok_or_fill(const PixelRetrieval& r, float v) {
  return r.outcome == Outcome::ok ? v : kFill;
}
inline float row_real(const PixelRetrieval& r, float v) {
  return r.outcome == Outcome::ok && shown_in_row(v) ? v : kFill;
}
constexpr float code_or_fill(bool have, int v) {
  return have ? static_cast<float>(v) : static_cast<float>(kByteFill);
}

}  // namespace output_detail

// The status flag table, from the outcome table.
inline constexpr std::string_view kStatusFlagValues = "0 1 2 3 4 5 6 7 8 9 10";
inline constexpr std::string_view kStatusFlagMeanings =
    "ok outside_window outside_gate reflectance_guard outside_map bad_map_digit "
    "angle_outside_table height_outside_range nonpositive_table_value bad_row missing_input";

namespace output_detail {

// The status flag words are the outcome codes, in the order of their values.
constexpr bool status_flags_match_outcomes() {
  std::string_view words = kStatusFlagMeanings;
  for (const OutcomeInfo& o : kOutcomes) {
    const std::size_t end = words.find(' ');
    if (words.substr(0, end) != o.code) return false;
    words = end == std::string_view::npos ? std::string_view{} : words.substr(end + 1);
  }
  return words.empty();
}
static_assert(status_flags_match_outcomes());

}  // namespace output_detail

// The quality-flag table, from the table of flags.
inline constexpr std::string_view kQaFlagMasks = "1 2 4 8 16 64";
inline constexpr std::string_view kQaFlagMeanings =
    "aod553_negative aod553_extrapolated eta_clamped rhosfc_negative height_above_9km "
    "uncertainty_nonlinear";

namespace output_detail {

constexpr bool qa_flags_match_table() {
  std::string_view words = kQaFlagMeanings;
  std::string_view masks = kQaFlagMasks;
  for (const QaFlagInfo& f : kQaFlags) {
    const std::size_t end = words.find(' ');
    if (words.substr(0, end) != f.code) return false;
    words = end == std::string_view::npos ? std::string_view{} : words.substr(end + 1);
    const std::size_t mend = masks.find(' ');
    std::uint32_t bit = 0;
    for (const char c : masks.substr(0, mend)) bit = bit * 10 + static_cast<std::uint32_t>(c - '0');
    if (bit != qa_bit(f.flag)) return false;
    masks = mend == std::string_view::npos ? std::string_view{} : masks.substr(mend + 1);
  }
  return words.empty() && masks.empty();
}
static_assert(qa_flags_match_table());

}  // namespace output_detail

inline const std::array kOutputVariables{
    OutputVariable{
        "status", OutputType::int8, OutputShape::pixel, "retrieval outcome", "1", "",
        kStatusFlagValues, kStatusFlagMeanings, "",
        [](const PixelRetrieval& r, std::uint32_t, int) { return static_cast<float>(r.outcome); }},
    OutputVariable{"iproce", OutputType::int8, OutputShape::pixel,
                   "processing path chosen by the 2.1 um reflectance gate", "1", "", "0 1 2",
                   "not_admitted dark_surface bright_surface", "",
                   [](const PixelRetrieval& r, std::uint32_t, int) {
                     return output_detail::code_or_fill(r.iproce >= 0, r.iproce);
                   }},
    OutputVariable{
        "AER_TYPE", OutputType::int8, OutputShape::pixel, "aerosol model in the fine-mode slot",
        "1", "", "1 2 3 4 5", "continental background smoke urban dust", "",
        [](const PixelRetrieval& r, std::uint32_t, int) {
          const int m = r.results.ftable_nl;
          return output_detail::code_or_fill(r.outcome == Outcome::ok && m >= 1 && m <= 5, m);
        }},
    OutputVariable{"AOD553", OutputType::float32, OutputShape::pixel,
                   "aerosol optical depth at 0.55 um", "1",
                   "atmosphere_optical_thickness_due_to_ambient_aerosol_particles", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int) {
                     return output_detail::row_real(r, r.results.aod(2));
                   }},
    OutputVariable{"ETA", OutputType::float32, OutputShape::pixel,
                   "fine-mode weight of the optical depth at 0.55 um", "1", "", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int) {
                     return output_detail::row_real(r, r.results.eta);
                   }},
    OutputVariable{"AODFine", OutputType::float32, OutputShape::pixel,
                   "fine-mode aerosol optical depth at 0.55 um", "1", "", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int) {
                     return output_detail::row_real(r, r.results.aodf(2));
                   }},
    OutputVariable{"Angstrom", OutputType::float32, OutputShape::pixel,
                   "Angstrom exponent between 0.47 and 0.65 um", "1",
                   "angstrom_exponent_of_ambient_aerosol_in_air", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int) {
                     return output_detail::row_real(r, r.results.angstrom);
                   }},
    OutputVariable{"FitErr", OutputType::float32, OutputShape::pixel,
                   "relative fitting error at 0.65 um", "1", "", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int) {
                     return output_detail::row_real(r, r.results.err644);
                   }},
    OutputVariable{"aod", OutputType::float32, OutputShape::band_and_pixel, "aerosol optical depth",
                   "1", "atmosphere_optical_thickness_due_to_ambient_aerosol_particles", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int b) {
                     return output_detail::ok_or_fill(r, r.results.aod(b));
                   }},
    OutputVariable{"aodf", OutputType::float32, OutputShape::band_and_pixel,
                   "fine-mode aerosol optical depth", "1", "", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int b) {
                     return output_detail::ok_or_fill(r, r.results.aodf(b));
                   }},
    OutputVariable{"aodc", OutputType::float32, OutputShape::band_and_pixel,
                   "coarse-mode aerosol optical depth", "1", "", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int b) {
                     return output_detail::ok_or_fill(r, r.results.aodc(b));
                   }},
    OutputVariable{"masscon", OutputType::float32, OutputShape::pixel,
                   "aerosol column mass concentration (optical depth times the tables' mass "
                   "coefficient), in the unit of the lookup tables' mass concentration "
                   "coefficients",
                   "", "", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int) {
                     return output_detail::ok_or_fill(r, r.results.masscon);
                   }},
    OutputVariable{"rhosfc", OutputType::float32, OutputShape::band_and_pixel,
                   "surface reflectance at the solution (-9.999 marks a 2.1 um value above 1)", "1",
                   "", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int b) {
                     return output_detail::ok_or_fill(r, r.results.rhosfc(b));
                   }},
    OutputVariable{"err644", OutputType::float32, OutputShape::pixel,
                   "relative fitting error at 0.65 um, full precision", "1", "", "", "", "",
                   [](const PixelRetrieval& r, std::uint32_t, int) {
                     return output_detail::ok_or_fill(r, r.results.err644);
                   }},
    OutputVariable{
        "eta_flag", OutputType::int8, OutputShape::pixel, "fine-mode weight clamped into 0 to 1",
        "1", "", "-1 0", "weight_clamped weight_in_range", "",
        [](const PixelRetrieval& r, std::uint32_t, int) {
          return output_detail::code_or_fill(r.outcome == Outcome::ok, r.results.eta_flag);
        }},
    // Every pixel but a bad row has its flags.
    OutputVariable{"qa_flags", OutputType::uint32, OutputShape::pixel, "quality flags", "1", "", "",
                   kQaFlagMeanings, kQaFlagMasks,
                   [](const PixelRetrieval& r, std::uint32_t qa, int) {
                     return r.outcome == Outcome::bad_row ? kMaskFillValue : static_cast<float>(qa);
                   }},
};

}  // namespace aod
