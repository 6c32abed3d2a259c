/*
 * Carries the uncertainty columns through a CSV run. The layout is changed once, after the header
 * is parsed; then each row has its own uncertainties read into r.given, its result computed after
 * the retrieval, and its fields appended in the header's order. RowResult holds the values between
 * these steps. Pixels held in arrays take a separate parallel path to the same calculation.
 */
#include "batch/uncertainty_columns.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "driver/float_format.h"
#include "driver/qa_flags.h"
#include "driver/text_records.h"

namespace aod::batch {

void ask_uncertainty(Layout& layout, const UncertaintyOptions& options) {
  layout.uncertainty = true;
  layout.uncertainty_options = options;
  for (std::size_t b = 0; b < 3; ++b) {
    const std::string_view name = kUncertainInputs[b].uncertainty;
    const auto it = std::find(layout.extra_names.begin(), layout.extra_names.end(), name);
    if (it == layout.extra_names.end()) continue;
    const auto k = static_cast<std::size_t>(it - layout.extra_names.begin());
    // The field position is saved before the erasures, which must hit both parallel lists at the
    // same k. With extra {11, 12, 13} and k = 1, 12 is saved and {11, 13} still pass through.
    layout.uncertainty_field[b] = layout.extra[k];
    layout.extra.erase(layout.extra.begin() + static_cast<std::ptrdiff_t>(k));
    layout.extra_names.erase(it);
  }
}

bool parse_uncertainty_fields(const Layout& layout, const csv::Record& fields, RowResult& r) {
  for (std::size_t b = 0; b < 3; ++b) {
    // Set first, so that an absent column or a blank field leaves the fill value, meaning not
    // given.
    r.given.refw[b] = kFill;
    const std::size_t f = layout.uncertainty_field[b];
    if (f == Layout::kNone) continue;
    std::string_view token = fields[f];
    while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
    if (token.empty()) continue;
    if (!text::parse_real(token, 0, r.given.refw[b])) {
      r.bad = BadRow::not_a_number;
      r.reason = std::string(kUncertainInputs[b].uncertainty) + " is not a number";
      return false;
    }
  }
  return true;
}

void add_uncertainty(const DataSet& data, const PixelInput& px, const Layout& layout,
                     RowResult& r) {
  // Cleared before the outcome test, so a row that was not retrieved holds no earlier result.
  r.uncertainty = {};
  if (r.outcome != Outcome::ok) return;
  // The calculation takes a PixelRetrieval, so one is rebuilt from the row's parts, with the urban
  // percentage looked up again from the position.
  PixelRetrieval pr;
  pr.outcome = r.outcome;
  pr.iproce = r.iproce;
  pr.results = r.res;
  pr.urban_per = urban_percent(data, px.latitude, px.longitude);
  const InputUncertainty s =
      input_uncertainty(data.instrument, px, layout.uncertainty_options, r.given);
  r.uncertainty = aod553_uncertainty(data, px, pr, s);
  if (r.uncertainty.any_nonlinear) r.qa_flags |= qa_bit(QaFlag::uncertainty_nonlinear);
}

std::vector<AodUncertainty> uncertainties(const DataSet& data, std::span<const PixelInput> pixels,
                                          std::span<const PixelRetrieval> results,
                                          std::span<const GivenUncertainty> given,
                                          const UncertaintyOptions& options, unsigned threads) {
  // Pixels that are not ok keep the default entry made here. Each task writes only its own u[i],
  // so no lock is needed.
  std::vector<AodUncertainty> u(pixels.size());
  const auto body = [&] {
    tbb::parallel_for(std::size_t{0}, pixels.size(), [&](std::size_t i) {
      if (results[i].outcome != Outcome::ok) return;
      const GivenUncertainty own = given.empty() ? GivenUncertainty{} : given[i];
      u[i] = aod553_uncertainty(data, pixels[i], results[i],
                                input_uncertainty(data.instrument, pixels[i], options, own));
    });
  };
  if (threads == 0) {
    body();
  } else {
    // The arena limits the loop to the requested number of threads.
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute(body);
  }
  return u;
}

std::string uncertainty_header() {
  std::string h = std::string(",") + kAod553UncertaintyName;
  for (const UncertainInputInfo& in : kUncertainInputs) {
    h += ',';
    h += in.sensitivity;
  }
  return h;
}

namespace {

void append_real(std::string& out, float v) {
  char buf[text::kFloatFormatRoom];
  out.append(buf, text::format_general9(buf, v));
}

}  // namespace

// The commas are written whatever the outcome, to keep the row in step with the header: a row that
// is not ok gets one for the uncertainty and one per sensitivity, with nothing between them. The
// sensitivities must be stored in the order of kUncertainInputs, which names their columns.
void append_uncertainty(std::string& out, const RowResult& r) {
  const AodUncertainty& u = r.uncertainty;
  const bool have = r.outcome == Outcome::ok && u.aod553_uncertainty != kFill;
  out += ',';
  if (have) append_real(out, u.aod553_uncertainty);
  for (const float d : u.sensitivity) {
    out += ',';
    if (r.outcome == Outcome::ok && d != kFill) append_real(out, d);
  }
}

}  // namespace aod::batch
