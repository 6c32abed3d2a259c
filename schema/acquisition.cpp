/*
 * Collects what an input says of its instrument as a list of claims, settles the run's instrument
 * from them, and fills the output attributes. Gathering claims does not judge them: attributes,
 * platforms and band centres are listed in that order even where they disagree, and
 * instrument_of_run later throws at the first conflict. The order of the claims thus decides which
 * evidence a message quotes. Names are compared in lower case, and times pass through one parser
 * that yields an empty string for what it cannot read.
 */
#include "schema/acquisition.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "driver/text/error.h"

namespace aod {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for a negative char, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The nominal centres (um) of the 0.47, 0.65 and 2.1 um reflectance bands
// of each instrument (MODIS bands 3, 1 and 7; VIIRS M3, M5 and M11), as
// their band tables are named.
struct BandCentres {
  Instrument instrument;
  // In the order of kReflectanceNames and of the band centres passed in, since one index serves
  // all three.
  std::array<float, 3> um;
};
constexpr std::array<BandCentres, 2> kBandCentres{{
    {Instrument::modis, {0.466f, 0.645f, 2.113f}},
    {Instrument::viirs, {0.488f, 0.670f, 2.257f}},
}};
// A centre farther than this from both instruments' is of neither.
constexpr float kBandCentreSlackUm = 0.05f;
constexpr std::array<const char*, 3> kReflectanceNames{"refw466", "refw644", "refw212"};

// The digits of `s` from `pos`, `n` of them, as a number; -1 when they are not.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<Instrument> instrument_of_platform(const std::string& platform) {
  // The whole name must match, apart from case: "Aqua" is found, "Aqua satellite" is not.
  const std::string p = lower(platform);
  for (const char* name : {"suomi-npp", "suomi npp", "npp", "snpp", "s-npp", "noaa-20", "noaa-21",
                           "jpss-1", "jpss-2", "j1", "j2"}) {
    if (p == name) return Instrument::viirs;
  }
  for (const char* name :
       {"terra", "aqua", "eos-terra", "eos-aqua", "eos-am1", "eos-pm1", "eos-am", "eos-pm"}) {
    if (p == name) return Instrument::modis;
  }
  return std::nullopt;
}

std::string iso8601_time(const std::string& text) {
  // YYYY-MM-DD[T ]HH:MM:SS[.fff][Z], or YYYYMMDDTHHMMSS[Z].
  int y = -1, mo = -1, d = -1, h = -1, mi = -1, s = -1;
  // The size is tested first, so the fixed positions read after it exist. Whatever follows the
  // seconds is dropped: "2023-09-15T08:30:00.999Z" becomes "2023-09-15T08:30:00Z", not rounded up.
  if (text.size() >= 19 && text[4] == '-' && text[7] == '-' &&
      (text[10] == 'T' || text[10] == ' ') && text[13] == ':' && text[16] == ':') {
    y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  } else if (text.size() >= 15 && text[8] == 'T') {
    y = digits(text, 0, 4), mo = digits(text, 4, 2), d = digits(text, 6, 2);
    h = digits(text, 9, 2), mi = digits(text, 11, 2), s = digits(text, 13, 2);
  }
  // A field that was not all digits, or a text of neither form, is still -1 and is refused here.
  // Second 60 is let through for a leap second.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 60) {
    return {};
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s);
  return buf;
}

