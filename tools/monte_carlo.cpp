/*
 * Each pixel is retrieved once without noise and given a predicted sigma, then retrieved again
 * with its 2.1 um reflectance stepped and with random noise on three reflectances. Running sums
 * over the noisy retrievals become an observed spread and a correlation with the linear
 * prediction. Pixels run independently, serially or under TBB, and their results are gathered
 * afterwards in input order. A second stage reduces the gathered pixels and z-scores to medians,
 * shares and counts, optionally for one procedure.
 */
#include "tools/monte_carlo.h"

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/qa_flags.h"
#include "tools/splitmix64.h"

namespace aod::check {

namespace {

// A standard normal deviate (Box-Muller, the cosine branch).
double gaussian(SplitMix64& rng) {
  const double u1 = 1.0 - rng.uniform();  // (0, 1]: its logarithm is finite
  const double u2 = rng.uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

// While ok is false the other members mean nothing, and monte_carlo drops the run.
struct PixelRun {
  MonteCarloPixel p;
  bool ok = false;
  std::vector<float> z;
};

PixelRun run_pixel(const DataSet& data, const PixelInput& in, const UncertaintyOptions& options,
                   int realisations, std::uint64_t seed) {
  PixelRun out;
  const PixelRetrieval r = retrieve_pixel(data, in);
  if (r.outcome != Outcome::ok) return out;
  const InputUncertainty s = input_uncertainty(data.instrument(), in, options);
  const AodUncertainty u = aod553_uncertainty(data, in, r, s);
  // Without a predicted sigma there is nothing to compare with, so the pixel is left out as if its
  // retrieval had failed.
  if (u.aod553_uncertainty == kFill) return out;
  out.ok = true;
  out.p.iproce = r.iproce;
  out.p.nonlinear = u.any_nonlinear;
  out.p.aod553 = r.results.aod(2);
  out.p.predicted = u.aod553_uncertainty;
  out.p.input = in;
  // Steps of 0.5 %: k = -12 scales by 0.94 and k = 12 by 1.06. A step whose retrieval fails is
  // skipped, so it does not count as a jump.
  for (int k = -12; k <= 12; ++k) {
    PixelInput q = in;
    q.refw212 = in.refw212 * (1.0f + 0.005f * static_cast<float>(k));
    const PixelRetrieval rq = retrieve_pixel(data, q);
    if (rq.outcome != Outcome::ok) continue;
    out.p.jump212 = std::max(out.p.jump212, std::fabs(rq.results.aod(2) - out.p.aod553));
  }

  SplitMix64 rng(seed);
  double sum = 0.0, sum2 = 0.0, sp = 0.0, sp2 = 0.0, spo = 0.0;
  int n = 0;
  // A z-score divides by the predicted sigma, which must therefore be positive.
  const bool zs = !u.any_nonlinear && u.aod553_uncertainty > 0.0f;
  for (int k = 0; k < realisations; ++k) {
    // All three deviates are drawn before the retrieval, so a failed realisation uses up as many
    // draws as a good one and later noise does not shift.
    std::array<float, 3> noise{};
    for (std::size_t b = 0; b < noise.size(); ++b) {
      noise[b] = static_cast<float>(static_cast<double>(s.sigma[b]) * gaussian(rng));
    }
    PixelInput q = in;
    q.refw466 = in.refw466 + noise[0];
    q.refw644 = in.refw644 + noise[1];
    q.refw212 = in.refw212 + noise[2];
    const PixelRetrieval rq = retrieve_pixel(data, q);
    if (rq.outcome != Outcome::ok) continue;
    const double d = static_cast<double>(rq.results.aod(2)) - static_cast<double>(out.p.aod553);
    double pred = 0.0;
    for (std::size_t b = 0; b < noise.size(); ++b) {
      pred += static_cast<double>(u.sensitivity[b]) * static_cast<double>(noise[b]);
    }
    sum += d;
    sum2 += d * d;
    sp += pred;
    sp2 += pred * pred;
    spo += pred * d;
    ++n;
    if (zs) out.z.push_back(static_cast<float>(d / static_cast<double>(u.aod553_uncertainty)));
  }
  out.p.realised = n;
  if (n > 1) {
    const double dn = static_cast<double>(n);
    // Sample variance from the running sums: departures 1, 2, 3 give sum 6 and sum2 14, so (14 -
    // 36/3) / 2 = 1. Rounding can leave a tiny negative value, which the clamp keeps out of the
    // square root.
    const double var = std::max(0.0, (sum2 - sum * sum / dn) / (dn - 1.0));
    out.p.observed = std::sqrt(var);
    const double vp = sp2 - sp * sp / dn;
    const double vo = sum2 - sum * sum / dn;
    const double cov = spo - sp * sum / dn;
    out.p.correlation = vp > 0.0 && vo > 0.0 ? cov / std::sqrt(vp * vo) : 0.0;
  }
  return out;
}

}  // namespace

MonteCarlo monte_carlo(const DataSet& data, std::span<const PixelInput> pixels,
                       const UncertaintyOptions& options, int realisations, std::uint64_t seed,
                       unsigned threads) {
  // One slot per pixel, sized beforehand: each task writes only its own, so no lock is needed.
  std::vector<PixelRun> runs(pixels.size());
  const auto body = [&](std::size_t i) {
    // One stream per pixel: the draws do not depend on the scheduling.
    SplitMix64 mix(seed ^ (0x9E3779B97F4A7C15ULL * (i + 1)));
    runs[i] = run_pixel(data, pixels[i], options, realisations, mix.next());
  };
  if (threads == 1) {
    for (std::size_t i = 0; i < pixels.size(); ++i) body(i);
  } else {
    // The cap holds only while this object lives, so it is declared outside the if to last through
    // parallel_for. With threads 0 it stays empty and TBB chooses.
    std::unique_ptr<tbb::global_control> limit;
    if (threads > 0) {
      limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                    threads);
    }
    tbb::parallel_for(std::size_t{0}, pixels.size(), body);
  }
  MonteCarlo mc;
  for (PixelRun& r : runs) {
    if (!r.ok) continue;
    mc.pixels.push_back(r.p);
    mc.z.insert(mc.z.end(), r.z.begin(), r.z.end());
    // Repeated once per z-score, to keep z_iproce index for index with z; figures relies on that.
    mc.z_iproce.insert(mc.z_iproce.end(), r.z.size(), r.p.iproce);
  }
  return mc;
}

MonteCarloFigures figures(const MonteCarlo& mc, int iproce) {
  MonteCarloFigures f;
  std::vector<double> ratio, corr, flagged_ratio, all_ratio;
  std::size_t within = 0, all_flagged = 0;
  for (const MonteCarloPixel& p : mc.pixels) {
    if (iproce != 0 && p.iproce != iproce) continue;
    // Counted before any test of the predicted sigma, so pixels with a zero sigma are included.
    if (p.jump212 > 0.5f) {
      ++f.jumps;
      if (!p.nonlinear) ++f.jumps_unflagged;
    }
    if (p.predicted > 0.0f && p.realised >= 2) {
      const double q = p.observed / static_cast<double>(p.predicted);
      all_ratio.push_back(q);
      if (q >= 0.67 && q <= 1.5) ++within;
      if (p.nonlinear) ++all_flagged;
      if (q < 0.5 || q > 2.0) {
        ++f.off2;
        if (!p.nonlinear) ++f.off2_unflagged;
      }
    }
    if (p.nonlinear) {
      ++f.flagged;
      if (p.predicted > 0.0f && p.realised >= 2) {
        flagged_ratio.push_back(p.observed / static_cast<double>(p.predicted));
      }
      // Flagged pixels stop here and stay out of the ratio and correlation medians below.
      continue;
    }
    if (!(p.predicted > 0.0f) || p.realised < 2) continue;
    ratio.push_back(p.observed / static_cast<double>(p.predicted));
    corr.push_back(p.correlation);
  }
  f.pixels = ratio.size();
  // Reorders its argument and, for an even count, takes the upper middle value: 1, 2, 3, 4 gives
  // 3. An empty set gives NaN, not a misleading 0.
  const auto median = [](std::vector<double>& v) {
    if (v.empty()) return std::nan("");
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  f.all = all_ratio.size();
  if (f.all > 0) {
    f.share_within = static_cast<double>(within) / static_cast<double>(f.all);
    f.share_flagged = static_cast<double>(all_flagged) / static_cast<double>(f.all);
  }
  f.all_median_ratio = median(all_ratio);
  f.median_ratio = median(ratio);
  f.median_correlation = median(corr);
  f.flagged_median_ratio = median(flagged_ratio);
  double s = 0.0, s2 = 0.0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < mc.z.size(); ++k) {
    if (iproce != 0 && mc.z_iproce[k] != iproce) continue;
    const auto z = static_cast<double>(mc.z[k]);
    s += z;
    s2 += z * z;
    ++n;
  }
  f.z_std = n > 1 ? std::sqrt((s2 - s * s / static_cast<double>(n)) / static_cast<double>(n - 1))
                  : std::nan("");
  return f;
}

}  // namespace aod::check
