// The retrieval core: load a data set once, then retrieve its pixels one
// by one (many at a time go through the pipeline, pipeline/pipeline.h,
// which retrieves each with retrieve_pixel).  Every front end (the single-pixel program, the batch program, the
// Python package, the benchmarks and the closed-loop tests) retrieves
// through these functions, so a pixel gets the same bits whichever of them
// asks.
//
//   const aod::DataSet data = aod::load_data_set("demo/MODIS", aod::Instrument::modis);
//   const aod::PixelRetrieval r = aod::retrieve_pixel(data, pixel);
//   if (r.outcome == aod::Outcome::ok) use(r.results.aod(2));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/outcome.h"
#include "inversion/results.h"
#include "tables/instrument.h"

namespace aod {

// ------------------------------------------------------------- data set

// What a data set is loaded for (see load_data_set).
enum class Preparation { many_pixels, few_pixels };

// Everything a retrieval reads besides the pixel: the four band tables of
// the instrument, all four seasons of the aerosol-type map and, for MODIS,
// the urban grid.  Read once, then shared read-only by any number of
// pixels and threads.  What it holds inside is the retrieval's own
// business; front ends see what was read and what it says.
class DataSet {
 public:
  DataSet();
  ~DataSet();
  DataSet(DataSet&&) noexcept;
  DataSet& operator=(DataSet&&) noexcept;

  Instrument instrument() const;
  // The data files read, in reading order, as opened.
  const std::vector<std::string>& files() const;
  // What was odd in the files but did not stop the reading ("FILE, line N:
  // ..."), in file order; no reader prints, the front ends show them.
  const std::vector<std::string>& warnings() const;
  // MODIS without its urban grid file: every urban percentage is 0.
  bool urban_missing() const;
  // Centre wavelengths of the tables' four bands (0.47, 0.55, 0.65 and
  // 2.1 um for MODIS; the VIIRS tables' own), um.
  std::array<float, 4> band_centres_um() const;

  struct Impl;  // core/data_set_impl.h
  const Impl& impl() const { return *impl_; }

