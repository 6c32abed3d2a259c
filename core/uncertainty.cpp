#include "core/uncertainty.h"

#include <algorithm>
#include <cmath>

#include "core/data_set_impl.h"
#include "driver/pixel_inversion.h"
#include "interp/interp_primitives.h"
#include "inversion/toa_simulate.h"
#include "inversion/trace.h"

namespace aod {

float default_relative_reflectance_uncertainty(Instrument instrument) {
  switch (instrument) {
    case Instrument::modis:
    case Instrument::viirs:
      return kDefaultRelativeReflectanceUncertainty;
  }
  return kDefaultRelativeReflectanceUncertainty;
}

namespace {

bool given(float v) { return v != kFill && !std::isnan(v); }

// A pixel's own sigma of the reflectance `refw`, given: a step of one sigma
// to either side stays a finite, positive reflectance.
bool usable_own_sigma(float sigma, float refw) {
  return sigma >= 0.0f && sigma < kMaxRelativeUncertainty * refw;  // false for NaN and inf
}

}  // namespace

InputUncertainty input_uncertainty(Instrument instrument, const PixelInput& pixel,
                                   const UncertaintyOptions& options, const GivenUncertainty& own) {
  const std::array<float, 3> refw{pixel.refw466, pixel.refw644, pixel.refw212};
  InputUncertainty s;
  for (std::size_t b = 0; b < refw.size(); ++b) {
    if (given(own.refw[b])) {
      s.sigma[b] = own.refw[b];
      s.own_sigma = static_cast<std::uint8_t>(s.own_sigma | (1u << b));
      s.unusable = s.unusable || !usable_own_sigma(own.refw[b], refw[b]);
    } else {
      const float rel = options.relative[b] != UncertaintyOptions::kInstrumentDefault
                            ? options.relative[b]
                            : default_relative_reflectance_uncertainty(instrument);
      s.sigma[b] = rel * std::fabs(refw[b]);
    }
  }
  s.sigma[static_cast<std::size_t>(UncertainInput::height)] = options.height_km;
  s.surface_relative = options.surface_relative;
  return s;
}

namespace {

// The discrete choices a retrieval made, as far as they set the slope of
// aod(2) against its inputs.
struct Choices {
  Outcome outcome = Outcome::bad_row;
  int iproce = -1;
  float eta = kFill;  // the clamped weight: with eta_flag it names the chosen trial
  int eta_flag = 0;
  // Where the measured 0.47 um reflectance lies against the simulated ones
  // of the inverted mixture: -1 below the first node, 0 between the first
  // and the last, 1 above the last (the optical depth extrapolated beyond
  // the table), -2 when not known.  A crossing of an inner node only bends
  // the piecewise-linear inversion, it does not break it, and is not a
  // choice.
  int segment = -2;

