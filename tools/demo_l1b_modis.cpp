// The demo granule as MODIS files, HDF4 through the HDF4 library: the
// 1 km observation file (MOD021KM), its geolocation (MOD03) and its cloud
// mask (MOD35_L2), with the products' data set names, dimension names,
// attributes and ECS inventory metadata.  See tools/demo_l1b.h.
#include <mfhdf.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/demo_l1b.h"

namespace aod::demo {

namespace {

// An HDF4 file being written; every call checked.
class Hdf4File {
 public:
  explicit Hdf4File(const std::string& path) : path_(path) {
    sd_ = SDstart(path.c_str(), DFACC_CREATE);
    if (sd_ == FAIL) throw std::runtime_error(path + ": cannot be created as HDF4");
  }
  ~Hdf4File() {
    if (sd_ != FAIL) SDend(sd_);
  }
  Hdf4File(const Hdf4File&) = delete;
  Hdf4File& operator=(const Hdf4File&) = delete;
  void check(intn status, const std::string& what) const {
    if (status == FAIL) throw std::runtime_error(path_ + ": " + what);
  }
  int32 sd() const { return sd_; }
  void text(int32 id, const char* name, const std::string& v) const {
    check(SDsetattr(id, name, DFNT_CHAR8, static_cast<int32>(v.size()), v.c_str()), name);
  }
  template <typename T>
  void numbers(int32 id, const char* name, int32 type, const std::vector<T>& v) const {
    check(SDsetattr(id, name, type, static_cast<int32>(v.size()), v.data()), name);
  }
  // A data set of `rank` dimensions named `dim_names`, written whole from
  // `data`, closed again.  `attrs` sets its attributes.
  template <typename T, typename F>
  void data_set(const char* name, int32 type, std::vector<int32> dims,
                const std::vector<std::string>& dim_names, const T* data, F attrs) const {
    const int32 sds = SDcreate(sd_, name, type, static_cast<int32>(dims.size()), dims.data());
    check(sds == FAIL ? FAIL : SUCCEED, std::string("creating ") + name);
    for (std::size_t k = 0; k < dims.size(); ++k) {
      check(SDsetdimname(SDgetdimid(sds, static_cast<intn>(k)), dim_names[k].c_str()), name);
    }
    comp_info c{};
    c.deflate.level = 4;
    check(SDsetcompress(sds, COMP_CODE_DEFLATE, &c), name);
    attrs(sds);
    std::vector<int32> start(dims.size(), 0);
    check(SDwritedata(sds, start.data(), nullptr, dims.data(), const_cast<T*>(data)), name);
    check(SDendaccess(sds), name);
  }
  void close() {
    const int32 sd = sd_;
    sd_ = FAIL;
    check(SDend(sd), "closing");
  }

