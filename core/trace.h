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

#include "core/core.h"
#include "driver/stage_trace.h"
#include "tables/lut.h"

namespace aod {

struct PixelTrace : StageTrace {
  PixelInput input;
  Instrument instrument = Instrument::modis;
  FArray<float, NLWAV> wav_nl;  // band centre wavelengths of the tables, um

  PixelRetrieval retrieval;    // the final results, as retrieve_pixel returns them
  std::uint32_t qa_flags = 0;  // their quality flags (core/qa_flags.h)
};

// Retrieves `pixel` and records its trace.
PixelTrace explain_pixel(const DataSet& data, const PixelInput& pixel);

}  // namespace aod