  bool operator==(const Choices&) const = default;
};

struct Evaluation {
  float aod553 = kFill;
  Choices choices;
};

// Where x0 lies against the nodes x, as Choices::segment says.
int segment_of(float x0, const float* x) {
  if (x0 < x[0]) return -1;
  if (x0 > x[NLTAU - 1]) return 1;
  return 0;
}

// Trial fine-mode weights of procedure 1, as retrieval1 forms them.
constexpr float kEtaStep = 0.1f;
constexpr float kEtaOffset = 0.2f;

// The trial procedure 1 kept, from its clamped weight and clamp flag.
int chosen_trial(const Results& res) {
  if (res.eta_flag == -1) return res.eta <= 0.0f ? 1 : NLETA;
  for (int ieta = 1; ieta <= NLETA; ++ieta) {
    if (kEtaStep * static_cast<float>(ieta) - kEtaOffset == res.eta) return ieta;
  }
  return 0;
}

// The simulated 0.47 um reflectances at the optical-depth nodes that the
// inversion of `res` reads: the chosen trial's mixture for procedure 1.
// False where procedure 1 chose no trial.
bool inverted_nodes(int iproce, const Simulation& sim, const Results& res,
                    FArray<float, NLTAU>& nodes) {
  if (iproce == 1) {
    const int jeta = chosen_trial(res);
    if (jeta == 0) return false;
    const float eta_temp = kEtaStep * static_cast<float>(jeta) - kEtaOffset;
    for (int itau = 1; itau <= NLTAU; ++itau) {
      nodes(itau) =
          eta_temp * sim.rhostar(itau, 1, 1) + sim.rhostar(itau, 1, 2) * (1.0f - eta_temp);
    }
  } else {
    for (int itau = 1; itau <= NLTAU; ++itau) nodes(itau) = sim.rhostar(itau, 1, 1);
  }
  return true;
}

// The segment of the 0.47 um inversion: procedure 1 inverts the chosen
// trial's mixture of the two slots, procedure 2 slot 1 alone.
int inversion_segment(int iproce, const Simulation& sim, const Results& res, float refw466) {
  FArray<float, NLTAU> nodes;
  if (!inverted_nodes(iproce, sim, res, nodes)) return -2;
  return segment_of(refw466, nodes.data());
}

// The retrieval's pixel of an input, with its derived geometry.
Pixel derived_pixel(const PixelInput& in) {
  Pixel px = pixel_of(in);
  px.mdphi = relative_azimuth(px.mphi0, px.mphi);
  px.scat_angle_land = compute_scattangle_land(px.mthet0, px.mthet, px.mdphi);
  return px;
}

// The retrieval of a pixel at perturbed inputs.  The stages of the pixel
// inversion that do not depend on the reflectances or the height (model
// pair, extraction, angular interpolation) run once, and at the pixel's
// own height the height correction and at its own 2.1 um reflectance the
// simulation; evaluate() runs the later stages again on copies, so each
// evaluation's aod(2) is retrieve_pixel's for the perturbed input to the
// bit (a test holds it to that).
class PerturbedRetrieval {
 public:
  PerturbedRetrieval(const DataSet& data, const PixelInput& in, const PixelRetrieval& r)
      : data_(data),
        in_(in),
        px_(derived_pixel(in)),
        angular_(r.iproce, px_, *data.impl().tables, r.urban_per, data.instrument()),
        own_(angular_) {
    // An ok retrieval passed the stages up to the angles.
    const AerosolMap& aerosol =
        data.impl().map->seasons[static_cast<std::size_t>(season_of_month(in.month) - 1)];
    Results models;
    angular_.select_models(aerosol, models);
    angular_.interpolate_angles();
    own_ = angular_;
    own_ok_ = own_.correct_height(px_.mhght, own_logs_) == Outcome::ok;
    if (own_ok_) sim_ = own_.simulate(px_.refw212_l);
    if (own_ok_ && r.iproce == 1) {
      Results res;
      InversionTrace t;
      own_.invert(sim_, px_.refw466_l, px_.refw644_l, px_.refw212_l, res, t);
      trials_.rho644 = t.rho644_temp;
      trials_.aod553 = t.aod553_temp;
      trials_.jeta = t.jeta;
      trials_ok_ = res.aod(2) == r.results.aod(2) && nearest_trial(px_.refw644_l) == t.jeta;
    }
  }
  PerturbedRetrieval(const PerturbedRetrieval&) = delete;  // the stages point at px_
  PerturbedRetrieval& operator=(const PerturbedRetrieval&) = delete;

  // aod(2) and the choices at the reflectances r466, r644, r212 and the
  // height h (km).
  Evaluation evaluate(float r466, float r644, float r212, float h) const {
    if (processing_path(r212, px_.mthet0, px_.mthet) != angular_.iproce() ||
        !(r466 < kGuard && r644 < kGuard && r212 < kGuard)) {
      return full(r466, r644, r212, h);
    }
    if (h == px_.mhght) {
      if (!own_ok_) return full(r466, r644, r212, h);
      // The simulation reads the 2.1 um reflectance alone of the three:
      // at the pixel's own, it is the one simulated once.
      if (r212 == px_.refw212_l) return invert(own_, sim_, r466, r644, r212);
      return invert(own_, own_.simulate(r212), r466, r644, r212);
    }
    Simulation sim;
    Results res;
    const UncorrectedLogs* known = own_ok_ ? &own_logs_ : nullptr;
    if (angular_.invert_at_height(h, r466, r644, r212, known, sim, res) != Outcome::ok) {
      return full(r466, r644, r212, h);
    }
    return evaluation(angular_.iproce(), sim, res, r466);
  }