 private:
  friend DataSet load_data_set(const std::filesystem::path& dir, Instrument instrument,
                               Preparation preparation, std::uint64_t threads);
  std::unique_ptr<Impl> impl_;
};

// The data files load_data_set reads from `dir` for `instrument`, in its
// reading order, as it names them (DataSet::files): the urban grid only
// when it is there.  Known before the load, so that a run may begin
// checksumming them while the tables are read.
std::vector<std::string> data_set_files(const std::filesystem::path& dir, Instrument instrument);

// Reads the data files of `instrument` from `dir`, in the order in which
// the single-pixel program opens and reads them (the four band tables are
// opened, then the map; the urban grid is read, then the band tables, then
// the map), so that of several bad files the same one is named.  An empty
// `dir` means the working directory under the single-pixel program's own
// names ("./lookup_land_w0466.v4", ...).  Throws text::InputError naming
// the file (and line) on any failure; a missing urban grid is not one.
// A non-empty `dir` that lacks a band table of `instrument` but holds
// those of the other instrument is refused as such (Error: "DIR holds the
// MODIS tables (...), not VIIRS's").
// For many pixels (the default) it also builds tables that make each
// pixel cheaper (about 2.6 MB and 4 million instructions, mostly while the
// files are read); fewer than about a thousand pixels do better without
// them.  Results are the same either way.  `threads` is the run's count of
// worker threads as worker_threads (core/threads.h) gives it: at 1 the
// files are read on the calling thread alone, one after the other; at any
// other count (0 among them) side by side, on threads of their own.  The
// data set is the same either way.
DataSet load_data_set(const std::filesystem::path& dir, Instrument instrument,
                      Preparation preparation = Preparation::many_pixels,
                      std::uint64_t threads = 0);

// The urban percentage at a position: 0 without a grid (VIIRS).
float urban_percent(const DataSet& data, float lat, float lon);

// The path under which a data file of `dir` is opened and named.
std::string data_file_path(const std::filesystem::path& dir, const char* name);

// ------------------------------------------------------------- one pixel

// One pixel as measured.  Angles in degrees, height in km.
struct PixelInput {
  float refw466 = 0.0f;        // TOA reflectance at 0.47 um (VIIRS: 0.488 um)
  float refw644 = 0.0f;        // at 0.65 um (VIIRS: 0.670 um)
  float refw212 = 0.0f;        // at 2.1 um (VIIRS: 2.257 um)
  float solar_zenith = 0.0f;   // 0 to 84 for a retrieval
  float solar_azimuth = 0.0f;  // any value; only the relative azimuth matters
  float view_zenith = 0.0f;    // 0 to 72 for a retrieval
  float view_azimuth = 0.0f;
  float longitude = 0.0f;  // degrees east, -180 to 180
  float latitude = 0.0f;   // degrees north, -90 to 90
  float height_km = 0.0f;  // surface height above sea level, km
  int month = 0;           // 1 to 12; any other month is a bad_row outcome
};

// Why a pixel of a month outside 1 to 12 is not retrieved (bad_row).
inline constexpr std::string_view kMonthReason = "a month outside 1 to 12";

// What the retrieval of one pixel gave.
struct PixelRetrieval {
  Outcome outcome = Outcome::bad_row;
  int iproce = -1;         // processing path 0, 1 or 2; -1 when the gate was not reached
  float urban_per = 0.0f;  // urban percentage (0 for VIIRS and outside the window)
  Results results;         // fill values unless the outcome is ok
  std::uint32_t qa_flags = 0;  // core/qa_flags.h; 0 for a bad input
  // Why the input could not be retrieved (outcome bad_row or
  // missing_input), for the user; empty otherwise.  Static text.
  std::string_view reason;
};

// What a pixel with an input at its fill value, or outside its valid range
// or mask, gets: the missing_input outcome, with no flags.
PixelRetrieval missing_input_retrieval();

// Retrieves one pixel: relative azimuth, geometry window, scattering
// angle, urban percentage (MODIS), 2.1 um gate and, for paths 1 and 2, the
// pixel inversion with the map of the month's season.
PixelRetrieval retrieve_pixel(const DataSet& data, const PixelInput& pixel);

// The same, recording each stage into `*trace` when `trace` is not null
// (core/trace.h; explain_pixel there is the short way to ask).
struct PixelTrace;
PixelRetrieval retrieve_pixel(const DataSet& data, const PixelInput& pixel, PixelTrace* trace);

// ------------------------------------------------------------- geometry and gate

// Relative azimuth folded into 0..180 degrees from the solar and view
// azimuths: |(mphi0 - mphi) - 180|, reduced modulo 360 above 360, then
// mirrored above 180.
float relative_azimuth(float mphi0, float mphi);

// The geometry window: 0 <= mthet0 <= 84, 0 <= mthet <= 72,
// 0 <= mdphi <= 180 (degrees).  An angle that is not a number is outside.
bool inside_window(float mthet0, float mthet, float mdphi);

// The 2.1 um gate: processing path 1 for 0.01 <= refw212 <= 0.25, 2 above
// that up to 0.25 times the air-mass factor of the geometry, 0 otherwise.
int processing_path(float refw212, float mthet0, float mthet);

// Limits of the 2.1 um gate (reflectance, no unit).
inline constexpr float kGate212Min = 0.01f;  // lower limit of procedure 1
inline constexpr float kGate212Max = 0.25f;  // upper limit of procedure 1; times the
                                             // air-mass factor, of procedure 2

// The gate's air-mass factor of a geometry (zeniths in degrees):
// (1 / sqrt(cos(mthet0)) + 1 / cos(mthet)) / 2.
float air_mass_factor(float mthet0, float mthet);

// ------------------------------------------------------------- why not

// One sentence naming the value and the limit that put `pixel` outside the
// geometry window (outcome outside_window), for the user.
std::string window_explanation(const PixelInput& pixel);
// One sentence naming the 2.1 um reflectance of `pixel` and the gate limit
// it missed (outcome outside_gate), for the user.
std::string gate_explanation(const PixelInput& pixel);

}  // namespace aod
