// What each stage of one pixel's inversion computed, recorded as the
// stages run when a trace is asked for (core/trace.h is the whole trace).
#pragma once

#include <array>
#include <cstdint>

#include "inversion/toa_simulate.h"
#include "inversion/trace.h"
#include "tables/lut.h"

namespace aod {

// How far the pixel got; each stage's members are set from that stage on.
enum class TraceStage : std::uint8_t {
  none,        // bad row: nothing was computed
  geometry,    // relative azimuth (also set when outside the window)
  gate,        // scattering angle, urban percentage and processing path
  map_cell,    // map cell and its model (also a map digit above 3)
  models,      // model pair
  height,      // equivalent wavelengths and height-corrected optical depths
  simulation,  // surface reflectances and simulated reflectances per node
  inversion,   // procedure 1 or 2 ran: inversion and retrieval are complete
};

// Each stage's values of one pixel's retrieval, as the stages record them
// (the retrieval core adds the input and the results: core/trace.h).
struct StageTrace {
  TraceStage reached = TraceStage::none;

  float mdphi = 0.0f;            // relative azimuth, degrees
  float scat_angle_land = 0.0f;  // scattering angle, degrees
  float urban_per = 0.0f;        // urban percentage
  int iproce = -1;               // processing path

  int ilon = 0;                         // map column, 1..360
  int ilat = 0;                         // map row, 1..180 from the north
  int ftable = 0;                       // model of the map cell (its digit + 2)
  std::array<int, NLSIZE> mtable_nl{};  // model in the fine and the coarse slot

  // Equivalent wavelengths (um) of bands 1..3 for the surface height; band
  // 4 is not corrected and stays 0.
  FArray<float, NLWAV> eqwav_nl;
  // Optical depth per node, band and slot as the retrieval read it: band 2
  // (the 0.55 um nodes against which everything is inverted) corrected for
  // the height; bands 1 and 3 corrected for procedure 2 only, which reads
  // them.
  NodeArray opth_nl;
  // The slots the retrieval computed: 2 for procedure 1; 1 for procedure 2,
  // whose slot 2 would repeat slot 1 and is left out.  Only they hold
  // values in opth_nl and sim.
  int slots = 0;
  // Per node and slot: the 2.1 um surface reflectance, the simulated TOA
  // reflectances (bands 1, 3, 4) and the surface relations.
  Simulation sim;
  // The procedure's trials, ranking, inverted reflectances and solution.
  InversionTrace inversion;
};

}  // namespace aod