  // evaluate() with the 0.65 um reflectance alone at `r644`: where
  // procedure 1 keeps the pixel's own trial there, the pixel's own `base`
  // (a trial's optical depth does not depend on the 0.65 um reflectance,
  // and the rest of the solution is that trial's), without an inversion.
  Evaluation evaluate_644(float r644, const Evaluation& base) const {
    if (trials_ok_ && r644 > 0.0f && r644 < kGuard && nearest_trial(r644) == trials_.jeta) {
      return base;
    }
    return evaluate(in_.refw466, r644, in_.refw212, in_.height_km);
  }

  // Whether procedure 1 chooses, at a 0.65 um reflectance within [lo, hi],
  // a trial whose optical depth departs from the pixel's by more than
  // `reach`: a step of the staircase too far for the sigma to describe.
  // The trial nearest in its simulated 0.65 um reflectance is chosen, so
  // the reflectances at which a trial is chosen form an interval around
  // its own, and it meets [lo, hi] where the trial is chosen at the point
  // of [lo, hi] nearest to its own.
  bool far_trial(float lo, float hi, float reach) const {
    if (!trials_ok_) return false;
    const float own = trials_.aod553(trials_.jeta);
    for (int j = 1; j <= NLETA; ++j) {
      if (!(std::fabs(trials_.aod553(j) - own) > reach)) continue;
      const float x = std::clamp(trials_.rho644(j), lo, hi);
      if (!(x > 0.0f)) continue;
      const float err = std::fabs(x - trials_.rho644(j)) / x;
      bool chosen = true;
      for (int k = 1; k <= NLETA && chosen; ++k) {
        chosen = !(std::fabs(x - trials_.rho644(k)) / x < err);
      }
      if (chosen) return true;
    }
    return false;
  }

  // The evaluation at the pixel's own inputs, from its retrieval `r`: the
  // same, to the bit, as evaluate() there.
  Evaluation own(const PixelRetrieval& r) const {
    if (!own_ok_) return evaluate(in_.refw466, in_.refw644, in_.refw212, in_.height_km);
    Evaluation e;
    e.aod553 = r.results.aod(2);
    e.choices = {Outcome::ok, r.iproce, r.results.eta, r.results.eta_flag,
                 inversion_segment(r.iproce, sim_, r.results, in_.refw466)};
    return e;
  }

  // Where the simulated 0.47 um reflectance is flat over a pair of
  // optical-depth nodes, an inversion that reads that pair divides by
  // zero: a pole, towards which the optical depth runs without bound.  As
  // the 2.1 um reflectance moves, the surface's brightness at 0.47 um moves
  // through the one at which aerosol neither brightens nor darkens the
  // scene, and the pairs' slopes through zero.  Whether, at the 2.1 um
  // reflectances `r212` (at the own height, in the same procedure) and the
  // pixel's own, the slope has not one sign on a pair that a 0.47 um
  // reflectance within `reach466` of the pixel's can be read on (or on
  // the end pairs the inversion extrapolates on beyond them); or whether,
  // at the pixel's own, the slope changes its sign within `turn466`.
  bool pole_among(const float* r212, int n, float reach466, float turn466,
                  const PixelRetrieval& r) const {
    if (!own_ok_) return false;
    FArray<float, NLTAU> own;
    if (!inverted_nodes(r.iproce, sim_, r.results, own)) return false;
    const float lo = in_.refw466 - reach466;
    const float hi = in_.refw466 + reach466;
    // Whether a 0.47 um reflectance within [lo, hi] can be read on the
    // pair i of `a` or `b`.
    const auto readable = [&](int i, const FArray<float, NLTAU>& a, const FArray<float, NLTAU>& b) {
      const bool end = (i == 1 && lo <= std::max(a(1), b(1))) ||
                       (i == NLTAU - 1 && hi >= std::min(a(NLTAU), b(NLTAU)));
      const float pair_lo = std::min({a(i), a(i + 1), b(i), b(i + 1)});
      const float pair_hi = std::max({a(i), a(i + 1), b(i), b(i + 1)});
      return end || !(pair_hi < lo || pair_lo > hi);
    };
    // At the pixel's own 2.1 um reflectance, pairs of both signs within
    // `turn466` of its 0.47 um one: the simulated reflectance turns there, and a measurement
    // below its turning point has no optical depth but one the inversion
    // finds by dividing by a slope near zero.
    int sign = 0;
    for (int i = 1; i < NLTAU; ++i) {
      if (std::max(own(i), own(i + 1)) < in_.refw466 - turn466 ||
          std::min(own(i), own(i + 1)) > in_.refw466 + turn466) {
        continue;
      }
      const int si = own(i + 1) - own(i) > 0.0f ? 1 : -1;
      if (sign != 0 && si != sign) return true;
      sign = si;
    }
    for (int k = 0; k < n; ++k) {
      if (!(r212[k] < kGuard) ||
          processing_path(r212[k], px_.mthet0, px_.mthet) != angular_.iproce()) {
        continue;
      }
      FArray<float, NLTAU> there;
      inverted_nodes(r.iproce, own_.simulate(r212[k]), r.results, there);
      for (int i = 1; i < NLTAU; ++i) {
        if (!readable(i, own, there)) continue;
        if ((own(i + 1) - own(i) > 0.0f) != (there(i + 1) - there(i) > 0.0f)) return true;
      }
    }
    return false;
  }

