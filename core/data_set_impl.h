// Inside a data set: the tables, the map and the urban grid as the
// retrieval reads them.  For the retrieval core itself and for the tools
// and tests that run its stages one by one; a front end never needs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "driver/pixel_inversion.h"
#include "tables/aerosol_map.h"
#include "tables/urban_grid.h"

namespace aod {

struct DataSet::Impl {
  Instrument instrument = Instrument::modis;
  std::unique_ptr<TableSet> tables;
  std::unique_ptr<SeasonalAerosolMap> map;
  std::unique_ptr<UrbanGrid> urban;  // MODIS only; null when the file is missing
  bool urban_missing = false;
  std::vector<std::string> files;
  std::vector<std::string> warnings;
};

// The pixel inversion's record of an input: its measured values, the bands
// the input does not carry at 0, the derived geometry not yet set.
Pixel pixel_of(const PixelInput& in);

}  // namespace aod
