#include "schema/output_variables.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "driver/pixel_inversion.h"
#include "driver/text/float_format.h"
#include "driver/text/text_records.h"

namespace aod {

// shown_in_row (inline in the header, as every front end calls it for
// every value it stores) holds for the row's real fields as they are.
static_assert(kRowRealWidth == 7 && kRowRealDecimals == 4);

namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> w;
  while (!s.empty()) {
    const std::size_t end = s.find(' ');
    w.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s = s.substr(end + 1);
  }
  return w;
}

}  // namespace

std::vector<std::int64_t> flag_values(const OutputVariable& var) {
  std::vector<std::int64_t> v;
  switch (var.flags) {
    case FlagTable::none:
      break;
    case FlagTable::outcomes:
      for (const OutcomeInfo& o : kOutcomes) v.push_back(static_cast<std::int64_t>(o.outcome));
      break;
    case FlagTable::qa_bits:
      for (const QaFlagInfo& f : kQaFlags) v.push_back(qa_bit(f.flag));
      break;
    case FlagTable::listed:
    case FlagTable::listed_masks:
      for (const std::string_view w : words(var.flag_values)) {
        std::int64_t x = 0;
        std::from_chars(w.data(), w.data() + w.size(), x);
        v.push_back(x);
      }
      break;
  }
  return v;
}

std::vector<std::string> flag_meanings(const OutputVariable& var) {
  std::vector<std::string> m;
  switch (var.flags) {
    case FlagTable::none:
      break;
    case FlagTable::outcomes:
      for (const OutcomeInfo& o : kOutcomes) m.emplace_back(o.code);
      break;
    case FlagTable::qa_bits:
      for (const QaFlagInfo& f : kQaFlags) m.emplace_back(f.code);
      break;
    case FlagTable::listed:
    case FlagTable::listed_masks:
      for (const std::string_view w : words(var.flag_meanings)) m.emplace_back(w);
      break;
  }
  return m;
}

std::vector<std::string> csv_result_columns() {
  std::vector<std::string> c;
  for (const OutputVariable& v : kOutputVariables) {
    if (v.csv == CsvFormat::extra_integer) continue;
    if (v.shape == OutputShape::pixel) {
      c.emplace_back(v.csv_name);
    } else {
      for (int b = 1; b <= NLWAV; ++b) c.push_back(std::string(v.csv_name) + std::to_string(b));
    }
  }
  c.emplace_back(kReasonColumn);
  return c;
}

