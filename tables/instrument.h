// The two instruments served and the data files of each.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace aod {

// The instrument selects the four band tables and the surface relations.
enum class Instrument { modis, viirs };

// "MODIS" or "VIIRS".
constexpr std::string_view instrument_name(Instrument instrument) {
  return instrument == Instrument::modis ? "MODIS" : "VIIRS";
}

// The instrument of an exact, case-sensitive name; none for any other text.
constexpr std::optional<Instrument> instrument_of_name(std::string_view name) {
  if (name == "MODIS") return Instrument::modis;
  if (name == "VIIRS") return Instrument::viirs;
  return std::nullopt;
}

// The band table files of an instrument, in band order (0.47, 0.55, 0.65,
// 2.1 um; for VIIRS its 0.488, 0.554, 0.670 and 2.257 um bands).  Both
// instruments share the 0.554 um file.
struct BandFiles {
  std::array<const char*, 4> names;
};
constexpr BandFiles band_files(Instrument instrument) {
  if (instrument == Instrument::modis) {
    return {{"./lookup_land_w0466.v4", "./lookup_land_w0554.v4", "./lookup_land_w0645.v4",
             "./lookup_land_w2113.v4"}};
  }
  return {{"./lookup_land_w0488.npp3", "./lookup_land_w0554.v4", "./lookup_land_w0670.npp3",
           "./lookup_land_w2257.npp3"}};
}

// The seasonal aerosol-type map, shared by both instruments.
inline constexpr const char* kMapFile = "./aerosol_land_map.v3";
// The urban percentage grid, read for MODIS only (its surface relations are
// the only ones that use it).
inline constexpr const char* kUrbanFile = "urban_global.dat";

}  // namespace aod
