// Interpolation primitives, angular interpolation and elevation correction.
#include "interp/angular_interp.h"
#include "interp/elevation_correction.h"
#include "interp/interp_primitives.h"
#include "tables/lut.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace aod {
namespace {

// Checks the interpolation code from its one-dimensional primitive up to the elevation correction,
// on synthetic axes and tables whose expected values can be worked out by hand or by a plain
// second implementation. Angles are first turned into bracketing node pairs, the tables are then
// interpolated within those pairs, and the correction finally shifts the interpolated values in
// wavelength. Indices start at 1, and a bracket of 0, 0 stands for an angle outside its axis. Many
// comparisons are on the bits of the floats, so reordering the arithmetic in the tested code can
// fail a test even where the result is numerically as good.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------- interp_extrap

TEST(InterpExtrap, SegmentsExtrapolationAndDegenerateNodes) {
  // The vectors may be longer than n; only the first n nodes count. That is how x0 = 4 gives 60
  // with three nodes (20 + 2 * 20) but 40 with two (10 + 3 * 10).
  struct Case {
    std::vector<float> x, y;
    int n;
    float x0, want;
  };
  const std::vector<float> x{1.0f, 2.0f, 3.0f};
  const std::vector<float> y{10.0f, 20.0f, 40.0f};
  // The descending row shows that a negative width is also replaced by 1: x0 = 2 lies below the
  // first node 3, so nodes 1 and 2 are used and 40 + (2 - 3) * (20 - 40) / 1 gives 60, not the 20
  // stored at node 2.
  const Case cases[] = {
      {x, y, 1, 1.5f, 0.0f},  // fewer than two nodes
      {x, y, 0, 1.5f, 0.0f},
      {x, y, -2, 1.5f, 0.0f},
      {x, y, 3, 1.5f, 15.0f},
      {x, y, 3, 2.0f, 20.0f},
      {x, y, 3, 2.5f, 30.0f},
      {x, y, 3, 1.0f, 10.0f},
      {x, y, 3, 3.0f, 40.0f},
      {x, y, 3, 0.0f, 0.0f},                   // extrapolated from nodes 1 and 2
      {x, y, 3, 4.0f, 60.0f},                  // extrapolated from nodes 2 and 3
      {x, y, 2, 4.0f, 40.0f},                  // n limits the nodes used
      {{1.0f, 1.0f, 3.0f}, y, 3, 0.0f, 0.0f},  // zero width taken as 1
      {{3.0f, 2.0f, 1.0f}, {40.0f, 20.0f, 10.0f}, 3, 2.0f, 60.0f},  // descending
      // A value on an inner node belongs to the lower segment: with a
      // repeated node the upper segment would give 30.
      {{1.0f, 2.0f, 2.0f, 3.0f}, {10.0f, 20.0f, 30.0f, 40.0f}, 4, 2.0f, 20.0f},
      {x, y, 3, kNaN, 0.0f},
      {{1.0f, kNaN, 3.0f}, y, 3, 2.0f, 0.0f},  // no segment found
  };
  for (const Case& c : cases) {
    // Exact equality is possible because the inputs and results are small numbers that single
    // precision holds without rounding.
    EXPECT_EQ(interp_extrap(c.n, c.x0, c.x.data(), c.y.data()), c.want)
        << "n " << c.n << " x0 " << c.x0 << " x(1) " << c.x[0];
  }
}

// ------------------------------------------------------- bracketing

// Axes of the synthetic tables: solar zenith 0..80 by 8, view zenith 0..70
// by 5, relative azimuth 0..180 by 12.
Three test_axes() {
  // Accessors count from 1, so node i holds step * (i - 1): solar node 3 is 16, view node 8 is 35
  // and azimuth node 8 is 84. The tests below rely on these positions when they name expected
  // nodes.
  Three t{};
  for (int i = 1; i <= NLTHET0; ++i) t.thet0_nl(i) = 8.0f * static_cast<float>(i - 1);
  for (int i = 1; i <= NLTHE; ++i) t.the_nl(i) = 5.0f * static_cast<float>(i - 1);
  for (int i = 1; i <= NLPHI; ++i) t.phi_nl(i) = 12.0f * static_cast<float>(i - 1);
  // Wavelengths must increase over bands 1 to 3: the elevation tests interpolate between
  // neighbouring bands and expect longer equivalent wavelengths to move towards the next band.
  t.wav_nl(1) = 0.466f;
  t.wav_nl(2) = 0.55f;
  t.wav_nl(3) = 0.645f;
  t.wav_nl(4) = 2.113f;
  return t;
}

// One segment for several ordinates gives each the bits interp_extrap
// gives it: below, above and between the nodes, on inner nodes, on
// unordered or zero-width nodes, for a not-a-number and for too few nodes.
TEST(InterpExtrap, ASharedSegmentGivesEachOrdinateItsBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> ascending = {0.0f, 0.25f, 0.5f, 1.0f, 1.5f, 2.5f, 4.0f};
  // Repeated nodes give segments of zero width, and the unordered list below steps backwards twice
  // (0.75 to 0.5, 1.0 to 0.9). Both make the choice of segment depend on the order in which nodes
  // are searched, which the shared segment has to reproduce.
  const std::vector<float> flat = {0.0f, 0.5f, 0.5f, 1.0f, 1.0f, 2.0f, 3.0f};
  const std::vector<float> unordered = {0.0f, 0.75f, 0.5f, 1.0f, 0.9f, 2.0f, 3.0f};
  // Values that tenths and powers of ten cannot store exactly, alternating signs and a spread of
  // many magnitudes make a different order of operations show up in the last bits.
  const std::vector<std::vector<float>> ordinates = {
      {0.1f, 0.13f, 0.17f, 0.2f, 0.31f, 0.4f, 0.9f},
      {-1.0f, 2.0f, -3.0f, 4.0f, -5.0f, 6.0f, -7.0f},
      {1e-7f, 3e-5f, 0.3f, 7.0f, 1e3f, 2e5f, 3e7f},
  };
  // With n = 2 only nodes 0 and 0.25 are used, so 0.3 is extrapolated there although the full list
  // has a segment containing it. With n = 1 there is no segment at all.
  const struct {
    const std::vector<float>* x;
    int n;
    std::vector<float> x0s;
  } cases[] = {
      {&ascending, 7, {-1.0f, 0.0f, 0.1f, 0.25f, 0.5f, 0.7f, 1.5f, 3.9f, 4.0f, 9.0f, nan}},
      {&ascending, 2, {-0.5f, 0.1f, 0.3f}},
      {&ascending, 1, {0.5f}},
      {&flat, 7, {0.5f, 0.6f, 1.0f, 2.5f}},
      {&unordered, 7, {0.6f, 0.8f, 0.95f, 1.5f}},
  };
  for (const auto& c : cases) {
    for (const float x0 : c.x0s) {
      // The segment is built from the nodes and x0 alone and then applied to several ordinate
      // lists, so nothing it stores may depend on an ordinate.
      const Segment seg(c.n, x0, c.x->data());
      for (const std::vector<float>& y : ordinates) {
        const float want = interp_extrap(c.n, x0, c.x->data(), y.data());
        // Comparing bit patterns also tells 0 from -0, which a float comparison would treat as
        // equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(seg(y.data())), std::bit_cast<std::uint32_t>(want))
            << "n " << c.n << " x0 " << x0 << ": " << seg(y.data()) << " against " << want;
      }
    }
  }
}

// Only the upper end of an axis breaks the tie rule: 16 is solar node 3 and gives 3, 4, but 80 is
// node 11 with no interval above it, so it gives 10, 11. An angle even slightly outside, or a
// not-a-number, gives 0, 0 for its own axis and leaves the other two pairs valid.
TEST(SetIndexInterNl, TiesTakeTheUpperIntervalAndOutsideGivesZeros) {
  const Three axes = test_axes();
  struct Case {
    float angle;
    int lo, hi;
  };
  // Solar zenith axis of 11 nodes.
  const Case sza[] = {{0.0f, 1, 2},   {80.0f, 10, 11}, {16.0f, 3, 4}, {17.5f, 3, 4},
                      {-0.01f, 0, 0}, {80.01f, 0, 0},  {kNaN, 0, 0}};
  for (const Case& c : sza) {
    // The fixed angles give known pairs: 35 is view node 8, hence 8, 9, and 90 lies between
    // azimuth nodes 84 and 96, also 8, 9.
    const Brackets b = set_index_inter_nl(c.angle, 35.0f, 90.0f, axes);
    EXPECT_EQ(b.kszam1, c.lo) << c.angle;
    EXPECT_EQ(b.kszap1, c.hi) << c.angle;
    EXPECT_EQ(b.kthem1, 8);  // the other pairs are unaffected
    EXPECT_EQ(b.kthep1, 9);
    EXPECT_EQ(b.kphim1, 8);
    EXPECT_EQ(b.kphip1, 9);
  }
  // View zenith (15 nodes) and azimuth (16 nodes).
  const Case vza[] = {{0.0f, 1, 2}, {70.0f, 14, 15}, {5.0f, 2, 3}, {71.0f, 0, 0}, {-1.0f, 0, 0}};
  for (const Case& c : vza) {
    // Solar zenith 20 lies between node 3 (16) and node 4 (24), so its lower index stays 3 in this
    // loop and the next.
    const Brackets b = set_index_inter_nl(20.0f, c.angle, 90.0f, axes);
    EXPECT_EQ(b.kthem1, c.lo) << c.angle;
    EXPECT_EQ(b.kthep1, c.hi) << c.angle;
    EXPECT_EQ(b.kszam1, 3);
    EXPECT_EQ(b.kphim1, 8);
  }
  const Case raz[] = {
      {0.0f, 1, 2}, {180.0f, 15, 16}, {168.0f, 15, 16}, {180.5f, 0, 0}, {kNaN, 0, 0}};
  for (const Case& c : raz) {
    const Brackets b = set_index_inter_nl(20.0f, 35.0f, c.angle, axes);
    EXPECT_EQ(b.kphim1, c.lo) << c.angle;
    EXPECT_EQ(b.kphip1, c.hi) << c.angle;
    EXPECT_EQ(b.kszam1, 3);
    EXPECT_EQ(b.kthem1, 8);
  }
}

// ------------------------------------------------------ scattering angle

TEST(ScatteringAngle, ReferenceGeometries) {
  // The cosine is -cos(z0) * cos(z) + sin(z0) * sin(z) * cos(azimuth). With both zeniths 0 the
  // azimuth term vanishes, so 77 changes nothing; with 30, 30, 0 it is -0.75 + 0.25 = -0.5, which
  // is 120 degrees.
  EXPECT_FLOAT_EQ(compute_scattangle_land(0.0f, 0.0f, 0.0f), 180.0f);
  EXPECT_FLOAT_EQ(compute_scattangle_land(0.0f, 0.0f, 77.0f), 180.0f);
  EXPECT_FLOAT_EQ(compute_scattangle_land(30.0f, 30.0f, 0.0f), 120.0f);
  const double pi = std::numbers::pi;
  const double want = std::acos(-std::cos(pi / 3.0) * std::cos(pi / 6.0)) * 180.0 / pi;
  EXPECT_NEAR(compute_scattangle_land(30.0f, 60.0f, 90.0f), want, 1e-3);  // about 116
  // At azimuth 180 the formula reduces to -cos(50 - 20), giving 150, and at azimuth 0 to -cos(50 +
  // 20), giving 110.
  EXPECT_NEAR(compute_scattangle_land(20.0f, 50.0f, 180.0f), 150.0f, 1e-3f);
  EXPECT_NEAR(compute_scattangle_land(20.0f, 50.0f, 0.0f), 110.0f, 1e-3f);
}

// The arc cosine of a value below -1 is not-a-number, and this test pins that the function passes
// it on. Adding a clamp would turn the result into 180 and fail here, so callers that rely on the
// present behaviour have to be considered first.
TEST(ScatteringAngle, CosineBeyondMinusOneIsNotClamped) {
  // At mdphi = 180 with equal zeniths the cosine is -1 up to rounding; find
  // a zenith whose single-precision cosine falls below -1.
  const float k = kDegToRad;
  for (int step = 1; step <= 8000; ++step) {
    const float z = 0.01f * static_cast<float>(step);
    // The product is built one factor at a time in single precision because the rounding of each
    // step decides whether the cosine crosses -1. Regrouping it could pick a zenith for which the
    // tested function stays in range.
    float s = sinf(k * z);
    s = sinf(k * z) * s;
    s = cosf(k * 180.0f) * s;
    const float c = s - cosf(k * z) * cosf(k * z);
    if (c < -1.0f) {
      EXPECT_TRUE(std::isnan(compute_scattangle_land(z, z, 180.0f))) << "zenith " << z;
      return;
    }
  }
  // Whether any zenith rounds below -1 depends on the platform's sinf and cosf, so finding none is
  // a skip and not a failure.
  GTEST_SKIP() << "no zenith in 0.01..80 rounds the cosine below -1 on this platform";
}

// -------------------------------------------------- angular interpolation

// Smooth positive tables that differ in every index and between models.
std::unique_ptr<LookupTables> smooth_tables() {
  // The tables are held on the heap through a unique_ptr, as they hold an entry for each
  // combination of angles, node, band and model.
  auto t = std::make_unique<LookupTables>();
  for (int itab = 1; itab <= NLTABLE; ++itab)
    for (int iwav = 1; iwav <= NLWAV; ++iwav)
      for (int itau = 1; itau <= NLTAU; ++itau)
        for (int ithet0 = 1; ithet0 <= NLTHET0; ++ithet0) {
          const auto f = [](int a) { return static_cast<float>(a); };
          // The base term gives model, band and node different steps (0.02, 0.01, 0.03), so
          // reading a neighbouring model, band or node changes the value.
          const float base = 0.02f * f(itab) + 0.01f * f(iwav) + 0.03f * f(itau);
          t->fd_nl0(ithet0, itau, iwav, itab) = 0.9f - 0.03f * f(ithet0) + 0.001f * base;
          t->sbar_nl0(ithet0, itau, iwav, itab) =
              0.1f + 0.004f * f(ithet0) * f(itau) + 0.01f * base;
          for (int ithe = 1; ithe <= NLTHE; ++ithe) {
            t->t_nl0(ithe, ithet0, itau, iwav, itab) =
                0.95f - 0.02f * f(ithe) - 0.001f * f(ithet0 * ithe) + 0.002f * base;
            for (int iphi = 1; iphi <= NLPHI; ++iphi) {
              // The products of indices make the intensity vary differently along each angle, and
              // the square of the azimuth index makes it nonlinear there. A mix-up of axes or of
              // nodes therefore changes the interpolated result.
              t->int_nl0(iphi, ithe, ithet0, itau, iwav, itab) =
                  base + 0.001f * f(iphi * ithe) + 0.0007f * f(ithet0 * iphi) +
                  0.0003f * f(ithe * ithet0) + 0.00011f * f(iphi * iphi);
            }
          }
        }
  return t;
}

// The interpolation as the nested lists of one element describe it: the
// azimuth, then the view zenith, then the solar zenith list, each
// evaluated by interp_extrap.
struct Element {
  float int_v, t_v, fd_v, sbar_v;
};
// Deliberately simple counterpart of intangle_nl for one node, band and slot. It collects the
// bracketed nodes of each axis in vectors and calls interp_extrap from the innermost axis
// outwards. Intensity passes through three interpolations, t through two (view, solar), and fd and
// sbar through the solar one only.
Element reference(const TableSubset& sub, const Three& ax, float mthet0, float mthet, float mdphi,
                  const Brackets& b, int itau, int iwav, int isize) {
  // An empty bracket still yields one index, 0. The list built from it then has a single node, and
  // interp_extrap returns 0 for fewer than two nodes, which is how an empty axis zeroes the
  // quantities interpolated along it.
  const auto range = [](int lo, int hi, std::vector<int>& out) {
    out.clear();
    if (lo == 0) {
      out.push_back(0);  // one pass, whose single node is discarded
    } else {
      for (int i = lo; i <= hi; ++i) out.push_back(i);
    }
  };
  std::vector<int> sz, th, ph;
  range(b.kszam1, b.kszap1, sz);
  range(b.kthem1, b.kthep1, th);
  range(b.kphim1, b.kphip1, ph);
  std::vector<float> xs, is, ts, fds, sbs;
  for (int ithet0 : sz) {
    std::vector<float> xt, it, tt;
    for (int ithe : th) {
      std::vector<float> xp, ip;
      for (int iphi : ph) {
        xp.push_back(iphi ? ax.phi_nl(iphi) : 0.0f);
        // Index 0 is the placeholder of an empty bracket and lies below the tables' first element,
        // so each access is guarded by its indices.
        ip.push_back(iphi && ithe && ithet0 ? sub.int_nl1(iphi, ithe, ithet0, itau, iwav, isize)
                                            : 0.0f);
      }
      xt.push_back(ithe ? ax.the_nl(ithe) : 0.0f);
      it.push_back(interp_extrap(static_cast<int>(xp.size()), mdphi, xp.data(), ip.data()));
      tt.push_back(ithe && ithet0 ? sub.t_nl1(ithe, ithet0, itau, iwav, isize) : 0.0f);
    }
    const int nt = static_cast<int>(xt.size());
    xs.push_back(ithet0 ? ax.thet0_nl(ithet0) : 0.0f);
    is.push_back(interp_extrap(nt, mthet, xt.data(), it.data()));
    ts.push_back(interp_extrap(nt, mthet, xt.data(), tt.data()));
    fds.push_back(ithet0 ? sub.fd_nl1(ithet0, itau, iwav, isize) : 0.0f);
    sbs.push_back(ithet0 ? sub.sbar_nl1(ithet0, itau, iwav, isize) : 0.0f);
  }
  const int ns = static_cast<int>(xs.size());
  return {interp_extrap(ns, mthet0, xs.data(), is.data()),
          interp_extrap(ns, mthet0, xs.data(), ts.data()),
          interp_extrap(ns, mthet0, xs.data(), fds.data()),
          interp_extrap(ns, mthet0, xs.data(), sbs.data())};
}

// Unlike ==, this treats 0 and -0 as different and two not-a-numbers with the same bits as equal.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Holds the synthetic axes and tables with model 2 selected into slot 1 and model 5 into slot 2.
// Two different models make a confusion of the slots visible.
class AngularInterp : public ::testing::Test {
 protected:
  void SetUp() override {
    tables_ = smooth_tables();
    // The second argument is the slot and the last the model; the selection has to come after the
    // tables are filled and before any interpolation.
    select_nlookup(*tables_, 1, sub_, 2);
    select_nlookup(*tables_, 2, sub_, 5);
  }
  // Runs the two steps in their required order: the brackets are found from the angles, then
  // intangle_nl interpolates within them using the same angles.
  AtGeometry run(float mthet0, float mthet, float mdphi) {
    const Brackets b = set_index_inter_nl(mthet0, mthet, mdphi, axes_);
    AtGeometry at;
    intangle_nl(mthet0, mthet, mdphi, sub_, axes_, b, at);
    return at;
  }

