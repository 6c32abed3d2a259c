/*
 * Builds the DataSet from one directory in a fixed order, band tables, aerosol map, then the MODIS
 * urban grid, and answers urban lookups from it. The grid pointer stays null for other
 * instruments, and urban_percent relies on that.
 */
#include "driver/data_set.h"

#include <array>
#include <optional>

#include "driver/run_driver.h"
#include "tables/lut_reader.h"

namespace aod {

DataSet load_data_set(const std::filesystem::path& dir, Instrument instrument) {
  DataSet data;
  data.instrument = instrument;
  const BandFiles files = band_files(instrument);
  std::array<std::optional<text::LineReader>, NLWAV> bands;
  // Opens the band files before rnlookup parses them; the loop fills each optional, which the
  // dereferences below require.
  for (std::size_t b = 0; b < bands.size(); ++b) {
    bands[b] = text::LineReader::open((dir / files.names[b]).lexically_normal().string());
  }
  data.tables = std::make_unique<TableSet>();
  rnlookup({&*bands[0], &*bands[1], &*bands[2], &*bands[3]}, data.tables->tables,
           data.tables->axes);

  text::LineReader map_file = text::LineReader::open((dir / kMapFile).lexically_normal().string());
  data.map = std::make_unique<SeasonalAerosolMap>();
  read_seasonal_map(map_file, *data.map);

  if (instrument == Instrument::modis) {
    data.urban = std::make_unique<UrbanGrid>();
    read_urban_table((dir / kUrbanFile).lexically_normal().string(), *data.urban);
  }
  return data;
}

float urban_percent(const DataSet& data, float lat, float lon) {
  return data.urban ? compute_urban_percent(lat, lon, *data.urban) : 0.0f;
}

}  // namespace aod