  // The same at the pixel's own inputs with both surface ratios scaled by
  // 1 + eps.
  Evaluation evaluate_surface(float eps) const {
    if (!own_ok_) return full(in_.refw466, in_.refw644, in_.refw212, in_.height_km);
    SurfaceRelations rel = sim_.rel;
    rel.slope_644 = rel.slope_644 * (1.0f + eps);
    rel.slope_466 = rel.slope_466 * (1.0f + eps);
    return invert(own_, own_.simulate(rel, px_.refw212_l), px_.refw466_l, px_.refw644_l,
                  px_.refw212_l);
  }

 private:
  static constexpr float kGuard = 99999.0f;  // the reflectance fill guard of the inversion

  // What procedure 1 found with each trial weight at the pixel's own 0.47
  // and 2.1 um reflectances and height.
  struct Trials {
    FArray<float, NLETA> rho644;  // simulated 0.65 um reflectance at the trial's optical depth
    FArray<float, NLETA> aod553;  // the trial's 0.55 um optical depth
    int jeta = 0;                 // the trial chosen at the pixel's own 0.65 um reflectance
  };

  // The trial procedure 1 chooses at the 0.65 um reflectance `r644`: the
  // one of the smallest error |r644 - rho644| / r644, as the inversion
  // ranks them; 0 where two share the smallest, whose order the ranking
  // alone sets.
  int nearest_trial(float r644) const {
    int best = 0;
    float best_err = 0.0f;
    bool tie = false;
    for (int j = 1; j <= NLETA; ++j) {
      const float err = std::fabs(r644 - trials_.rho644(j)) / r644;
      if (best == 0 || err < best_err) {
        best = j;
        best_err = err;
        tie = false;
      } else if (err == best_err) {
        tie = true;
      }
    }
    return tie ? 0 : best;
  }

  static Evaluation invert(const PixelInversion& stages, const Simulation& sim, float r466,
                           float r644, float r212) {
    Results res;
    stages.invert(sim, r466, r644, r212, res);
    return evaluation(stages.iproce(), sim, res, r466);
  }

  // The segment reads the simulation's 0.47 um band alone.
  static Evaluation evaluation(int iproce, const Simulation& sim, const Results& res,
                               float r466) {
    Evaluation e;
    e.aod553 = res.aod(2);
    e.choices = {Outcome::ok, iproce, res.eta, res.eta_flag,
                 inversion_segment(iproce, sim, res, r466)};
    return e;
  }

  // A perturbed input that leaves the procedure (or the pixel's
  // admission): the whole retrieval, whose choices then differ anyway.
  Evaluation full(float r466, float r644, float r212, float h) const {
    PixelInput p = in_;
    p.refw466 = r466;
    p.refw644 = r644;
    p.refw212 = r212;
    p.height_km = h;
    const PixelRetrieval q = retrieve_pixel(data_, p);
    Evaluation e;
    e.aod553 = q.outcome == Outcome::ok ? q.results.aod(2) : kFill;
    e.choices = {q.outcome, q.iproce, q.results.eta, q.results.eta_flag, -2};
    return e;
  }

