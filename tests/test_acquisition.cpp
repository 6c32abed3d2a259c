// What an input says of its observation: its times as the outputs write
// them, and the instrument a run takes from it or refuses it for.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "driver/text/error.h"
#include "schema/acquisition.h"

namespace {

using aod::Instrument;

TEST(Acquisition, TimesAreWrittenIso8601ToTheSecond) {
  // Each pair is an input text and the expected result. A zero fraction of a second is dropped,
  // and a time without a zone gets the Z with its hours unchanged: 13:30:59 stays 13:30:59Z. Text
  // with no time of day, with month 13 or hour 24, or in another layout must give an empty string,
  // not an exception.
  const std::pair<const char*, const char*> cases[] = {
      {"2023-09-15T08:30:00.000Z", "2023-09-15T08:30:00Z"},    // VIIRS L1B
      {"2023-09-15T08:30:00.000000", "2023-09-15T08:30:00Z"},  // MODIS inventory date T time
      {"2023-09-15 13:30:59", "2023-09-15T13:30:59Z"},         // satpy's
      {"20230915T083000Z", "2023-09-15T08:30:00Z"},
      {"2023-09-15", ""},
      {"2023-13-15T08:30:00Z", ""},
      {"2023-09-15T24:00:00Z", ""},
      {"15 Sep 2023 08:30", ""},
      {"2023258.0830", ""},  // a MODIS file name's, which says no seconds
      {"", ""},
  };
  for (const auto& [text, iso] : cases) EXPECT_EQ(aod::iso8601_time(text), iso) << text;
}

// One input with the outcome expected of it: attributes and centres are what the input says, given
// is the instrument asked for, if any. When run is set, message is not looked at.
struct RunCase {
  const char* name;
  std::map<std::string, std::string> attributes;
  // In micrometres, the first being that of refw466; an empty initializer leaves all three unset.
  std::array<std::optional<float>, 3> centres;
  std::optional<Instrument> given;
  std::optional<Instrument> run;  // none: refused
  const char* message;            // of the refusal
};

TEST(Acquisition, TheRunTakesTheInstrumentTheInputSaysAndRefusesAnother) {
  const std::optional<float> none;
  // The accepted cases come first, then the refusals. An unknown platform counts as silence, so
  // the given instrument stands, whereas an unknown instrument such as OLCI is refused even when
  // one is given. Two attributes that disagree are refused with nothing given, and so is an input
  // that says nothing.
  const RunCase cases[] = {
      {"given, input silent", {}, {}, Instrument::viirs, Instrument::viirs, ""},
      {"taken from instrument", {{"instrument", "VIIRS"}}, {}, std::nullopt, Instrument::viirs, ""},
      {"any case", {{"sensor", "modis"}}, {}, Instrument::modis, Instrument::modis, ""},
      {"taken from platform", {{"platform", "NOAA-20"}}, {}, std::nullopt, Instrument::viirs, ""},
      {"an unknown platform says nothing",
       {{"platform", "Sentinel-3A"}},
       {},
       Instrument::modis,
       Instrument::modis,
       ""},
      {"taken from a band centre", {}, {none, none, 2.13f}, std::nullopt, Instrument::modis, ""},
      {"contradicted by instrument",
       {{"instrument", "MODIS"}},
       {},
       Instrument::viirs,
       std::nullopt,
       "in.nc: the input is of MODIS (its attribute instrument = \"MODIS\"), not of "
       "VIIRS"},
      {"contradicted by platform_name",
       {{"platform_name", "EOS-Aqua"}},
       {},
       Instrument::viirs,
       std::nullopt,
       "of MODIS (its attribute platform_name = \"EOS-Aqua\")"},
      {"contradicted by a band centre",
       {},
       {0.488f, none, none},
       Instrument::modis,
       std::nullopt,
       "of VIIRS (the band centre of refw466, 0.488 um)"},
      {"a band of neither",
       {},
       {none, 0.865f, none},
       Instrument::modis,
       std::nullopt,
       "of neither instrument (0.865 um)"},
      {"an instrument of neither",
       {{"instrument", "OLCI"}},
       {},
       Instrument::modis,
       std::nullopt,
       "of OLCI"},
      {"attributes that disagree",
       {{"instrument", "MODIS"}, {"platform", "Suomi-NPP"}},
       {},
       std::nullopt,
       std::nullopt,
       "of VIIRS (its attribute platform = \"Suomi-NPP\"), not of MODIS (its attribute "
       "instrument = \"MODIS\")"},
      {"nothing said, nothing given",
       {{"platform", "Sentinel-3A"}},
       {},
       std::nullopt,
       std::nullopt,
       "does not say its instrument: give --instrument"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside the try block, so an error thrown here fails the test and cannot pass for the
    // expected refusal.
    const aod::Acquisition a = aod::acquisition_of_attributes(c.attributes, c.centres);
    if (c.run) {
      EXPECT_EQ(aod::instrument_of_run(a, c.given, "in.nc"), *c.run);
      continue;
    }
    try {
      aod::instrument_of_run(a, c.given, "in.nc");
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << "not refused";
    } catch (const aod::Error& e) {
      // A substring is enough, so a case can state just the telling part of its message; the check
      // after it holds the message to a single line.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

TEST(Acquisition, OutputAttributesNameThePlatformAsSatpyDoes) {
  // Terra and Aqua gain the prefix EOS-, a name that already has it is not prefixed again, and
  // other names, the empty one included, pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {{"Terra", "EOS-Terra"},
                                                       {"Aqua", "EOS-Aqua"},
                                                       {"EOS-Aqua", "EOS-Aqua"},
                                                       {"Suomi-NPP", "Suomi-NPP"},
                                                       {"", ""}};
  for (const auto& [platform, satpy] : cases) {
    aod::Acquisition a;
    a.platform = platform;
    a.time_coverage_start = "2023-09-15T08:30:00Z";
    // MODIS is passed for every platform, Suomi-NPP too, so the sensor expected below follows this
    // argument and not the platform.
    const aod::AcquisitionAttributes out = aod::acquisition_attributes(a, Instrument::modis);
    EXPECT_EQ(out.platform, platform);
    EXPECT_EQ(out.platform_name, satpy) << platform;
    EXPECT_EQ(out.sensor, "modis");
    EXPECT_EQ(out.start_time, "2023-09-15T08:30:00Z");
    // No end time was set on the acquisition, so it must come out empty and not as a copy of the
    // start.
    EXPECT_EQ(out.end_time, "");
  }
}

}  // namespace
