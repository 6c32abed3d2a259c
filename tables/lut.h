// Lookup-table data model: dimension constants, block `three`, and the
// three stages through which table data passes for one pixel.
//
//   stage 1  LookupTables    the full five-model tables, read once per run
//   stage 2  TableSubset     the model pair of one retrieval (fine, coarse)
//   stage 3  AtGeometry      the pair at the observed geometry, then
//                            corrected for surface height
//
// Stage 1 is read-only after loading, so one LookupTables can serve any
// number of pixels on any number of threads.  Stage 2 refers to the two
// chosen models of stage 1 instead of copying them; only the small per-node
// arrays that the elevation correction rewrites are copied.
#pragma once

#include <array>
#include <string_view>

#include "tables/farray.h"

namespace aod {

inline constexpr int NLPHI = 16;    // relative azimuth nodes
inline constexpr int NLTHE = 15;    // view zenith nodes
inline constexpr int NLTHET0 = 11;  // solar zenith nodes
inline constexpr int NLTAU = 7;     // aerosol optical depth nodes
inline constexpr int NLWAV = 4;     // bands: 0.47, 0.55, 0.65, 2.1 um
inline constexpr int NLTABLE = 5;   // aerosol models
inline constexpr int NLSIZE = 2;    // model slots: 1 fine, 2 coarse
inline constexpr int NLETA = 13;    // trial fine-mode weights

// Model labels, itab 1 to 5; the fifth ends in a blank.
inline constexpr std::array<std::string_view, NLTABLE> aerosol_types{"CONTN", "BACKG", "SMOKE",
                                                                     "URBAN", "DUST "};

inline constexpr int kModelContinental = 1;
inline constexpr int kModelDust = 5;

// Block `three`: the table axes and the pixel's measured reflectances, in
// the order of the shared 64-value record.  The axes are written by the
// table reader; the reflectances by the pixel inversion driver.
struct Three {
  FArray<float, NLPHI> phi_nl;      // relative azimuth nodes, degrees
  FArray<float, NLTHE> the_nl;      // view zenith nodes, degrees
  FArray<float, NLTHET0> thet0_nl;  // solar zenith nodes, degrees
  FArray<float, NLTHET0> mu0_nl;    // cosines of the solar zenith nodes
  FArray<float, NLWAV> wav_nl;      // band centre wavelengths, um
  float refw466 = 0.0f;
  float refw644 = 0.0f;
  float refw212 = 0.0f;
  float refw550 = 0.0f;
  float refw866 = 0.0f;
  float refw164 = 0.0f;
  float refw124 = 0.0f;
};
static_assert(sizeof(Three) == 64 * sizeof(float));

// Stage 1: the full five-model tables and the reader's own optical
// properties.  About 2 MB; owned by the run and allocated once.
struct LookupTables {
  LookupTables() = default;  // every value zero
  // Every value unset, for the table reader that writes all of them.
  explicit LookupTables(Uninitialized u)
      : int_nl0(u),
        fd_nl0(u),
        t_nl0(u),
        sbar_nl0(u),
        opth_nl0(u),
        masscoef_nl0(u),
        extnorm_nl0(u),
        log_opth_nl0(u),
        ssa_nl0(u),
        qext_nl0(u),
        bext_nl0(u),
        vext_nl0(u),
        mext_nl0(u),
        rod(u),
        god(u) {}

  FArray<float, NLPHI, NLTHE, NLTHET0, NLTAU, NLWAV, NLTABLE> int_nl0;
  FArray<float, NLTHET0, NLTAU, NLWAV, NLTABLE> fd_nl0;
  FArray<float, NLTHE, NLTHET0, NLTAU, NLWAV, NLTABLE> t_nl0;
  FArray<float, NLTHET0, NLTAU, NLWAV, NLTABLE> sbar_nl0;
  FArray<float, NLTAU, NLWAV, NLTABLE> opth_nl0;
  FArray<float, NLTAU, NLWAV, NLTABLE> masscoef_nl0;
  FArray<float, NLTAU, NLWAV, NLTABLE> extnorm_nl0;
  // logf of opth_nl0 where it is positive, the value itself elsewhere: the
  // ordinate the height correction interpolates, taken once per data set.
  FArray<float, NLTAU, NLWAV, NLTABLE> log_opth_nl0;

  // Read from the files; only qext_nl0 enters a result (via extnorm_nl0).
  FArray<float, NLTAU, NLWAV, NLTABLE> ssa_nl0;
  FArray<float, NLTAU, NLWAV, NLTABLE> qext_nl0;
  FArray<float, NLTAU, NLWAV, NLTABLE> bext_nl0;
  FArray<float, NLTAU, NLWAV, NLTABLE> vext_nl0;
  FArray<float, NLTAU, NLWAV, NLTABLE> mext_nl0;
  FArray<float, NLWAV> rod;  // Rayleigh optical depth per band
  FArray<float, NLWAV> god;  // gas optical depth per band
};

using NodeArray = FArray<float, NLTAU, NLWAV, NLSIZE>;

// Stage 2: the model pair of one retrieval.  The angular tables are read
// through the pair's model indices straight from stage 1; the per-node
// arrays are copies because the elevation correction rewrites opth_nl.
struct TableSubset {
  TableSubset() = default;
  // Per-node arrays left unset, for a caller that selects every slot it
  // reads.
  explicit TableSubset(Uninitialized u)
      : opth_nl(u), masscoef_nl(u), extnorm_nl(u), log_opth_nl(u) {}

  const LookupTables* full = nullptr;
  std::array<int, NLSIZE> mtable_nl{};  // model in slot 1 and slot 2
  NodeArray opth_nl;
  NodeArray masscoef_nl;
  NodeArray extnorm_nl;
  NodeArray log_opth_nl;  // of the full tables, for opth_nl as copied

  float int_nl1(int iphi, int ithe, int ithet0, int itau, int iwav, int isize) const {
    return full->int_nl0(iphi, ithe, ithet0, itau, iwav, model(isize));
  }
  float fd_nl1(int ithet0, int itau, int iwav, int isize) const {
    return full->fd_nl0(ithet0, itau, iwav, model(isize));
  }
  float t_nl1(int ithe, int ithet0, int itau, int iwav, int isize) const {
    return full->t_nl0(ithe, ithet0, itau, iwav, model(isize));
  }
  float sbar_nl1(int ithet0, int itau, int iwav, int isize) const {
    return full->sbar_nl0(ithet0, itau, iwav, model(isize));
  }

 private:
  int model(int isize) const { return mtable_nl[static_cast<std::size_t>(isize - 1)]; }
};

// Stage 3: the pair at the observed geometry, (NLTAU, NLWAV, NLSIZE) each.
struct AtGeometry {
  AtGeometry() = default;
  // Arrays left unset, for a caller that writes every value it reads.
  explicit AtGeometry(Uninitialized u) : int_nl(u), fd_nl(u), t_nl(u), fdt_nl(u), sbar_nl(u) {}

  NodeArray int_nl;   // path reflectance
  NodeArray fd_nl;    // downward transmission
  NodeArray t_nl;     // upward transmission
  NodeArray fdt_nl;   // fd_nl * t_nl
  NodeArray sbar_nl;  // backscatter ratio
};

// Puts model `model` (1..5) into slot `isize` (1..2) of the subset; the
// other slot is untouched.
void select_nlookup(const LookupTables& full, int isize, TableSubset& subset, int model);

}  // namespace aod