  const DataSet& data_;
  const PixelInput& in_;
  const Pixel px_;
  PixelInversion angular_;  // through the angular interpolation
  PixelInversion own_;      // and the height correction at the pixel's own height
  bool own_ok_ = false;
  UncorrectedLogs own_logs_;  // of own_'s correction, for those at other heights
  Simulation sim_;  // at the pixel's own height and 2.1 um reflectance
  Trials trials_;   // procedure 1's, where trials_ok_
  bool trials_ok_ = false;
};

// One input's difference quotient around x0 with step h: `at(x)`
// retrieves with the input at x.
struct Difference {
  float sensitivity = kFill;
  bool one_sided = false;  // a step to one side changed a discrete choice
  float reach = 0.0f;      // the larger departure of the two steps from the pixel's aod(2)
};

template <typename At>
Difference differentiate(const At& at, const Evaluation& base, float x0, float h) {
  const float xp = x0 + h;
  const float xm = x0 - h;
  const Evaluation ep = at(xp);
  const Evaluation em = at(xm);
  const bool same_p = ep.choices == base.choices;
  const bool same_m = em.choices == base.choices;
  Difference d;
  // The differences are taken over the steps as rounded to float, so
  // that the quotient is the slope between the points actually retrieved.
  if (same_p && same_m) {
    d.sensitivity = (ep.aod553 - em.aod553) / (xp - xm);
  } else if (same_m ||
             (!same_p && ep.choices.outcome != Outcome::ok && em.choices.outcome == Outcome::ok)) {
    d.sensitivity = (base.aod553 - em.aod553) / (x0 - xm);
  } else if (ep.choices.outcome == Outcome::ok) {
    d.sensitivity = (ep.aod553 - base.aod553) / (xp - x0);
  }
  d.one_sided = !(same_p && same_m);
  if (ep.choices.outcome == Outcome::ok) d.reach = std::fabs(ep.aod553 - base.aod553);
  if (em.choices.outcome == Outcome::ok) d.reach = std::fmax(d.reach, std::fabs(em.aod553 - base.aod553));
  return d;
}

// The sigma points of the reflectance noise, in sigmas of refw466, refw644
// and refw212: ten points, five and their mirror images.  In each input
// they take ten strata of the normal distribution, one each, and the set
// is whitened so that its second moments over n - 1 are those of
// independent unit normals to float precision: for an optical depth linear
// in the reflectances the spread of the points is the linear sigma.  Fixed,
// not drawn: a pixel gets the same sigma in every run and on every thread.
constexpr int kHalfPoints = 5;
constexpr std::array<std::array<float, 3>, kHalfPoints> kSigmaPoints{{
    {1.0506978f, 0.675558269f, -1.04887187f},
    {0.685469985f, -1.05131674f, -0.396864831f},
    {-1.66060007f, -0.389803708f, -0.678213239f},
    {0.392314225f, -1.6638329f, 0.118204504f},
    {0.121087335f, 0.134414151f, 1.6638571f},
}};

// A spread of more than one in optical depth is not the noise of a
// measurement but a pole of the inversion within it: the optical depth
// then runs far beyond the tables' range on one side.
constexpr float kLargestSigma = 1.0f;
// How far, in sigmas of an input, it is probed beyond the sigma points,
// and how far from the pixel's own optical depth, in predicted sigmas, a
// probe may land before a pole or a branch there is flagged: twice as far
// as a straight line through the spread would take it.
constexpr float kProbeSigmas = 3.0f;
constexpr float kProbeReach = 8.0f;
// How far, in sigmas of the 0.65 um reflectance, procedure 1's trials are
// looked through for a step of the staircase beyond kProbeReach: ranking
// them needs no inversion, and the noise of the 2.1 um reflectance moves
// the ranking too, so that together they reach a trial nearer than four
// sigmas of the 0.65 um reflectance alone.
constexpr float kTrialSigmas = 4.0f;
// One sigma point whose departure from their mean holds more than this
// share of their sum of squares: the spread is one point's, a branch that
// the point weighs at a tenth of the distribution where the noise reaches
// it less often (or more).
constexpr float kOnePointShare = 0.85f;
// The gate between the procedures at a distance d (in sigmas of the 2.1 um
// reflectance) beyond every sigma point (the farthest lies 1.664 sigmas
// out in it) and within the probes: a jump J there (in predicted sigmas)
// adds about P(Z > d) J^2 to the variance, in predicted sigmas squared;
// above 1.25 it takes the observed sigma beyond 1.5 times the predicted.
constexpr float kGateSigmasMin = 1.66385710f;
constexpr float kGateVariance = 1.25f;
constexpr float kInvSqrt2 = 0.707106781f;
// How far, in sigmas of the 2.1 um reflectance, a pole of the inversion is
// looked for by the sign of the slope it divides by.
constexpr int kPoleSteps = 5;
// The same for the steps of one sigma of the differences: a step of one
// sigma that moves the optical depth by more than three predicted sigmas
// has met a pole or a branch on its way.
constexpr float kStepReach = 3.0f;
// How near, in sigmas of the 0.47 um reflectance, procedure 2's simulated
// 0.47 um reflectance at the pixel's own 2.1 um one must not turn.
constexpr float kTurnSigmas = 2.0f;

// The spread of the optical depth over the sigma points.
struct Spread {
  float sigma = kFill;  // their standard deviation, over n - 1
  bool branch = false;  // a pole among them, or too few retrieved
};

Spread sigma_point_spread(const PerturbedRetrieval& stages, const std::array<float, 4>& x0,
                          const std::array<float, 3>& sigma) {
  std::array<float, 2 * kHalfPoints> aod{};
  int n = 0;
  for (const float side : {1.0f, -1.0f}) {
    for (const std::array<float, 3>& p : kSigmaPoints) {
      std::array<float, 3> x{};
      for (std::size_t b = 0; b < x.size(); ++b) x[b] = x0[b] + side * p[b] * sigma[b];
      const Evaluation e = stages.evaluate(x[0], x[1], x[2], x0[3]);
      if (e.choices.outcome == Outcome::ok) aod[static_cast<std::size_t>(n++)] = e.aod553;
    }
  }
  Spread s;
  // Noise that takes most of the points out of the retrieval leaves a
  // spread of the few that stay, which says little.
  if (n < kHalfPoints) {
    s.branch = true;
    return s;
  }
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) sum += aod[static_cast<std::size_t>(k)];
  const float mean = sum / static_cast<float>(n);
  float sum2 = 0.0f;
  float largest = 0.0f;
  for (int k = 0; k < n; ++k) {
    const float d = aod[static_cast<std::size_t>(k)] - mean;
    sum2 += d * d;
    largest = std::fmax(largest, d * d);
  }
  s.sigma = sqrtf(sum2 / static_cast<float>(n - 1));
  s.branch = !std::isfinite(s.sigma) || s.sigma > kLargestSigma || largest > kOnePointShare * sum2;
  return s;
}

AodUncertainty propagate(const DataSet& data, const PixelInput& pixel, const PixelRetrieval& r,
                         const InputUncertainty& sigmas);

}  // namespace

