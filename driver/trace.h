// The trace of one pixel: what each stage of its retrieval computed, for a
// person who wants to see why a result is what it is.
//
//   const aod::PixelTrace t = aod::explain_pixel(data, pixel);
//   t.sim.rhostar(itau, 1, isize)   // simulated 0.47 um reflectance per node
//   t.inversion.err644_temp(ieta)   // procedure 1: 0.65 um error per trial
//   t.retrieval                     // what retrieve_pixel returns
//
// The trace is recorded by the retrieval itself (retrieve_pixel with a
// non-null trace), so every value in it is the one the retrieval used and
// the results are retrieve_pixel's to the bit.  A retrieval that is not
// asked for a trace records nothing.
#pragma once

#include <array>
#include <cstdint>

#include "driver/core.h"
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

struct PixelTrace {
  PixelInput input;
  Instrument instrument = Instrument::modis;
  FArray<float, NLWAV> wav_nl;  // band centre wavelengths of the tables, um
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

  PixelRetrieval retrieval;    // the final results, as retrieve_pixel returns them
  std::uint32_t qa_flags = 0;  // their quality flags (driver/qa_flags.h)
};

// Retrieves `pixel` and records its trace.
PixelTrace explain_pixel(const DataSet& data, const PixelInput& pixel);

}  // namespace aod
