// Surface-height correction by the equivalent-wavelength method.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "interp/interp_primitives.h"
#include "tables/lut.h"

namespace aod {

// Rayleigh optical depth at standard pressure, lambda in um:
// 0.0088 * lambda^(0.2 lambda - 4.15).
float tau_rayleigh(float lambda);

// The first levels of the equivalent-wavelength search's tree of
// midpoints over [0.1, 2.0] um, with their optical depths: node n
// (1-based, children 2n and 2n + 1) holds its midpoint wavelength, the
// wavelength's logf, its tau_rayleigh and the ends of its interval.  Child 2n follows a midpoint
// whose optical depth is above the target (the short end moves up),
// 2n + 1 one at or below it.  Every value is computed exactly as the
// search computes it, so that looking it up gives the same bits; the
// search computes the levels below.  It depends on no data.
struct SearchTree {
  int levels = 0;
  std::vector<float> node_lambda, node_log_lambda, node_tau, node_lo, node_hi;  // index 0 unused

  std::size_t nodes() const { return node_tau.empty() ? 0 : node_tau.size() - 1; }
};

SearchTree make_search_tree(int levels);

// What of the data set the correction needs, worked out once: the
// standard-pressure Rayleigh optical depths at the ends of the wavelength
// search, the wavelength power of bands 1 to 3 and their logarithms, and
// the search tree.
struct ElevationTable {
  // Levels of the tree held for many pixels: 2^16 - 1 midpoints (1 MB),
  // about 65,000 powf calls to build; nearly every search ends inside it.
  // A single pixel does better without (0 levels).
  static constexpr int kManyPixelLevels = 16;

  float tau_lo = 0.0f;       // tau_rayleigh(2.0): the long end of the search
  float tau_hi = 0.0f;       // tau_rayleigh(0.1): the short end
  FArray<float, 3> wav_pow;  // lambda^(0.2 lambda - 4.15) of the band wavelengths
  FArray<float, 3> log_wav;  // logf of the band wavelengths
  SearchTree tree;
};

// The table of a data set's band wavelengths (three.wav_nl), with `tree`
// (make_search_tree of any number of levels: the results do not depend on
// it).
ElevationTable make_elevation_table(const Three& three, SearchTree tree = {});

enum class ElevationStatus {
  corrected,
  // The height is not finite, or puts a band's Rayleigh optical depth at
  // the surface outside (tau_rayleigh(2.0), tau_rayleigh(0.1)), where no
  // equivalent wavelength exists.
  height_outside_range,
  // A path reflectance, transmission or backscatter ratio of bands 1 to 3
  // is not finite and positive, so its logarithm is undefined.
  nonpositive_value,
};

// Which of the corrected values are wanted.  The others are left as they
// were, which saves their logarithms and exponentials.
enum class CorrectedValues {
  // Every quantity of bands 1 to 3 in both slots.
  all,
  // What the simulation and procedure 1 read: path reflectance,
  // transmission product and backscatter ratio of bands 1 and 3, and the
  // 0.55 um optical depth, in both slots.
  procedure1,
  // What the simulation and procedure 2 read of slot 1 (slot 2 holds the
  // same model and is not read): path reflectance, transmission product
  // and backscatter ratio of bands 1 and 3, and the optical depths of
  // bands 1 to 3.  Slot 2 is neither checked nor corrected.
  procedure2,
};

// Corrects bands 1 to 3 of `at` and of `opth_nl` for the surface height
// `mhght` (km): each band's quantities are replaced by their values at the
// wavelength whose standard-pressure Rayleigh optical depth equals the
// band's at the surface pressure, interpolated linearly in
// log(wavelength)-log(quantity) through two neighbouring bands (1-2, 2-3,
// 2-3).  Band 4 is untouched.  eqwav_nl(1..3) receive the equivalent
// wavelengths.  On a status other than `corrected` nothing is modified.
// `table` is make_elevation_table of the axes of the tables `at` and
// `opth_nl` come from; `which` limits the values corrected (and, for
// procedure2, checked) as its comment says.  `log_opth_nl`, if given,
// holds logf of opth_nl where it is positive and opth_nl elsewhere (the
// tables' log_opth_nl0), so that they are not taken again.
ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const ElevationTable& table, CorrectedValues which,
                         const NodeArray* log_opth_nl = nullptr);