 private:
  std::string path_;
  int32 sd_ = FAIL;
};

std::string odl_object(const std::string& name, const std::string& value, bool quoted = true) {
  return "    OBJECT                 = " + name + "\n      NUM_VAL              = 1\n" +
         "      VALUE                = " + (quoted ? "\"" + value + "\"" : value) +
         "\n    END_OBJECT             = " + name + "\n\n";
}

// The ECS inventory metadata (CoreMetadata.0) of a product.
std::string core_metadata(const std::string& short_name, const std::string& file_name) {
  return "\nGROUP                  = INVENTORYMETADATA\n  GROUPTYPE            = MASTERGROUP\n\n"
         "  GROUP                  = COLLECTIONDESCRIPTIONCLASS\n\n" +
         odl_object("SHORTNAME", short_name) + odl_object("VERSIONID", "61", false) +
         "  END_GROUP              = COLLECTIONDESCRIPTIONCLASS\n\n"
         "  GROUP                  = ECSDATAGRANULE\n\n" +
         odl_object("LOCALGRANULEID", file_name) +
         "  END_GROUP              = ECSDATAGRANULE\n\n"
         "  GROUP                  = RANGEDATETIME\n\n" +
         odl_object("RANGEBEGINNINGDATE", kL1bDate) + odl_object("RANGEBEGINNINGTIME", kL1bTime) +
         odl_object("RANGEENDINGDATE", kL1bDate) + odl_object("RANGEENDINGTIME", kL1bEndTime) +
         "  END_GROUP              = RANGEDATETIME\n\n"
         "END_GROUP              = INVENTORYMETADATA\n\nEND\n";
}

std::string modis_name(const char* product) {
  return std::string(product) + "." + kL1bNameDate + ".061.2023258113000.hdf";
}

void globals(const Hdf4File& f, const char* product, const std::string& name) {
  f.text(f.sd(), "CoreMetadata.0", core_metadata(product, name));
  f.text(f.sd(), "ArchiveMetadata.0",
         "\nGROUP                  = ARCHIVEDMETADATA\n  GROUPTYPE            = MASTERGROUP\n"
         "END_GROUP              = ARCHIVEDMETADATA\n\nEND\n");
  f.text(f.sd(), "Comment",
         "Demo granule made by make_demo_data from the demo tables: synthetic, not a "
         "measurement.");
}

}  // namespace

std::vector<std::string> write_modis_l1b(const std::filesystem::path& dir, const L1bDemo& d) {
  const auto lines = static_cast<int32>(d.lines);
  const auto pixels = static_cast<int32>(d.pixels);
  const std::size_t n = static_cast<std::size_t>(d.lines) * static_cast<std::size_t>(d.pixels);
  const std::string obs_name = modis_name("MOD021KM");
  const std::string geo_name = modis_name("MOD03");
  const std::string cm_name = modis_name("MOD35_L2");
  const std::string along = "10*nscans:MODIS_SWATH_Type_L1B";
  const std::string across = "Max_EV_frames:MODIS_SWATH_Type_L1B";
  {
    Hdf4File f((dir / obs_name).string());
    globals(f, "MOD021KM", obs_name);
    // Band 1 (0.645 um) and band 2 of the 250 m bands; bands 3 (0.469 um)
    // to 7 (2.13 um) of the 500 m bands, aggregated to 1 km.
    std::vector<std::uint16_t> ev250(2 * n);
    std::vector<std::uint16_t> ev500(5 * n);
    for (std::size_t i = 0; i < n; ++i) {
      ev250[i] = d.band[1][i];
      ev250[n + i] = d.band[1][i];
      for (std::size_t b = 0; b < 5; ++b) ev500[b * n + i] = d.band[0][i];
      ev500[4 * n + i] = d.band[2][i];
    }
    const auto ev_attrs = [&](int32 sds, const std::vector<float>& scales,
                              const std::vector<float>& offsets, const char* band_names) {
      f.text(sds, "long_name", "Earth View Reflective Solar Bands Scaled Integers");
      f.text(sds, "units", "none");
      f.text(sds, "band_names", band_names);
      f.numbers(sds, "valid_range", DFNT_UINT16, std::vector<std::uint16_t>{0, kModisValidMax});
      f.numbers(sds, "_FillValue", DFNT_UINT16, std::vector<std::uint16_t>{kStoredFill});
      f.numbers(sds, "reflectance_scales", DFNT_FLOAT32, scales);
      f.numbers(sds, "reflectance_offsets", DFNT_FLOAT32, offsets);
      f.text(sds, "reflectance_units", "none");
    };
    f.data_set("EV_250_Aggr1km_RefSB", DFNT_UINT16, {2, lines, pixels},
               {"Band_250M:MODIS_SWATH_Type_L1B", along, across}, ev250.data(), [&](int32 sds) {
                 ev_attrs(sds, {kModisBands[1].scale, kModisBands[1].scale},
                          {kModisBands[1].offset, kModisBands[1].offset}, "1,2");
               });
    std::vector<float> s500(5, kModisBands[0].scale);
    std::vector<float> o500(5, kModisBands[0].offset);
    s500[4] = kModisBands[2].scale;
    o500[4] = kModisBands[2].offset;
    // Each scan's start, TAI-93 seconds.
    const std::vector<double> starts = scan_starts_tai93(d.lines, 10);
    f.data_set("EV start time", DFNT_FLOAT64, {static_cast<int32>(starts.size())},
               {"nscans:MODIS_SWATH_Type_L1B"}, starts.data(), [&](int32 sds) {
                 f.text(sds, "long_name", "TAI time at start of scan replicated across the swath");
                 f.text(sds, "units", "seconds since 1993-01-01T00:00:00Z");
                 f.numbers(sds, "valid_range", DFNT_FLOAT64, std::vector<double>{0.0, 2.0e9});
                 f.numbers(sds, "_FillValue", DFNT_FLOAT64, std::vector<double>{-999.0});
               });
    f.data_set("EV_500_Aggr1km_RefSB", DFNT_UINT16, {5, lines, pixels},
               {"Band_500M:MODIS_SWATH_Type_L1B", along, across}, ev500.data(),
               [&](int32 sds) { ev_attrs(sds, s500, o500, "3,4,5,6,7"); });
    // Each band's uncertainty index, 15 where the value is no data.
    const auto indexes = [&](const std::vector<std::uint16_t>& ev, std::size_t bands) {
      std::vector<std::uint8_t> ui(bands * n);
      const auto row = static_cast<std::size_t>(d.pixels);
      for (std::size_t b = 0; b < bands; ++b) {
        for (std::size_t i = 0; i < n; ++i) {
          ui[b * n + i] = ev[b * n + i] > kModisValidMax
                              ? kModisNoUncertaintyIndex
                              : modis_uncertainty_index(i / row, i % row, b);
        }
      }
      return ui;
    };
    const auto ui_attrs = [&](int32 sds, const std::vector<float>& specified,
                              const std::vector<float>& scaling) {
      f.text(sds, "long_name", "Uncertainty index for reflective solar bands");
      f.numbers(sds, "valid_range", DFNT_UINT8, std::vector<std::uint8_t>{0, 15});
      f.numbers(sds, "_FillValue", DFNT_UINT8, std::vector<std::uint8_t>{255});
      f.numbers(sds, "specified_uncertainty", DFNT_FLOAT32, specified);
      f.numbers(sds, "scaling_factor", DFNT_FLOAT32, scaling);
      f.text(sds, "uncertainty_units", "percent");
    };
    const std::vector<std::uint8_t> ui250 = indexes(ev250, 2);
    f.data_set("EV_250_Aggr1km_RefSB_Uncert_Indexes", DFNT_UINT8, {2, lines, pixels},
               {"Band_250M:MODIS_SWATH_Type_L1B", along, across}, ui250.data(), [&](int32 sds) {
                 ui_attrs(sds, {kModisUncertainty[1].specified_percent, 1.5f},
                          {kModisUncertainty[1].scaling_factor, 5.0f});
               });
    std::vector<float> u500(5, 1.5f);
    std::vector<float> f500(5, 5.0f);
    u500[0] = kModisUncertainty[0].specified_percent;
    f500[0] = kModisUncertainty[0].scaling_factor;
    u500[4] = kModisUncertainty[2].specified_percent;
    f500[4] = kModisUncertainty[2].scaling_factor;
    const std::vector<std::uint8_t> ui500 = indexes(ev500, 5);
    f.data_set("EV_500_Aggr1km_RefSB_Uncert_Indexes", DFNT_UINT8, {5, lines, pixels},
               {"Band_500M:MODIS_SWATH_Type_L1B", along, across}, ui500.data(),
               [&](int32 sds) { ui_attrs(sds, u500, f500); });
    f.close();
  }
  {
    Hdf4File f((dir / geo_name).string());
    globals(f, "MOD03", geo_name);
    const std::vector<std::string> dims = {"nscans*10:MODIS_Swath_Type_GEO",
                                           "mframes:MODIS_Swath_Type_GEO"};
    const auto position = [&](const char* name, const std::vector<float>& v, float limit,
                              const char* units) {
      f.data_set(name, DFNT_FLOAT32, {lines, pixels}, dims, v.data(), [&](int32 sds) {
        f.text(sds, "units", units);
        f.numbers(sds, "valid_range", DFNT_FLOAT32, std::vector<float>{-limit, limit});
        f.numbers(sds, "_FillValue", DFNT_FLOAT32, std::vector<float>{-999.0f});
      });
    };
    position("Latitude", d.latitude, 90.0f, "degrees");
    position("Longitude", d.longitude, 180.0f, "degrees");
    f.data_set("Height", DFNT_INT16, {lines, pixels}, dims, d.height_m.data(), [&](int32 sds) {
      f.text(sds, "units", "m");
      f.numbers(sds, "valid_range", DFNT_INT16, std::vector<std::int16_t>{-400, 10000});
      f.numbers(sds, "_FillValue", DFNT_INT16, std::vector<std::int16_t>{-32767});
    });
    const auto angle = [&](const char* name, const std::vector<std::int16_t>& v, bool zenith) {
      f.data_set(name, DFNT_INT16, {lines, pixels}, dims, v.data(), [&](int32 sds) {
        f.text(sds, "units", "degrees");
        f.numbers(sds, "valid_range", DFNT_INT16,
                  std::vector<std::int16_t>{static_cast<std::int16_t>(zenith ? 0 : -18000), 18000});
        f.numbers(sds, "_FillValue", DFNT_INT16, std::vector<std::int16_t>{-32767});
        f.numbers(sds, "scale_factor", DFNT_FLOAT64, std::vector<double>{0.01});
      });
    };
    angle("SensorZenith", d.view_zenith, true);
    angle("SensorAzimuth", d.view_azimuth, false);
    angle("SolarZenith", d.solar_zenith, true);
    angle("SolarAzimuth", d.solar_azimuth, false);
    f.data_set("Land/SeaMask", DFNT_UINT8, {lines, pixels}, dims, d.land_water.data(),
               [&](int32 sds) {
                 f.text(sds, "units", "none");
                 f.numbers(sds, "valid_range", DFNT_UINT8, std::vector<std::uint8_t>{0, 7});
                 f.numbers(sds, "_FillValue", DFNT_UINT8, std::vector<std::uint8_t>{221});
                 f.text(sds, "Description",
                        "0: Shallow Ocean, 1: Land, 2: Ocean Coastlines and Lake Shorelines, 3: "
                        "Shallow Inland Water, 4: Ephemeral Water, 5: Deep Inland Water, 6: "
                        "Moderate or Continental Ocean, 7: Deep Ocean");
               });
    f.close();
  }
  {
    Hdf4File f((dir / cm_name).string());
    globals(f, "MOD35_L2", cm_name);
    // Six bytes per pixel; byte 0: bit 0 determined, bits 1-2 the
    // confidence (0 cloudy .. 3 confident clear), bit 3 day.
    std::vector<std::int8_t> mask(6 * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const int b = 1 | (d.cloud[i] << 1) | (1 << 3);
      mask[i] = static_cast<std::int8_t>(b);
    }
    f.data_set("Cloud_Mask", DFNT_INT8, {6, lines, pixels},
               {"Byte_Segment:mod35", "Cell_Along_Swath_1km:mod35", "Cell_Across_Swath_1km:mod35"},
               mask.data(), [&](int32 sds) {
                 f.text(sds, "long_name", "MODIS Cloud Mask and Spectral Test Results");
                 f.text(sds, "units", "none");
                 f.numbers(sds, "valid_range", DFNT_INT8, std::vector<std::int8_t>{0, -1});
                 f.numbers(sds, "_FillValue", DFNT_INT8, std::vector<std::int8_t>{0});
               });
    f.close();
  }
  return {obs_name, geo_name, cm_name};
}

}  // namespace aod::demo