namespace {

// A decimal integer from `p` (at most 20 characters); returns the end.
char* put_int(char* p, long long v) {
  if (v >= 0 && v < 10) {  // the usual codes and flags
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  return std::to_chars(p, p + 20, v).ptr;
}

// A real as the shortest text that reads back as the same float32.
char* put_shortest(char* p, float v) { return std::to_chars(p, p + text::kFloatFormatRoom, v).ptr; }

// One field of variable I, whose layout is known when it is compiled: the
// table is a constant, so each variable's writer below is its own code,
// with the value read in place and no branch on the layout left.
template <std::size_t I, CsvNumbers N>
char* put_field(char* p, const PixelRetrieval& r, int band) {
  constexpr const OutputVariable& var = kOutputVariables[I];
  if constexpr (var.csv == CsvFormat::outcome_code) {
    for (const char c : outcome_code(r.outcome)) *p++ = c;
    return p;
  } else if constexpr (var.csv == CsvFormat::integer) {
    if constexpr (var.type == OutputType::uint32) return put_int(p, r.qa_flags);
    return put_int(p, static_cast<long long>(var.value(r, band)));
  } else if constexpr (var.csv == CsvFormat::row_integer) {
    const auto v = static_cast<long long>(var.value(r, band));
    // The i3 field: asterisks for a number it cannot hold.
    if (N == CsvNumbers::fixed && (v < -99 || v > 999)) {
      std::memset(p, '*', static_cast<std::size_t>(kRowTypeWidth));
      return p + kRowTypeWidth;
    }
    return put_int(p, v);
  } else if constexpr (N == CsvNumbers::plain) {
    static_assert(var.csv == CsvFormat::row_real || var.csv == CsvFormat::general);
    // The fill value, which procedure 2 leaves in the fine-mode weight and
    // the fine and coarse optical depths, is no number: an empty field.
    const float v = var.value(r, band);
    if (std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(kFill)) return p;
    return put_shortest(p, v);
  } else if constexpr (var.csv == CsvFormat::row_real) {
    // The fill value, which procedure 2 leaves in the fine-mode weight and
    // optical depth, does not fit the field: asterisks.
    const float v = var.value(r, band);
    if (std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(kFill)) {
      std::memset(p, '*', static_cast<std::size_t>(kRowRealWidth));
      return p + kRowRealWidth;
    }
    return text::put_fixed_real(p, v, kRowRealWidth, kRowRealDecimals);
  } else {
    static_assert(var.csv == CsvFormat::general);
    // The fill value, which procedure 2 leaves in the fine and coarse
    // optical depths, is copied as the formatter writes it.
    const float v = var.value(r, band);
    if (std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(kFill)) {
      std::memcpy(p, kFillCsvText.data(), kFillCsvText.size());
      return p + kFillCsvText.size();
    }
    return text::format_general9(p, v);
  }
}

// The fields of variable I, a ',' before each.  The fixed CSV writes the
// row's own fields wherever the pixel was inverted, asterisks and all; the
// other variables, and every variable of the plain CSV, where they have a
// value (as the NetCDF output does).
template <std::size_t I, CsvNumbers N>
char* put_variable(char* p, const PixelRetrieval& r) {
  constexpr const OutputVariable& var = kOutputVariables[I];
  if constexpr (var.csv != CsvFormat::extra_integer) {
    constexpr int bands = var.shape == OutputShape::pixel ? 1 : NLWAV;
    constexpr bool row_field = N == CsvNumbers::fixed && (var.csv == CsvFormat::row_real ||
                                                          var.csv == CsvFormat::row_integer);
    const bool present = row_field ? r.outcome == Outcome::ok : has_value(var, r);
    for (int b = 1; b <= bands; ++b) {
      *p++ = ',';
      if (present) p = put_field<I, N>(p, r, b);
    }
  }
  return p;
}

template <CsvNumbers N, std::size_t... I>
char* put_variables(char* p, const PixelRetrieval& r, std::index_sequence<I...>) {
  ((p = put_variable<I, N>(p, r)), ...);
  return p;
}

}  // namespace

char* put_csv_results(char* p, const PixelRetrieval& r) {
  return put_variables<CsvNumbers::fixed>(p, r,
                                          std::make_index_sequence<kOutputVariables.size()>{});
}

std::string ancillary_variables(std::string_view name, bool uncertainty) {
  if (name != "aod553") return {};
  std::string a = "status qa_flags aod553_quality";
  if (uncertainty) a += " aod553_uncertainty";
  return a;
}

std::vector<std::string> csv_extra_columns() {
  std::vector<std::string> c;
  for (const OutputVariable& v : kOutputVariables) {
    if (v.csv == CsvFormat::extra_integer) c.emplace_back(v.csv_name);
  }
  return c;
}

void append_csv_extra(std::string& out, const PixelRetrieval& r) {
  for (const OutputVariable& v : kOutputVariables) {
    if (v.csv != CsvFormat::extra_integer) continue;
    out += ',';
    if (has_value(v, r)) out += std::to_string(static_cast<long long>(v.value(r, 0)));
  }
}

std::vector<std::string> csv_uncertainty_columns() {
  std::vector<std::string> c;
  for (const UncertaintyVariable& v : kUncertaintyVariables) c.emplace_back(v.var.csv_name);
  return c;
}

void append_csv_uncertainty(std::string& out, const PixelRetrieval& r, const AodUncertainty& u,
                            CsvNumbers numbers) {
  char buf[text::kFloatFormatRoom];
  for (const UncertaintyVariable& v : kUncertaintyVariables) {
    out += ',';
    const float x = output_value(v, r, u);
    if (v.var.type != OutputType::float32) {
      if (has_value(v.var, r)) out += std::to_string(static_cast<int>(x));
    } else if (x != kFill) {
      out.append(
          buf, numbers == CsvNumbers::plain ? put_shortest(buf, x) : text::format_general9(buf, x));
    }
  }
}

void append_csv_results(std::string& out, const PixelRetrieval& r, CsvNumbers numbers) {
  char buf[kCsvResultsRoom];
  constexpr auto all = std::make_index_sequence<kOutputVariables.size()>{};
  out.append(buf, numbers == CsvNumbers::plain ? put_variables<CsvNumbers::plain>(buf, r, all)
                                               : put_csv_results(buf, r));
}

}  // namespace aod
