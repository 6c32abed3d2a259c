// Everything a retrieval reads besides the pixel, loaded once from a data
// directory and shared read-only by any number of pixels and threads.
#pragma once

#include <filesystem>
#include <memory>

#include "driver/pixel_inversion.h"
#include "inversion/toa_simulate.h"
#include "tables/aerosol_map.h"
#include "tables/urban_grid.h"

namespace aod {

struct DataSet {
  Instrument instrument = Instrument::modis;
  std::unique_ptr<TableSet> tables;
  std::unique_ptr<SeasonalAerosolMap> map;  // all four seasons
  std::unique_ptr<UrbanGrid> urban;         // MODIS only; null otherwise
};

// Reads the instrument's four band tables, the aerosol-type map and, for
// MODIS, the urban grid from `dir`, under the names the single-pixel
// program uses.  Throws text::InputError naming the file on any failure.
DataSet load_data_set(const std::filesystem::path& dir, Instrument instrument);

// The urban percentage of a position: 0 without a grid.
float urban_percent(const DataSet& data, float lat, float lon);

}  // namespace aod
