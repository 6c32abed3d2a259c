// What an input says of its observation: which instrument on which
// platform saw it, and when.  The readers take it from their files (an L1B
// file's metadata, a granule's global attributes, the product's names);
// the run checks it against the instrument it was given and writes it into
// every output as the attributes time_coverage_start, time_coverage_end,
// platform and sensor, and as the attributes satpy's readers give a data
// set (platform_name, sensor, start_time, end_time).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tables/instrument.h"

namespace aod {

// One thing an input says that names an instrument: an attribute, a
// platform, a band centre.
struct InstrumentClaim {
  std::string evidence;  // as a message quotes it: "its attribute instrument = \"MODIS\""
  // The instrument it names; none: it names neither MODIS nor VIIRS.
  std::optional<Instrument> instrument;
  std::string named;  // what it names, as the message says it ("MODIS", "OLCI")
};

struct Acquisition {
  std::vector<InstrumentClaim> claims;
  std::string platform;             // "Suomi-NPP", "Terra", "Aqua"; empty: unknown
  std::string time_coverage_start;  // ISO 8601, UTC: "2023-09-15T08:30:00Z"; empty: unknown
  std::string time_coverage_end;
};

// The global attributes of a granule that say its instrument, platform
// and time (instrument, sensor, platform, platform_name,
// time_coverage_start, time_coverage_end, start_time, end_time), by name,
// and the centres of its reflectance bands in um where its variables say
// them (refw466, refw644, refw212: their attribute `wavelength`).
Acquisition acquisition_of_attributes(const std::map<std::string, std::string>& attributes,
                                      const std::array<std::optional<float>, 3>& band_centres_um);

// The instrument of a platform's name ("Suomi-NPP", "NOAA-20", "Terra",
// "EOS-Aqua", ...): none for a platform of neither.
std::optional<Instrument> instrument_of_platform(const std::string& platform);

// The instrument of a run that reads `input` (as messages name it): the
// one `given` (the run's --instrument, or its data set's), which nothing
// the input says may contradict, or else the one the input says.  Throws
// aod::Error in one line naming the input and both instruments, or saying
// that the instrument must be given.
Instrument instrument_of_run(const Acquisition& acquisition, std::optional<Instrument> given,
                             const std::string& input);

// A time as ISO 8601 in UTC ("2023-09-15T08:30:00Z") from the forms the
// inputs store: "2023-09-15T08:30:00.000Z", "2023-09-15 08:30:00",
// "20230915T083000Z"; empty for a text that is none of them.
std::string iso8601_time(const std::string& text);

// The values of the output attributes of `acquisition` for a run of
// `instrument`: platform, sensor (in lower case, as satpy's readers name
// it: "viirs"; the attribute instrument says "VIIRS"), time_coverage_start
// and time_coverage_end, and satpy's platform_name ("Suomi-NPP",
// "EOS-Terra"), start_time and end_time.  Unknown values are empty.
struct AcquisitionAttributes {
  std::string platform;
  std::string sensor;
  std::string time_coverage_start;
  std::string time_coverage_end;
  std::string platform_name;
  std::string start_time;
  std::string end_time;
};
AcquisitionAttributes acquisition_attributes(const Acquisition& acquisition, Instrument instrument);

}  // namespace aod