// The values of procedure1 and procedure2 that the inversions read at only
// a few optical depth nodes, which they know once the rest is simulated:
// band 3's path reflectance, transmission product and backscatter ratio,
// and (procedure 2) the optical depths of bands 1 and 3.  int_elev with a
// DeferredCorrection leaves them as they were and keeps here what their
// correction needs; each node is then corrected on its own, with the bits
// of the whole correction, once (correcting a node twice corrects it
// twice).
struct UncorrectedLogs;
class DeferredCorrection;
template <bool kLogs>
ElevationStatus correct_for_height(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                        float mhght, const ElevationTable& table, CorrectedValues which,
                        const NodeArray* log_opth_nl, DeferredCorrection* deferred,
                        const UncorrectedLogs* known, UncorrectedLogs* keep);

class DeferredCorrection {
 public:
  // Band 3 of at.int_nl, at.fdt_nl and at.sbar_nl at node itau of slot
  // isize, corrected in place.
  void correct_band3(AtGeometry& at, int itau, int isize) const;
  // The same, reading the uncorrected values' logarithms from `known`
  // where it holds them.
  void correct_band3(AtGeometry& at, int itau, int isize, const UncorrectedLogs& known) const;
  // Bands 1 and 3 of opth_nl at node itau of slot 1 (procedure 2),
  // corrected in place.
  void correct_opth(NodeArray& opth_nl, int itau) const;

 private:
  template <bool kLogs>
  friend ElevationStatus correct_for_height(FArray<float, NLWAV>&, AtGeometry&, NodeArray&, float,
                                 const ElevationTable&, CorrectedValues, const NodeArray*,
                                 DeferredCorrection*, const UncorrectedLogs*, UncorrectedLogs*);
  TwoNodeLine line1_{0.0f, kNoLine};  // band 1 through bands 1 and 2
  TwoNodeLine line3_{0.0f, kNoLine};  // band 3 through bands 2 and 3
  // logf of band 2 of int_nl, fdt_nl and sbar_nl, per slot and node:
  // written by int_elev for every slot it corrects before any is read, so
  // left unset until then (zeroing it cost each pixel more than its reads).
  float log_band2_[3][NLSIZE][NLTAU];
  const NodeArray* log_opth_nl_ = nullptr;
  static constexpr float kNoLine[2] = {0.0f, 1.0f};
};

// int_elev with the values above left to `deferred` (`which` procedure1
// or procedure2, `log_opth_nl` given).
ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const ElevationTable& table, CorrectedValues which,
                         const NodeArray* log_opth_nl, DeferredCorrection* deferred);

// The logarithms int_elev takes of the uncorrected path reflectance,
// transmissions and backscatter ratio of bands 1 to 3, per quantity and
// slot.  They depend on the values at the geometry alone, not on the
// height, so corrections of the same values at other heights can read
// them rather than take them again, with the same bits.
struct UncorrectedLogs {
  static constexpr int kQuantities = 6;  // as int_elev orders them; the optical depth's unused
  float lg[kQuantities][NLSIZE][3 * NLTAU];
  int count[kQuantities][NLSIZE] = {};  // of lg[q][slot], how many are set
};

// int_elev (with `deferred` null or not) that reads the logarithms it
// needs from `known` where that holds them, and keeps those it takes in
// `keep` (either may be null).  Both must come from values at the same
// geometry as `at`'s.
ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const ElevationTable& table, CorrectedValues which,
                         const NodeArray* log_opth_nl, DeferredCorrection* deferred,
                         const UncorrectedLogs* known, UncorrectedLogs* keep);

// The same with every value corrected and the table built for the call
// from the band wavelengths of `three` (without a search tree).
ElevationStatus int_elev(FArray<float, NLWAV>& eqwav_nl, AtGeometry& at, NodeArray& opth_nl,
                         float mhght, const Three& three);

}  // namespace aod
