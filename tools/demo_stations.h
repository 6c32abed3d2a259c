// Ground-station files for the demo day: the sun-photometer record of a
// few sites inside the day's swaths on land, in the text layout in which
// the global ground network distributes its direct-sun optical depths
// (version 3), for the validation of the day's retrievals.
//
// A site's optical depth at its overpass is the demo truth of the pixel
// nearest to it (aod553_true at 0.55 um and, procedure 1, the fine-mode
// weight eta_true), spread over the photometer's wavelengths by the
// spectral extinction of the truth's two aerosol models as the band
// tables hold it (their optical depths at the four bands, interpolated
// and extrapolated linearly in log optical depth against log wavelength).
// Through the daylight hours around the overpass the station measures
// every 15 minutes, with a smooth variation of its own that equals the
// truth at the overpass, independent noise of 0.01 in each optical depth,
// a few cloudy gaps, and single points and the highest air masses that the
// level-2.0 quality control removed.
// Every site writes SITE.lev20 (all points, level 2.0); one also writes
// SITE.lev15 (level 1.5: the removed points kept, a trailing comma on
// every line) and daily/SITE.lev20 (the daily average, with a closing
// line of HTML).  Some sites lack the ultraviolet bands, one the 1640 nm
// band: those columns hold the fill value -999.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tables/instrument.h"

namespace aod::demo {

// One file to write: its path under the data set's folder, and its text.
struct StationFile {
  std::filesystem::path name;  // e.g. stations/Mongu.lev20
  std::string text;
};

// The station files of the sites that the granules of `day` (as
// write_demo_day wrote them into `dir`) see on land with a truth, from the
// data set in `dir`.  The same seed gives the same files.  Throws
// (text::InputError, granule::GranuleError) when a file cannot be read.
std::vector<StationFile> demo_station_files(const std::filesystem::path& dir, Instrument instrument,
                                            const std::vector<std::filesystem::path>& day,
                                            std::uint64_t seed);

}  // namespace aod::demo