Acquisition acquisition_of_attributes(const std::map<std::string, std::string>& attributes,
                                      const std::array<std::optional<float>, 3>& band_centres_um) {
  Acquisition a;
  const auto value = [&](const char* name) -> std::string {
    const auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second;
  };
  for (const char* name : {"instrument", "sensor"}) {
    const std::string v = value(name);
    if (v.empty()) continue;
    // A value that names neither instrument still makes a claim, with no instrument and its own
    // text as the name, so that "OLCI" contradicts a run given MODIS.
    InstrumentClaim c{std::string("its attribute ") + name + " = \"" + v + "\"", std::nullopt, v};
    const std::string l = lower(v);
    if (l == "modis") c.instrument = Instrument::modis;
    if (l == "viirs") c.instrument = Instrument::viirs;
    if (c.instrument) c.named = std::string(instrument_name(*c.instrument));
    a.claims.push_back(std::move(c));
  }
  for (const char* name : {"platform", "platform_name"}) {
    const std::string v = value(name);
    if (v.empty()) continue;
    // The first of the two that is not empty becomes the platform, but the other may still add a
    // claim.
    if (a.platform.empty()) a.platform = v;
    // A platform of neither instrument says nothing of the instrument.
    if (const std::optional<Instrument> i = instrument_of_platform(v)) {
      a.claims.push_back({std::string("its attribute ") + name + " = \"" + v + "\"", i,
                          std::string(instrument_name(*i))});
    }
  }
  for (std::size_t b = 0; b < band_centres_um.size(); ++b) {
    if (!band_centres_um[b]) continue;
    const float um = *band_centres_um[b];
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(um));
    InstrumentClaim c{
        std::string("the band centre of ") + kReflectanceNames[b] + ", " + text + " um",
        std::nullopt, std::string("neither instrument (") + text + " um)"};
    // Starting from the slack leaves the claim without an instrument when both centres are too
    // far. For the first band, 0.47 is 0.004 from MODIS and 0.018 from VIIRS, so MODIS stays; 0.60
    // is beyond 0.05 from both and names neither.
    float nearest = kBandCentreSlackUm;
    for (const BandCentres& i : kBandCentres) {
      const float off = std::fabs(um - i.um[b]);
      if (off <= nearest) {
        nearest = off;
        c.instrument = i.instrument;
        c.named = std::string(instrument_name(i.instrument));
      }
    }
    a.claims.push_back(std::move(c));
  }
  a.time_coverage_start = iso8601_time(value("time_coverage_start"));
  // The second name is tried when the first is absent or its text is not a time that can be read.
  if (a.time_coverage_start.empty()) a.time_coverage_start = iso8601_time(value("start_time"));
  a.time_coverage_end = iso8601_time(value("time_coverage_end"));
  if (a.time_coverage_end.empty()) a.time_coverage_end = iso8601_time(value("end_time"));
  return a;
}

Instrument instrument_of_run(const Acquisition& acquisition, std::optional<Instrument> given,
                             const std::string& input) {
  const InstrumentClaim* first = nullptr;
  for (const InstrumentClaim& c : acquisition.claims) {
    // With an instrument given, every claim must equal it, and a claim of no instrument does not.
    // Without one, each claim is held against the first: an attribute "MODIS" followed by a band
    // centre of VIIRS throws.
    if (given ? c.instrument != given : first != nullptr && c.instrument != first->instrument) {
      const std::string other = given ? std::string(instrument_name(*given))
                                      : first->named + " (" + first->evidence + ")";
      throw Error(input + ": the input is of " + c.named + " (" + c.evidence + "), not of " +
                  other + (given ? ", the instrument of the run" : "") +
                  ": refusing to retrieve it");
    }
    if (first == nullptr) first = &c;
  }
  if (given) return *given;
  // Reached with nothing given when there are no claims, or when all of them agree on naming
  // neither instrument.
  if (first == nullptr || !first->instrument) {
    throw Error(input + ": the input does not say its instrument: give --instrument MODIS|VIIRS");
  }
  return *first->instrument;
}

AcquisitionAttributes acquisition_attributes(const Acquisition& acquisition,
                                             Instrument instrument) {
  AcquisitionAttributes out;
  out.platform = acquisition.platform;
  out.sensor = lower(instrument_name(instrument));
  out.time_coverage_start = acquisition.time_coverage_start;
  out.time_coverage_end = acquisition.time_coverage_end;
  // satpy names the MODIS platforms EOS-Terra and EOS-Aqua.
  const std::string p = lower(acquisition.platform);
  // The input's spelling is kept behind the prefix: "Terra" becomes "EOS-Terra". A name that
  // already has the prefix matches neither word and passes unchanged, as does an empty one.
  out.platform_name =
      p == "terra" || p == "aqua" ? "EOS-" + acquisition.platform : acquisition.platform;
  out.start_time = acquisition.time_coverage_start;
  out.end_time = acquisition.time_coverage_end;
  return out;
}

}  // namespace aod
