#include "core/qa_flags.h"

#include "core/data_set_impl.h"

#include <algorithm>

namespace aod {

float largest_aod553_node(const DataSet& data, int iproce, int fine_model) {
  const LookupTables& t = data.impl().tables->tables;
  constexpr int kBand553 = 2;
  const float fine = t.opth_nl0(NLTAU, kBand553, fine_model);
  if (iproce != 1) return fine;  // procedure 2: the continental model in both slots
  return std::max(fine, t.opth_nl0(NLTAU, kBand553, kModelDust));
}

std::uint32_t qa_flags(const DataSet& data, const PixelInput& pixel, const PixelRetrieval& r) {
  // An input that could not be read has no facts to flag.
  if (r.outcome == Outcome::bad_row || r.outcome == Outcome::missing_input) return 0;
  std::uint32_t flags = 0;
  if (pixel.height_km > kMaxLandHeightKm) flags |= qa_bit(QaFlag::height_above_9km);
  if (r.outcome != Outcome::ok) return flags;

  const Results& res = r.results;
  const float aod553 = res.aod(2);
  if (aod553 < 0.0f) flags |= qa_bit(QaFlag::aod553_negative);
  if (res.ftable_nl >= 1 && res.ftable_nl <= NLTABLE &&
      aod553 > largest_aod553_node(data, r.iproce, res.ftable_nl)) {
    flags |= qa_bit(QaFlag::aod553_extrapolated);
  }
  if (res.eta_flag != 0) flags |= qa_bit(QaFlag::eta_clamped);
  // Written as a negated comparison so that a NaN fitting error is flagged.
  if (!(res.err644 <= kMaxFitErr)) flags |= qa_bit(QaFlag::fit_err_large);
  for (int b = 1; b <= NLWAV; ++b) {
    const float rho = res.rhosfc(b);
    if (rho != kFill && rho < 0.0f) flags |= qa_bit(QaFlag::rhosfc_negative);
  }
  return flags;
}

}  // namespace aod
