// The stored values of a demo L1B granule and how the products pack them:
// what the writers of the MODIS and VIIRS files (demo_l1b_modis.cpp,
// demo_l1b.cpp) and the full-size granules (demo_l1b_full.cpp) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace aod::demo {

// One granule's worth of stored values, in (line, pixel) order.
struct L1bDemo {
  int lines = 0;
  int pixels = 0;
  std::vector<std::int16_t> solar_zenith, solar_azimuth, view_zenith, view_azimuth;  // 0.01 deg
  std::vector<std::int16_t> height_m;
  std::vector<float> latitude, longitude;
  std::vector<std::uint8_t> land_water;  // 1 land, 5 deep inland water, 7 deep ocean
  std::vector<std::int8_t> cloud;        // 0 cloudy .. 3 confident clear
  std::vector<std::uint16_t> band[3];    // 0.47, 0.65, 2.1 um, as stored
  std::vector<std::uint8_t> flagged;     // 1 where the 0.47 um value is a flag code

  // Every array sized for `lines` x `pixels_per_line`.
  void resize(int lines_of, int pixels_per_line) {
    lines = lines_of;
    pixels = pixels_per_line;
    const std::size_t n = static_cast<std::size_t>(lines) * static_cast<std::size_t>(pixels);
    for (auto* v : {&solar_zenith, &solar_azimuth, &view_zenith, &view_azimuth, &height_m}) {
      v->resize(n);
    }
    latitude.resize(n);
    longitude.resize(n);
    land_water.resize(n);
    cloud.resize(n);
    flagged.resize(n);
    for (auto& b : band) b.resize(n);
  }
};

// The granule's date and time, as the files' metadata and names give it.
inline constexpr const char* kL1bDate = "2023-09-15";
inline constexpr const char* kL1bTime = "08:30:00.000";
inline constexpr const char* kL1bEndTime = "08:36:00.000";
inline constexpr const char* kL1bNameDate = "A2023258.0830";  // year, day of year, hhmm
// The granule's start as the files' scan times count it, TAI-93 seconds:
// the 968920200 s of UTC days from 1993-01-01 to 2023-09-15 08:30:00,
// plus the 10 leap seconds inserted between.
inline constexpr double kL1bStartTai93 = 968920210.0;
inline constexpr double kL1bSeconds = 360.0;  // to kL1bEndTime

// The start of each scan of a granule of `lines` lines, `lines_per_scan`
// a scan (VIIRS 16, MODIS 10; the last scan short where they do not
// divide), TAI-93 seconds: the scans share the granule's time evenly.
inline std::vector<double> scan_starts_tai93(int lines, int lines_per_scan) {
  const int scans = (lines + lines_per_scan - 1) / lines_per_scan;
  std::vector<double> starts;
  for (int k = 0; k < scans; ++k) starts.push_back(kL1bStartTai93 + kL1bSeconds * k / scans);
  return starts;
}

// How the MODIS files are laid out: as the small demo files (plain HDF4
// data sets, each compressed whole), or as the products are
// (hdf_eos: HDF-EOS swaths, StructMetadata.0, data sets chunked by scan,
// the 5 km tie-point geolocation in the observation and cloud mask files).
enum class ModisLayout { plain, hdf_eos };

// The MODIS files (HDF4, demo_l1b_modis.cpp).
std::vector<std::string> write_modis_l1b(const std::filesystem::path& dir, const L1bDemo& demo,
                                         ModisLayout layout = ModisLayout::plain);

// The granules of the products' real sizes (demo_l1b_full.cpp), the demo
// granule's scene interpolated onto them:
//   MODIS: 2,030 lines (203 scans of 10) x 1,354 pixels at 1 km;
//   VIIRS: 3,232 lines (202 scans of 16) x 3,200 M-band pixels, with the
//     pixels the instrument deletes at the scan edges (bow-tie deletion)
//     stored as kBowtieDeleted in every band and as the cloud mask's fill.
inline constexpr int kModisFullLines = 2030;
inline constexpr int kModisFullPixels = 1354;
inline constexpr int kViirsFullLines = 3232;
inline constexpr int kViirsFullPixels = 3200;
// Whether the VIIRS M-band pixel (line, pixel) of a full-width scan is one
// the instrument deletes: the outer aggregation zone (pixels 0-639 and
// 2560-3199) loses the first and last two lines of each 16-line scan, the
// middle zone (640-1007 and 2192-2559) the first and last line.
constexpr bool viirs_bowtie_deleted(int line, int pixel) {
  const int k = line % 16;
  const bool outer = pixel < 640 || pixel >= 2560;
  const bool middle = !outer && (pixel < 1008 || pixel >= 2192);
  return (outer && (k < 2 || k > 13)) || (middle && (k == 0 || k == 15));
}

// The packing of the MODIS bands: reflectance = scale * (SI - offset).
struct ModisBandPacking {
  float scale;
  float offset;
};
inline constexpr ModisBandPacking kModisBands[3] = {
    {5.2e-5f, 316.97207f},  // band 3, 0.469 um
    {5.3e-5f, 104.50000f},  // band 1, 0.645 um
    {2.6e-5f, 23.25000f},   // band 7, 2.13 um
};
// The MODIS bands' uncertainty indexes (<band data set>_Uncert_Indexes):
// the relative uncertainty of the reflectance is, in percent,
// specified_percent * exp(index / scaling_factor).  The demo's values, in
// the order of kModisBands; the other bands of the data sets get 1.5 and 5.
struct ModisUncertaintyRelation {
  float specified_percent;
  float scaling_factor;
};
inline constexpr ModisUncertaintyRelation kModisUncertainty[3] = {
    {1.6f, 6.0f},  // band 3
    {1.5f, 7.0f},  // band 1
    {1.8f, 5.5f},  // band 7
};
// The index of a pixel whose value is no data (not known).
inline constexpr std::uint8_t kModisNoUncertaintyIndex = 15;
// The demo's index of the pixel (line, pixel) of the `band`-th band of a
// data set (from 0): 0 to 4 in patches, drawn from no random stream so
// that the reflectances are those of a demo without indexes.
constexpr std::uint8_t modis_uncertainty_index(std::size_t line, std::size_t pixel,
                                               std::size_t band) {
  return static_cast<std::uint8_t>((line / 8 + pixel / 16 + band) % 5);
}

// The packing of the VIIRS bands: reflectance = SI * scale + offset.
inline constexpr float kViirsScale[3] = {2.0e-5f, 2.0e-5f, 1.9e-5f};
inline constexpr float kViirsOffset[3] = {0.0f, 0.0f, -0.0001f};
// Stored values: the largest that is data, and the flag code written.
inline constexpr std::uint16_t kModisValidMax = 32767;
inline constexpr std::uint16_t kViirsValidMax = 65527;
inline constexpr std::uint16_t kFlagCode = 65533;
// The VIIRS observation files' code of a bow-tie-deleted pixel (the first
// of flag_values, "Bowtie_Deleted").
inline constexpr std::uint16_t kBowtieDeleted = 65532;
inline constexpr std::uint16_t kStoredFill = 65535;

}  // namespace aod::demo