bool finite_uncertainty(const AodUncertainty& u) {
  bool finite = std::isfinite(u.aod553_uncertainty) && std::isfinite(u.surface_sensitivity) &&
                std::isfinite(u.surface_sigma) && std::isfinite(u.surface_step) &&
                std::isfinite(u.surface_share);
  for (std::size_t i = 0; i < kNumUncertainInputs; ++i) {
    finite = finite && std::isfinite(u.sensitivity[i]) && std::isfinite(u.share[i]) &&
             std::isfinite(u.sigma[i]) && std::isfinite(u.step[i]);
  }
  return finite;
}

AodUncertainty aod553_uncertainty(const DataSet& data, const PixelInput& pixel,
                                  const PixelRetrieval& r, const InputUncertainty& sigmas) {
  AodUncertainty u = propagate(data, pixel, r, sigmas);
  // Sigmas so large that the steps or the variance overflow (a height
  // sigma of 1e30 km) leave no uncertainty to give: the fill value, which
  // the flag uncertainty_large reports as not taken, and the flag of a
  // sigma not to be trusted.
  if (!finite_uncertainty(u)) {
    u = AodUncertainty{};
    u.any_nonlinear = true;
  }
  return u;
}

namespace {

AodUncertainty propagate(const DataSet& data, const PixelInput& pixel, const PixelRetrieval& r,
                         const InputUncertainty& sigmas) {
  AodUncertainty u;
  if (r.outcome != Outcome::ok) return u;
  const PerturbedRetrieval stages(data, pixel, r);
  const std::array<float, kNumUncertainInputs> x0{pixel.refw466, pixel.refw644, pixel.refw212,
                                                  pixel.height_km};
  const Evaluation base = stages.own(r);
  constexpr auto kHeight = static_cast<std::size_t>(UncertainInput::height);
  std::array<float, kNumUncertainInputs> reach{};

  for (std::size_t i = 0; i < kNumUncertainInputs; ++i) {
    const float sigma = sigmas.sigma[i];
    float h = sigma > kMinReflectanceStep ? sigma : kMinReflectanceStep;
    if (i == kHeight) h = sigma > 0.0f ? sigma : kMinHeightStepKm;
    const auto at = [&](float xi) {
      if (i == static_cast<std::size_t>(UncertainInput::refw644)) {
        return stages.evaluate_644(xi, base);
      }
      std::array<float, kNumUncertainInputs> x = x0;
      x[i] = xi;
      return stages.evaluate(x[0], x[1], x[2], x[3]);
    };
    const Difference d = differentiate(at, base, x0[i], h);
    reach[i] = d.reach;
    u.nonlinear[i] = d.one_sided;
    u.sensitivity[i] = d.sensitivity;
    u.sigma[i] = sigma;
    u.step[i] = h;
  }
  if (sigmas.surface_relative > 0.0f) {
    const float sigma = sigmas.surface_relative;
    const float h = sigma > kMinRelativeStep ? sigma : kMinRelativeStep;
    const Difference d =
        differentiate([&](float eps) { return stages.evaluate_surface(eps); }, base, 0.0f, h);
    u.surface = true;
    u.surface_sensitivity = d.sensitivity;
    u.surface_sigma = sigma;
    u.surface_step = h;
    u.surface_nonlinear = d.one_sided;
  }

  // The linear terms of the variance, summed in input order, the surface
  // last.
  std::array<float, kNumUncertainInputs> term{};
  for (std::size_t i = 0; i < kNumUncertainInputs; ++i) {
    if (u.sensitivity[i] == kFill) return u;
    const float c = u.sensitivity[i] * u.sigma[i];
    term[i] = c * c;
  }
  float surface_term = 0.0f;
  if (u.surface) {
    if (u.surface_sensitivity == kFill) return u;
    const float c = u.surface_sensitivity * u.surface_sigma;
    surface_term = c * c;
  }

  // The reflectances' share: the spread of the retrieval's own optical
  // depths over the sigma points, which takes in every discrete choice
  // the noise reaches (trial weight, clamp, procedure, extrapolation
  // side).  The height and the surface relations keep their linear terms.
  const std::array<float, 3> refl_sigma{sigmas.sigma[0], sigmas.sigma[1], sigmas.sigma[2]};
  const Spread spread = sigma_point_spread(stages, x0, refl_sigma);
  const float linear_refl = term[0] + term[1] + term[2];
  const float refl = spread.sigma == kFill ? linear_refl : spread.sigma * spread.sigma;
  const float variance = refl + term[kHeight] + surface_term;
  u.aod553_uncertainty = sqrtf(variance);

  // Poles beyond the sigma points: the 2.1 um reflectance alone probed at
  // three sigmas to both sides (it sets the surface reflectances at the
  // other bands and their coupling with the atmosphere, whose denominator
  // can vanish within the noise), then the 0.47 um one (the inversion's
  // extrapolation beyond the table's nodes and the clamps of the weight).
  // The 0.65 um band only chooses the trial weight, whose steps the sigma
  // points take in.
  bool far = false;
  for (std::size_t b = 0; b < refl_sigma.size(); ++b) {
    if (u.step[b] == refl_sigma[b] && !(reach[b] <= kStepReach * u.aod553_uncertainty)) {
      u.nonlinear[b] = true;
      far = true;
    }
  }
  for (const UncertainInput probed : {UncertainInput::refw212, UncertainInput::refw466}) {
    const auto b = static_cast<std::size_t>(probed);
    if (far || !(refl_sigma[b] > 0.0f)) continue;
    for (const float side : {1.0f, -1.0f}) {
      std::array<float, kNumUncertainInputs> x = x0;
      x[b] = x0[b] + side * kProbeSigmas * refl_sigma[b];
      const Evaluation e = stages.evaluate(x[0], x[1], x[2], x[3]);
      if (e.choices.outcome == Outcome::ok &&
          !(std::fabs(e.aod553 - base.aod553) <= kProbeReach * u.aod553_uncertainty)) {
        u.nonlinear[b] = true;
        far = true;
      }
    }
  }
  constexpr auto k212 = static_cast<std::size_t>(UncertainInput::refw212);
  if (!far && refl_sigma[k212] > 0.0f) {
    const float gate = r.iproce == 2 ? kGate212Max : std::nextafter(kGate212Max, 1.0f);
    const float d = std::fabs(x0[k212] - gate) / refl_sigma[k212];
    if (d > kGateSigmasMin && d < kProbeSigmas) {
      std::array<float, kNumUncertainInputs> x = x0;
      x[k212] = gate;
      const Evaluation e = stages.evaluate(x[0], x[1], x[2], x[3]);
      if (e.choices.outcome == Outcome::ok && e.choices.iproce != r.iproce) {
        const float tail = 0.5f * erfcf(d * kInvSqrt2);
        const float jump = (e.aod553 - base.aod553) / u.aod553_uncertainty;
        if (tail * jump * jump > kGateVariance) {
          u.nonlinear[k212] = true;
          far = true;
        }
      }
    }
  }
  constexpr auto k644 = static_cast<std::size_t>(UncertainInput::refw644);
  if (!far && r.iproce == 1 && refl_sigma[k644] > 0.0f &&
      stages.far_trial(x0[k644] - kTrialSigmas * refl_sigma[k644],
                       x0[k644] + kTrialSigmas * refl_sigma[k644],
                       kProbeReach * u.aod553_uncertainty)) {
    u.nonlinear[k644] = true;
    far = true;
  }
  // Poles further out along the 2.1 um reflectance in procedure 2, by the
  // slope the inversion divides by, at one sigma apart: on its bright
  // surfaces the critical brightness lies near, and the slope can pass
  // zero twice within the reach.  (Procedure 1's dark surfaces lie far
  // from it; its poles are those of the mixture's trials, which the probes
  // meet.)
  if (!far && r.iproce == 2 && refl_sigma[k212] > 0.0f) {
    std::array<float, 2 * kPoleSteps> at{};
    int n = 0;
    for (int k = 1; k <= kPoleSteps; ++k) {
      for (const float side : {1.0f, -1.0f}) {
        at[static_cast<std::size_t>(n++)] =
            x0[k212] + side * static_cast<float>(k) * refl_sigma[k212];
      }
    }
    if (stages.pole_among(at.data(), n, static_cast<float>(kPoleSteps) * refl_sigma[0],
                          kTurnSigmas * refl_sigma[0], r)) {
      u.nonlinear[k212] = true;
      far = true;
    }
  }
  u.any_nonlinear = spread.branch || far;

  // Each input's share of the variance: the reflectances share the spread
  // of the sigma points as they share its linear part (alike where that is
  // 0).
  for (std::size_t i = 0; i < kNumUncertainInputs; ++i) {
    float t = term[i];
    if (i != kHeight) {
      t = linear_refl > 0.0f ? refl * (term[i] / linear_refl) : refl / 3.0f;
    }
    u.share[i] = variance > 0.0f ? t / variance : 0.0f;
  }
  if (u.surface) u.surface_share = variance > 0.0f ? surface_term / variance : 0.0f;
  return u;
}

}  // namespace

AodUncertainty pixel_uncertainty(const DataSet& data, const PixelInput& pixel,
                                 const PixelRetrieval& r, const UncertaintyOptions& options,
                                 const GivenUncertainty& given) {
  const InputUncertainty sigmas = input_uncertainty(data.instrument(), pixel, options, given);
  AodUncertainty u = sigmas.unusable ? AodUncertainty{} : aod553_uncertainty(data, pixel, r, sigmas);
  if (r.outcome == Outcome::ok) u.own_sigma = sigmas.own_sigma;
  return u;
}

}  // namespace aod