  Three axes_ = test_axes();
  std::unique_ptr<LookupTables> tables_;
  TableSubset sub_;
};

// An angle on a node is the lower end of its bracket, since ties take the upper interval. Its
// offset from that node is 0 and the table value comes back unrounded, which is why exact equality
// is asked for. The cases stop short of the last node of each axis, which is the upper end of its
// bracket instead.
TEST_F(AngularInterp, AnglesOnNodesGiveTheTableElements) {
  struct Geometry {
    float mthet0, mthet, mdphi;
    int ksz, kthe, kphi;  // the nodes they sit on
  };
  const Geometry cases[] = {{16.0f, 35.0f, 84.0f, 3, 8, 8},
                            {0.0f, 0.0f, 0.0f, 1, 1, 1},
                            {72.0f, 65.0f, 168.0f, 10, 14, 15}};
  for (const Geometry& g : cases) {
    const AtGeometry at = run(g.mthet0, g.mthet, g.mdphi);
    for (int isize = 1; isize <= NLSIZE; ++isize) {
      // Must match the models chosen in SetUp: slot 1 holds model 2 and slot 2 holds model 5.
      const int m = isize == 1 ? 2 : 5;
      for (int iwav = 1; iwav <= NLWAV; ++iwav)
        for (int itau = 1; itau <= NLTAU; ++itau) {
          SCOPED_TRACE(testing::Message()
                       << "geometry " << g.mthet0 << "/" << g.mthet << "/" << g.mdphi << " itau "
                       << itau << " iwav " << iwav << " isize " << isize);
          EXPECT_EQ(at.int_nl(itau, iwav, isize),
                    tables_->int_nl0(g.kphi, g.kthe, g.ksz, itau, iwav, m));
          EXPECT_EQ(at.t_nl(itau, iwav, isize), tables_->t_nl0(g.kthe, g.ksz, itau, iwav, m));
          EXPECT_EQ(at.fd_nl(itau, iwav, isize), tables_->fd_nl0(g.ksz, itau, iwav, m));
          EXPECT_EQ(at.sbar_nl(itau, iwav, isize), tables_->sbar_nl0(g.ksz, itau, iwav, m));
        }
    }
  }
}

TEST_F(AngularInterp, OffNodesFollowTheNestedListsBitForBit) {
  for (const auto& g :
       {std::array<float, 3>{37.3f, 21.7f, 131.9f}, std::array<float, 3>{3.1f, 69.9f, 7.25f},
        std::array<float, 3>{79.9f, 0.4f, 179.5f}}) {
    const AtGeometry at = run(g[0], g[1], g[2]);
    const Brackets b = set_index_inter_nl(g[0], g[1], g[2], axes_);
    // Mismatches are counted and reported once per geometry, as a failure line for each node, band
    // and quantity would bury the message.
    int bad = 0;
    for (int isize = 1; isize <= NLSIZE; ++isize)
      for (int iwav = 1; iwav <= NLWAV; ++iwav)
        for (int itau = 1; itau <= NLTAU; ++itau) {
          const Element e = reference(sub_, axes_, g[0], g[1], g[2], b, itau, iwav, isize);
          bad += !same_bits(at.int_nl(itau, iwav, isize), e.int_v);
          bad += !same_bits(at.t_nl(itau, iwav, isize), e.t_v);
          bad += !same_bits(at.fd_nl(itau, iwav, isize), e.fd_v);
          bad += !same_bits(at.sbar_nl(itau, iwav, isize), e.sbar_v);
          // The product of the two interpolated transmissions, not an
          // interpolated product.
          bad += !same_bits(at.fdt_nl(itau, iwav, isize),
                            at.fd_nl(itau, iwav, isize) * at.t_nl(itau, iwav, isize));
        }
    EXPECT_EQ(bad, 0) << "geometry " << g[0] << "/" << g[1] << "/" << g[2];
  }
}

// The node-major copy of the tables serves every geometry of the window,
// its edges and nodes included, with the bits of the tables as read.
TEST_F(AngularInterp, NodeMajorTablesGiveTheBitsOfTheTablesAsRead) {
  auto nodes = std::make_unique<NodeMajorTables>();
  // The copy is filled one band per call, so every band has to be converted before the node-major
  // overload is used.
  for (int iwav = 1; iwav <= NLWAV; ++iwav) make_node_major_tables(*tables_, iwav, *nodes);
  std::vector<std::array<float, 3>> geometries = {
      {0.0f, 0.0f, 0.0f},
      {axes_.thet0_nl(NLTHET0), axes_.the_nl(NLTHE), axes_.phi_nl(NLPHI)},
      {axes_.thet0_nl(3), axes_.the_nl(7), axes_.phi_nl(9)}};
  // A fixed seed makes the same geometries on each run. The unsigned state wraps modulo 2^32 by
  // definition, and its upper 24 bits divided by 2^24 = 16777216 give a fraction in [0, 1) that a
  // float holds exactly.
  std::uint32_t state = 12345u;
  const auto uniform = [&state](float hi) {
    state = state * 1664525u + 1013904223u;
    return hi * static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (int k = 0; k < 300; ++k) {
    // The elements of a braced list are evaluated left to right, so the draws go to solar, view
    // and azimuth in a fixed order.
    geometries.push_back({uniform(axes_.thet0_nl(NLTHET0)), uniform(axes_.the_nl(NLTHE)),
                          uniform(axes_.phi_nl(NLPHI))});
  }
  const auto same = [](const NodeArray& a, const NodeArray& b) {
    // Compares whole arrays by their bytes, including any slot beyond the requested count. Both
    // overloads must therefore leave the same contents there too.
    return std::memcmp(a.data(), b.data(), sizeof(float) * NodeArray::size()) == 0;
  };
  int bad = 0;
  for (const auto& g : geometries) {
    const Brackets b = set_index_inter_nl(g[0], g[1], g[2], axes_);
    // Each geometry has to lie inside all three axes; otherwise both sides could agree on zeros
    // without testing the tables.
    ASSERT_TRUE(b.complete());
    for (int slots = 1; slots <= NLSIZE; ++slots) {
      // Fresh results for each slot count, so that values left by a run with more slots cannot
      // hide a slot that was not filled.
      AtGeometry want, got;
      intangle_nl(g[0], g[1], g[2], sub_, axes_, b, want, slots);
      intangle_nl(g[0], g[1], g[2], sub_, axes_, b, *nodes, got, slots);
      const bool ok = same(want.int_nl, got.int_nl) && same(want.t_nl, got.t_nl) &&
                      same(want.fd_nl, got.fd_nl) && same(want.sbar_nl, got.sbar_nl) &&
                      same(want.fdt_nl, got.fdt_nl);
      // The increment sits after the check of ok, so each mismatch is counted but only the first
      // one prints its geometry.
      if (!ok && bad++ == 0) {
        ADD_FAILURE() << "geometry " << g[0] << "/" << g[1] << "/" << g[2] << ", " << slots
                      << " slots";
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST_F(AngularInterp, EmptyBracketsZeroWhatIsInterpolatedAlongThem) {
  const float mthet0 = 37.3f, mthet = 21.7f, mdphi = 131.9f;
  const Brackets full = set_index_inter_nl(mthet0, mthet, mdphi, axes_);
  AtGeometry ref;
  // Reference with all brackets valid: quantities that do not use the emptied axis must still
  // equal it exactly.
  intangle_nl(mthet0, mthet, mdphi, sub_, axes_, full, ref);

  enum Axis { kAzimuth, kView, kSolar };
  for (Axis empty : {kAzimuth, kView, kSolar}) {
    Brackets b = full;
    if (empty == kAzimuth) b.kphim1 = b.kphip1 = 0;
    if (empty == kView) b.kthem1 = b.kthep1 = 0;
    if (empty == kSolar) b.kszam1 = b.kszap1 = 0;
    AtGeometry at;
    // Filling with -1 first proves that the zeros are written by the call and are not what the
    // array happened to hold.
    at.int_nl.fill(-1.0f);
    intangle_nl(mthet0, mthet, mdphi, sub_, axes_, b, at);
    for (int isize = 1; isize <= NLSIZE; ++isize)
      for (int iwav = 1; iwav <= NLWAV; ++iwav)
        for (int itau = 1; itau <= NLTAU; ++itau) {
          SCOPED_TRACE(testing::Message() << "empty axis " << empty << " itau " << itau << " iwav "
                                          << iwav << " isize " << isize);
          const auto want = [&](const NodeArray& r, bool zero) {
            return zero ? 0.0f : r(itau, iwav, isize);
          };
          EXPECT_EQ(at.int_nl(itau, iwav, isize), 0.0f);
          // t depends on the view and solar axes, so only an empty azimuth leaves it intact. The
          // product fdt follows t, while fd and sbar need the solar axis alone and survive an
          // empty azimuth or view bracket.
          EXPECT_EQ(at.t_nl(itau, iwav, isize), want(ref.t_nl, empty != kAzimuth));
          EXPECT_EQ(at.fd_nl(itau, iwav, isize), want(ref.fd_nl, empty == kSolar));
          EXPECT_EQ(at.sbar_nl(itau, iwav, isize), want(ref.sbar_nl, empty == kSolar));
          EXPECT_EQ(at.fdt_nl(itau, iwav, isize), want(ref.fdt_nl, empty != kAzimuth));
        }
  }
}

// Slot 1 is switched to model 3 and model 2's intensities are overwritten, after which slot 2,
// still on model 5, must keep its bits.
TEST_F(AngularInterp, SlotTwoDoesNotDependOnSlotOne) {
  const AtGeometry before = run(37.3f, 21.7f, 131.9f);
  select_nlookup(*tables_, 1, sub_, 3);
  // The model is the last and slowest index, so the array consists of NLTABLE equal blocks and
  // model 2 starts one block in.
  for (std::size_t k = 0; k < tables_->int_nl0.size() / NLTABLE; ++k) {
    tables_->int_nl0.data()[k + tables_->int_nl0.size() / NLTABLE] = 7.0f;  // model 2
  }
  const AtGeometry after = run(37.3f, 21.7f, 131.9f);
  for (int iwav = 1; iwav <= NLWAV; ++iwav)
    for (int itau = 1; itau <= NLTAU; ++itau) {
      EXPECT_TRUE(same_bits(after.int_nl(itau, iwav, 2), before.int_nl(itau, iwav, 2)));
      EXPECT_TRUE(same_bits(after.t_nl(itau, iwav, 2), before.t_nl(itau, iwav, 2)));
      EXPECT_TRUE(same_bits(after.fd_nl(itau, iwav, 2), before.fd_nl(itau, iwav, 2)));
      EXPECT_TRUE(same_bits(after.sbar_nl(itau, iwav, 2), before.sbar_nl(itau, iwav, 2)));
      EXPECT_TRUE(same_bits(after.fdt_nl(itau, iwav, 2), before.fdt_nl(itau, iwav, 2)));
    }
  EXPECT_NE(after.int_nl(1, 1, 1), before.int_nl(1, 1, 1));  // slot 1 did change
}

// --------------------------------------------------- elevation correction

// Each quantity follows a power law of the wavelength, with one exponent
// between bands 1 and 2 and another between bands 2 and 3, so the corrected
// value shows which pair of bands it came from.
struct PowerLaw {
  // a is the value at band 2, whose wavelength is passed as w2, and the exponents belong to bands
  // 1-2 and 2-3. Both laws equal a at w2, so the two pieces join there.
  double a, p12, p23;
  double at(double lambda, int pair, double w2) const {
    return a * std::pow(lambda / w2, -(pair == 1 ? p12 : p23));
  }
};

// Quantity q (int, fdt, sbar, opth, fd, t) of node itau and slot isize.
PowerLaw law_of(int q, int itau, int isize) {
  // The scale varies with node and slot, for example 1.15 for node 1 of slot 1 and 1.2 for slot 2,
  // so values taken from another node or slot do not match.
  const double s = 1.0 + 0.1 * itau + 0.05 * isize;
  const PowerLaw laws[6] = {{0.05 * s, 1.5, 3.0}, {0.7 / s, -0.4, 0.2},  {0.15 * s, 2.0, 1.0},
                            {0.3 * s, 1.2, 0.6},  {0.85 / s, -0.3, 0.1}, {0.9 / s, -0.2, 0.3}};
  return laws[q];
}

// Input for the correction in which each quantity lies exactly on its power laws in bands 1 to 3.
// The constructor uses no outside state, so two fixtures start out identical, and tests use a
// second one as the picture before the call. Here fdt follows its own law and is not the product
// of fd and t.
struct ElevFixture {
  Three three = test_axes();
  AtGeometry at;
  NodeArray opth;

  ElevFixture() {
    NodeArray* arrays[6] = {&at.int_nl, &at.fdt_nl, &at.sbar_nl, &opth, &at.fd_nl, &at.t_nl};
    const double w2 = static_cast<double>(three.wav_nl(2));
    for (int q = 0; q < 6; ++q)
      for (int isize = 1; isize <= NLSIZE; ++isize)
        for (int itau = 1; itau <= NLTAU; ++itau) {
          const PowerLaw law = law_of(q, itau, isize);
          NodeArray& a = *arrays[q];
          a(itau, 1, isize) =
              static_cast<float>(law.at(static_cast<double>(three.wav_nl(1)), 1, w2));
          a(itau, 2, isize) = static_cast<float>(law.a);
          a(itau, 3, isize) =
              static_cast<float>(law.at(static_cast<double>(three.wav_nl(3)), 2, w2));
          // Band 4 gets values off both power laws; the correction must leave them alone.
          a(itau, 4, isize) = static_cast<float>(0.01 * q + 0.001 * itau + isize);
        }
  }
};

bool same_arrays(const AtGeometry& a, const AtGeometry& b) {
  return a.int_nl == b.int_nl && a.fd_nl == b.fd_nl && a.t_nl == b.t_nl && a.fdt_nl == b.fdt_nl &&
         a.sbar_nl == b.sbar_nl;
}

// On a power law, interpolation in the logarithms of value and wavelength is exact, so the
// expected result is the law evaluated at the equivalent wavelength. The relative tolerance of
// 2e-5 only has to cover single-precision rounding.
TEST(ElevationCorrection, OneKilometreMovesTheBandsAlongTheirPowerLaws) {
  ElevFixture f;
  const AtGeometry before = f.at;
  const NodeArray opth_before = f.opth;
  FArray<float, NLWAV> eqwav;
  // A recognisable filler: band 4 must still hold it afterwards, as no equivalent wavelength is
  // stored for that band.
  eqwav.fill(123.0f);
  ASSERT_EQ(int_elev(eqwav, f.at, f.opth, 1.0f, f.three), ElevationStatus::corrected);

  EXPECT_NEAR(eqwav(2), 0.568f, 1e-3f);
  // Pressure falls with height by the factor exp(-height / 7.5), about 0.875 at 1 km. The Rayleigh
  // depth shrinks by the same factor, and because it decreases with wavelength the matching
  // wavelength is longer: 0.55 becomes about 0.568.
  const float ratio = 1013.0f * expf(-(1.0f / 7.5f)) / 1013.0f;
  for (int b = 1; b <= 3; ++b) {
    EXPECT_GT(eqwav(b), f.three.wav_nl(b));  // above sea level: longer
    const float rod_pres = ratio * tau_rayleigh(f.three.wav_nl(b));
    // The search stops once the depth is within 1e-5 of its target, so the depth is checked to
    // that tolerance and not for equality.
    EXPECT_LE(std::fabs(tau_rayleigh(eqwav(b)) - rod_pres), 1e-5f) << "band " << b;
  }
  EXPECT_EQ(eqwav(4), 123.0f);

  const NodeArray* arrays[6] = {&f.at.int_nl, &f.at.fdt_nl, &f.at.sbar_nl,
                                &f.opth,      &f.at.fd_nl,  &f.at.t_nl};
  const NodeArray* old[6] = {&before.int_nl, &before.fdt_nl, &before.sbar_nl,
                             &opth_before,   &before.fd_nl,  &before.t_nl};
  for (int q = 0; q < 6; ++q)
    for (int isize = 1; isize <= NLSIZE; ++isize)
      for (int itau = 1; itau <= NLTAU; ++itau) {
        const PowerLaw law = law_of(q, itau, isize);
        for (int b = 1; b <= 3; ++b) {
          // Above sea level band 2 moves to between bands 2 and 3, and band 3 moves beyond its own
          // wavelength and is extrapolated from the same pair.
          const int pair = b == 1 ? 1 : 2;  // bands 1-2, 2-3, 2-3
          const double want =
              law.at(static_cast<double>(eqwav(b)), pair, static_cast<double>(f.three.wav_nl(2)));
          EXPECT_NEAR((*arrays[q])(itau, b, isize), want, 2e-5 * want)
              << "quantity " << q << " band " << b << " itau " << itau << " isize " << isize;
        }
        EXPECT_TRUE(same_bits((*arrays[q])(itau, 4, isize), (*old[q])(itau, 4, isize)));
      }
}

// The search for the equivalent wavelength as the correction states it:
// every pass computes the midpoint and the optical depths of the midpoint
// and both ends.
float plain_bisection(float rod_pres) {
  // The starting difference of 99 only forces the first pass, whose midpoint is (0.1 + 2.0) / 2 =
  // 1.05.
  float lambda1 = 0.1f, lambda2 = 2.0f, lambda0 = 0.0f, diff0 = 99.0f;
  // The limit of 200 passes ends the loop when the tolerance cannot be met, either because the
  // target lies outside the two ends or because the ends have become neighbouring floats.
  for (int pass = 0; diff0 > 0.00001f && pass < 200; ++pass) {
    lambda0 = (lambda1 + lambda2) / 2.0f;
    const float tau0 = tau_rayleigh(lambda0);
    const float tau1 = tau_rayleigh(lambda1);
    const float tau2 = tau_rayleigh(lambda2);
    // An end moves only while the target lies strictly between the depths at both ends. Depth
    // decreases with wavelength, so a midpoint that is still too deep becomes the new short end.
    if (tau1 > rod_pres && rod_pres > tau2) {
      if (tau0 > rod_pres) {
        lambda1 = lambda0;
      } else {
        lambda2 = lambda0;
      }
    }
    // The loop returns the first midpoint within the tolerance, not the closest one. A faster
    // search must visit the same midpoints to return the same bits.
    diff0 = std::fabs(tau0 - rod_pres);
  }
  return lambda0;
}

TEST(ElevationCorrection, EquivalentWavelengthsAreThoseOfThePlainBisection) {
  // Sea level, below sea level and far beyond real terrain (-47 and 30) are listed by hand; the
  // 3000 generated heights that follow cover -0.5 to 5.
  std::vector<float> heights = {0.0f, -0.5f, 5.0f, 1.0f, -47.0f, 30.0f, 12.5f, -12.5f};
  std::uint32_t state = 2024u;
  for (int k = 0; k < 3000; ++k) {
    state = state * 1664525u + 1013904223u;
    heights.push_back(-0.5f + 5.5f * static_cast<float>(state >> 8) / 16777216.0f);
  }
  const Three three = ElevFixture().three;
  int bad = 0;
  // Without a tree, with a shallow one and with the one kept for many
  // pixels: the tree only saves the search its computations.
  for (const int levels : {0, 12, ElevationTable::kManyPixelLevels}) {
    // One table serves all heights. It depends only on the band wavelengths and the search tree,
    // never on a pixel.
    const ElevationTable table = make_elevation_table(three, make_search_tree(levels));
    for (const float h : heights) {
      // int_elev corrects its arrays in place, so each height needs a fresh fixture or the
      // corrections would accumulate.
      ElevFixture f;
      FArray<float, NLWAV> eqwav;
      ASSERT_EQ(int_elev(eqwav, f.at, f.opth, h, table, CorrectedValues::all),
                ElevationStatus::corrected)
          << "height " << h;
      const float p = 1013.0f * expf(-(h / 7.5f));
      for (int b = 1; b <= 3; ++b) {
        const float w = three.wav_nl(b);
        // The grouping, with the pressure ratio times 0.0088 taken first, is part of the
        // expectation: a target that differs in its last bit can make the bisection stop at
        // another midpoint.
        const float rod_pres = (p / 1013.0f * 0.0088f) * powf(w, 0.2f * w - 4.15f);
        if (!same_bits(eqwav(b), plain_bisection(rod_pres)) && bad++ == 0) {
          ADD_FAILURE() << levels << " levels, height " << h << " band " << b << ": " << eqwav(b)
                        << " against " << plain_bisection(rod_pres);
        }
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// At height 0 the target is the band's own depth, but the search stops within 1e-5 of it and so
// need not land on the band. In band 3 the depth changes by about 0.32 per unit of wavelength, so
// that allows a shift of about 3e-5, inside the 5e-5 allowed here.
TEST(ElevationCorrection, SeaLevelKeepsTheBandsWithinTheSearchTolerance) {
  ElevFixture f;
  const AtGeometry before = f.at;
  FArray<float, NLWAV> eqwav;
  ASSERT_EQ(int_elev(eqwav, f.at, f.opth, 0.0f, f.three), ElevationStatus::corrected);
  for (int b = 1; b <= 3; ++b) {
    EXPECT_NEAR(eqwav(b), f.three.wav_nl(b), 5e-5f) << "band " << b;
    EXPECT_NEAR(f.at.int_nl(3, b, 1), before.int_nl(3, b, 1), 1e-3f * before.int_nl(3, b, 1));
  }
}

// A zero optical depth has no logarithm, yet it is a legal input: the result is 0 and the status
// is still corrected, unlike a zero in the other quantities. Node 3 of slot 2 is zero in bands 1
// to 3. Node 5 of slot 1 is zero in bands 1 and 2, the pair that band 1 is interpolated from.
TEST(ElevationCorrection, DepthZeroInBothBandsStaysZero) {
  ElevFixture f;
  for (int b = 1; b <= 3; ++b) f.opth(3, b, 2) = 0.0f;
  f.opth(5, 1, 1) = 0.0f;  // zero in band 1 only
  f.opth(5, 2, 1) = 0.0f;
  FArray<float, NLWAV> eqwav;
  ASSERT_EQ(int_elev(eqwav, f.at, f.opth, 1.0f, f.three), ElevationStatus::corrected);
  for (int b = 1; b <= 3; ++b) EXPECT_EQ(f.opth(3, b, 2), 0.0f) << "band " << b;
  EXPECT_EQ(f.opth(5, 1, 1), 0.0f);
}

// A rejected input must not leave a half-corrected result, so both the height and the values have
// to be checked before the first write to the arrays or to eqwav.
TEST(ElevationCorrection, UnusableInputsLeaveEverythingUntouched) {
  struct Case {
    float height;
    int zero_band;  // band whose int_nl(4, ., 1) is set to 0, or 0
    ElevationStatus want;
  };
  // At height 1000 the factor exp(-133) underflows to 0 in single precision, and at -1000 it
  // overflows to infinity, so neither gives a usable target depth.
  const Case cases[] = {
      {kNaN, 0, ElevationStatus::height_outside_range},
      {1000.0f, 0, ElevationStatus::height_outside_range},
      {-1000.0f, 0, ElevationStatus::height_outside_range},
      {std::numeric_limits<float>::infinity(), 0, ElevationStatus::height_outside_range},
      {1.0f, 1, ElevationStatus::nonpositive_value},
      {1.0f, 3, ElevationStatus::nonpositive_value},
  };
  for (const Case& c : cases) {
    ElevFixture f;
    // One bad value, in node 4 of slot 1, is enough to stop the correction for all nodes and both
    // slots.
    if (c.zero_band) f.at.int_nl(4, c.zero_band, 1) = 0.0f;
    const AtGeometry before = f.at;
    const NodeArray opth_before = f.opth;
    FArray<float, NLWAV> eqwav;
    eqwav.fill(123.0f);
    EXPECT_EQ(int_elev(eqwav, f.at, f.opth, c.height, f.three), c.want) << "height " << c.height;
    EXPECT_TRUE(same_arrays(f.at, before)) << "height " << c.height;
    EXPECT_TRUE(f.opth == opth_before);
    for (int b = 1; b <= NLWAV; ++b) EXPECT_EQ(eqwav(b), 123.0f);
  }
}

// Every quantity checked, in every band the correction reads and in
// either slot: zero of either sign, negative, not-a-number and infinite
// values stop it; the smallest and largest positive floats do not.
TEST(ElevationCorrection, OnlyFinitePositiveValuesAreCorrected) {
  // Infinity and not-a-number share the status nonpositive_value with zero and negative numbers,
  // so that status means "not a finite positive number".
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    ElevationStatus want;
  } values[] = {
      {0.0f, ElevationStatus::nonpositive_value},
      {-0.0f, ElevationStatus::nonpositive_value},
      {-1e-30f, ElevationStatus::nonpositive_value},
      {-2.0f, ElevationStatus::nonpositive_value},
      {kNaN, ElevationStatus::nonpositive_value},
      {-kNaN, ElevationStatus::nonpositive_value},
      {inf, ElevationStatus::nonpositive_value},
      {-inf, ElevationStatus::nonpositive_value},
      {std::numeric_limits<float>::denorm_min(), ElevationStatus::corrected},
      {std::numeric_limits<float>::max(), ElevationStatus::corrected},
  };
  // Optical depth is missing from these five quantities because a zero there is accepted, as the
  // test on depth zero shows.
  for (int q = 0; q < 5; ++q) {
    for (const auto& v : values) {
      // Band and slot pairs that between them reach each corrected band and both slots without
      // running every combination.
      for (const auto& [iwav, isize] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{2, 1}}) {
        ElevFixture f;
        NodeArray* arrays[5] = {&f.at.int_nl, &f.at.fdt_nl, &f.at.sbar_nl, &f.at.fd_nl,
                                &f.at.t_nl};
        (*arrays[q])(7, iwav, isize) = v.value;
        FArray<float, NLWAV> eqwav;
        EXPECT_EQ(int_elev(eqwav, f.at, f.opth, 1.0f, f.three), v.want)
            << "quantity " << q << " band " << iwav << " slot " << isize << " value " << v.value;
      }
    }
  }
}

// A partial correction gives, bit for bit, the values of the full one that
// its procedure reads, and leaves every other value (and, for procedure 2,
// slot 2 whatever it holds) as it was.
TEST(ElevationCorrection, PartialCorrectionsGiveTheFullOnesValuesForWhatIsRead) {
  struct Case {
    CorrectedValues which;
    // Says which values the partial correction must produce; everything it answers false for must
    // keep its old bits. Procedure 1 reads int, fdt and sbar in bands 1 and 3 and the optical
    // depth in band 2, for both slots. Procedure 2 reads slot 1 only, with the optical depth in
    // all three bands.
    bool (*read)(int q, int band, int slot);  // q: int, fdt, sbar, opth, fd, t
  };
  const Case cases[] = {
      {CorrectedValues::procedure1,
       [](int q, int band, int) { return q < 3 ? band != 2 : q == 3 && band == 2; }},
      {CorrectedValues::procedure2,
       [](int q, int band, int slot) { return slot == 1 && (q < 3 ? band != 2 : q == 3); }},
  };
  // The full correction at the same height, 1.3, provides the expected values; it must run on
  // untouched input, so it has its own fixture.
  ElevFixture full;
  FArray<float, NLWAV> eq_full;
  ASSERT_EQ(int_elev(eq_full, full.at, full.opth, 1.3f, full.three), ElevationStatus::corrected);
  const ElevationTable table = make_elevation_table(ElevFixture().three);
  for (const Case& c : cases) {
    ElevFixture part;
    const ElevFixture before;
    // A zero in slot 2 would stop the full correction with nonpositive_value. Procedure 2 has to
    // ignore it, so its check must be limited to the slot it corrects.
    if (c.which == CorrectedValues::procedure2) part.at.int_nl(1, 1, 2) = 0.0f;  // not checked
    FArray<float, NLWAV> eq;
    ASSERT_EQ(int_elev(eq, part.at, part.opth, 1.3f, table, c.which), ElevationStatus::corrected);
    const NodeArray* got[6] = {&part.at.int_nl, &part.at.fdt_nl, &part.at.sbar_nl,
                               &part.opth,      &part.at.fd_nl,  &part.at.t_nl};
    const NodeArray* want[6] = {&full.at.int_nl, &full.at.fdt_nl, &full.at.sbar_nl,
                                &full.opth,      &full.at.fd_nl,  &full.at.t_nl};
    const NodeArray* old[6] = {&before.at.int_nl, &before.at.fdt_nl, &before.at.sbar_nl,
                               &before.opth,      &before.at.fd_nl,  &before.at.t_nl};
    // All three equivalent wavelengths are set even for a partial correction, including band 2
    // where procedure 1 corrects only the optical depth.
    for (int b = 1; b <= 3; ++b) EXPECT_TRUE(same_bits(eq(b), eq_full(b)));
    for (int q = 0; q < 6; ++q)
      for (int isize = 1; isize <= NLSIZE; ++isize)
        for (int b = 1; b <= NLWAV; ++b)
          for (int itau = 1; itau <= NLTAU; ++itau) {
            const bool read = b <= 3 && c.read(q, b, isize);
            // Three outcomes: a value that is read equals the full correction, the zero planted in
            // slot 2 is still 0, and anything else equals the untouched fixture. fd and t always
            // fall in the last group, as neither predicate accepts them.
            const float expected = read ? (*want[q])(itau, b, isize)
                                   : (q == 0 && b == 1 && itau == 1 && isize == 2 &&
                                      c.which == CorrectedValues::procedure2)
                                       ? 0.0f
                                       : (*old[q])(itau, b, isize);
            EXPECT_TRUE(same_bits((*got[q])(itau, b, isize), expected))
                << "quantity " << q << " band " << b << " itau " << itau << " slot " << isize;
          }
  }
}

// The check for positive values must stop at band 3. Extending it to band 4 would reject inputs
// whose band 4 is never corrected.
TEST(ElevationCorrection, ZeroInBandFourIsNotUsed) {
  ElevFixture f;
  f.at.int_nl(2, 4, 1) = 0.0f;  // never enters a logarithm
  FArray<float, NLWAV> eqwav;
  EXPECT_EQ(int_elev(eqwav, f.at, f.opth, 1.0f, f.three), ElevationStatus::corrected);
  EXPECT_EQ(f.at.int_nl(2, 4, 1), 0.0f);
}

}  // namespace
}  // namespace aod
