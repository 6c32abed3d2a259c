// The reflectance sigmas of an L1B granule in a run that asks for the
// optical depth's uncertainty: MODIS's per-pixel uncertainty indexes by the
// L1B's relation (the indexes and their attributes read here through the
// HDF4 library, apart from the program's reader), VIIRS's flat relative
// sigma, the output's record of which source each sigma came from, and
// indexes that are unknown, missing or damaged.
//
// Only the HDF4 headers are included here: they bring a netcdf.h of their
// own, which must not meet the netCDF library's.
#include <mfhdf.h>

// The HDF4 library's status, before gtest takes the names for its macros.
constexpr int kHdfFail = FAIL;
#undef FAIL
#undef SUCCEED

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kIndex250 = "EV_250_Aggr1km_RefSB_Uncert_Indexes";
constexpr const char* kIndex500 = "EV_500_Aggr1km_RefSB_Uncert_Indexes";

// Where each reflectance's index lies, in refw466, refw644, refw212 order:
// bands 3 and 7 are the first and fifth of the 500 m data set (its
// band_names "3,4,5,6,7"), band 1 the first of the 250 m one.
struct BandIndex {
  const char* data_set;
  int band;
};
constexpr BandIndex kBandIndex[3] = {{kIndex500, 0}, {kIndex250, 0}, {kIndex500, 4}};

// A data set of uncertainty indexes and its relation, as stored.
struct StoredIndex {
  std::int32_t lines = 0;
  std::int32_t pixels = 0;
  std::vector<std::uint8_t> values;  // bands x lines x pixels
  std::vector<float> specified;      // percent, per band
  std::vector<float> scaling;        // per band
  std::uint8_t at(int band, std::size_t line, std::size_t pixel) const {
    return values[(static_cast<std::size_t>(band) * static_cast<std::size_t>(lines) + line) *
                      static_cast<std::size_t>(pixels) +
                  pixel];
  }
};

std::vector<float> float_attribute(int32 sds, const char* name) {
  const int32 k = SDfindattr(sds, name);
  if (k == kHdfFail) throw std::runtime_error(std::string("no attribute ") + name);
  char found[H4_MAX_NC_NAME];
  int32 type = 0;
  int32 count = 0;
  SDattrinfo(sds, k, found, &type, &count);
  if (type != DFNT_FLOAT32) throw std::runtime_error(std::string(name) + " is not float32");
  std::vector<float> v(static_cast<std::size_t>(count));
  SDreadattr(sds, k, v.data());
  return v;
}

StoredIndex read_index(const fs::path& file, const char* name) {
  const int32 sd = SDstart(file.c_str(), DFACC_READ);
  if (sd == kHdfFail) throw std::runtime_error("cannot open " + file.string());
  const int32 sds = SDselect(sd, SDnametoindex(sd, name));
  char found[H4_MAX_NC_NAME];
  int32 rank = 0;
  int32 dims[H4_MAX_VAR_DIMS];
  int32 type = 0;
  int32 nattrs = 0;
  if (sds == kHdfFail || SDgetinfo(sds, found, &rank, dims, &type, &nattrs) == kHdfFail ||
      rank != 3 || type != DFNT_UINT8) {
    throw std::runtime_error(file.string() + ": no uint8 3-D " + name);
  }
  StoredIndex s;
  s.lines = dims[1];
  s.pixels = dims[2];
  s.values.resize(static_cast<std::size_t>(dims[0] * dims[1] * dims[2]));
  int32 start[3] = {0, 0, 0};
  if (SDreaddata(sds, start, nullptr, dims, s.values.data()) == kHdfFail) {
    throw std::runtime_error(file.string() + ": cannot read " + name);
  }
  s.specified = float_attribute(sds, "specified_uncertainty");
  s.scaling = float_attribute(sds, "scaling_factor");
  SDendaccess(sds);
  SDend(sd);
  return s;
}

// Opens data set `name` of `file` for writing and hands it to `edit`.
void edit_data_set(const fs::path& file, const char* name,
                   const std::function<void(int32 sds)>& edit) {
  const int32 sd = SDstart(file.c_str(), DFACC_WRITE);
  ASSERT_NE(sd, kHdfFail);
  const int32 sds = SDselect(sd, SDnametoindex(sd, name));
  ASSERT_NE(sds, kHdfFail);
  edit(sds);
  ASSERT_NE(SDendaccess(sds), kHdfFail);
  ASSERT_NE(SDend(sd), kHdfFail);
}

// Rewrites `file` (uncompressed: the library cannot change a part of a
// compressed data set): the global attributes, then every data set with its
// dimension names and attributes, its values (as stored) passed through
// `edit`, which returns false to leave the data set out.
using ValuesEdit = std::function<bool(const std::string& name, std::vector<unsigned char>& values)>;
void rewrite(const fs::path& file, const ValuesEdit& edit) {
  const fs::path from = file.string() + ".old";
  const fs::path& to = file;
  fs::rename(file, from);
  const int32 in = SDstart(from.c_str(), DFACC_READ);
  const int32 out = SDstart(to.c_str(), DFACC_CREATE);
  ASSERT_NE(in, kHdfFail);
  ASSERT_NE(out, kHdfFail);
  const auto copy_attributes = [](int32 a, int32 b, int32 n) {
    for (int32 k = 0; k < n; ++k) {
      char name[H4_MAX_NC_NAME];
      int32 type = 0;
      int32 count = 0;
      ASSERT_NE(SDattrinfo(a, k, name, &type, &count), kHdfFail);
      std::vector<unsigned char> bytes(static_cast<std::size_t>(count * DFKNTsize(type)) + 1);
      ASSERT_NE(SDreadattr(a, k, bytes.data()), kHdfFail);
      ASSERT_NE(SDsetattr(b, name, type, count, bytes.data()), kHdfFail);
    }
  };
  int32 data_sets = 0;
  int32 globals = 0;
  ASSERT_NE(SDfileinfo(in, &data_sets, &globals), kHdfFail);
  copy_attributes(in, out, globals);
  for (int32 i = 0; i < data_sets; ++i) {
    const int32 a = SDselect(in, i);
    char name[H4_MAX_NC_NAME];
    int32 rank = 0;
    int32 dims[H4_MAX_VAR_DIMS];
    int32 type = 0;
    int32 nattrs = 0;
    ASSERT_NE(SDgetinfo(a, name, &rank, dims, &type, &nattrs), kHdfFail);
    std::size_t n = static_cast<std::size_t>(DFKNTsize(type));
    for (int32 d = 0; d < rank; ++d) n *= static_cast<std::size_t>(dims[d]);
    std::vector<unsigned char> values(n);
    std::vector<int32> start(static_cast<std::size_t>(rank), 0);
    ASSERT_NE(SDreaddata(a, start.data(), nullptr, dims, values.data()), kHdfFail);
    if (!edit(name, values)) {
      SDendaccess(a);
      continue;
    }
    const int32 b = SDcreate(out, name, type, rank, dims);
    ASSERT_NE(b, kHdfFail);
    for (int32 d = 0; d < rank; ++d) {
      char dim[H4_MAX_NC_NAME];
      int32 size = 0;
      int32 dim_type = 0;
      int32 dim_attrs = 0;
      const int32 id = SDgetdimid(a, d);
      ASSERT_NE(SDdiminfo(id, dim, &size, &dim_type, &dim_attrs), kHdfFail);
      ASSERT_NE(SDsetdimname(SDgetdimid(b, d), dim), kHdfFail);
    }
    copy_attributes(a, b, nattrs);
    ASSERT_NE(SDwritedata(b, start.data(), nullptr, dims, values.data()), kHdfFail);
    SDendaccess(a);
    SDendaccess(b);
  }
  SDend(in);
  ASSERT_NE(SDend(out), kHdfFail);
  fs::remove(from);
}

using e2e::product_file;

// A run of one instrument's demo L1B files in a sandbox of their own.
class Granule {
 public:
  explicit Granule(const std::string& instrument) : instrument_(instrument) {
    for (const auto& e : fs::directory_iterator(e2e::shared_demo_data_with_granule(instrument))) {
      fs::copy_file(e.path(), box.file(e.path().filename().string()));
    }
    const bool modis = instrument == "MODIS";
    obs = product_file(box.work(), modis ? "MOD021KM" : "VNP02MOD");
    geo = product_file(box.work(), modis ? "MOD03" : "VNP03MOD");
    mask = product_file(box.work(), modis ? "MOD35_L2" : "CLDMSK_L2_VIIRS_SNPP");
  }
  e2e::RunResult batch(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--instrument", instrument_, "--threads", "3"});
    args.insert(args.end(), {obs, geo, "--cloud-mask", mask});
    return box.run(e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"), args);
  }
  // The CSV rows of a run (header first), split into fields.
  std::vector<std::vector<std::string>> csv(std::vector<std::string> args) const {
    args.insert(args.end(), {"-q", "--format", "csv", "-o", "out.csv"});
    const e2e::RunResult r = batch(args);
    if (r.exit_status != 0) throw std::runtime_error("the run failed: " + r.err);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : e2e::split_lines(box.read("out.csv"))) {
      std::vector<std::string> f;
      std::size_t a = 0;
      for (std::size_t b; (b = line.find(',', a)) != std::string::npos; a = b + 1) {
        f.push_back(line.substr(a, b - a));
      }
      f.push_back(line.substr(a));
      rows.push_back(std::move(f));
    }
    return rows;
  }
  // The uncertainty section and the inputs of the trace of pixel `id`
  // (the CSV's id: its number in storage order from 1).
  nlohmann::json explain(const std::string& id, std::size_t row_pixels) const {
    const std::size_t k = std::stoul(id) - 1;
    const e2e::RunResult r =
        batch({"--uncertainty", "--explain",
               std::to_string(k / row_pixels) + "," + std::to_string(k % row_pixels)});
    if (r.exit_status != 0) throw std::runtime_error("--explain failed: " + r.err);
    return nlohmann::json::parse(r.out);
  }

  e2e::Sandbox box;
  std::string obs, geo, mask;

 private:
  std::string instrument_;
};

std::size_t column(const std::vector<std::string>& header, const std::string& name) {
  for (std::size_t k = 0; k < header.size(); ++k) {
    if (header[k] == name) return k;
  }
  throw std::runtime_error("no column " + name);
}

// A few retrieved pixels spread over the granule: their ids.
std::vector<std::string> some_retrieved(const std::vector<std::vector<std::string>>& rows,
                                        std::size_t count) {
  const std::size_t status = column(rows[0], "status");
  std::vector<std::string> ok;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i][status] == "ok") ok.push_back(rows[i][0]);
  }
  std::vector<std::string> picked;
  for (std::size_t k = 0; k < count && !ok.empty(); ++k) {
    picked.push_back(ok[k * (ok.size() - 1) / (count - 1)]);
  }
  return picked;
}

float as_float(const nlohmann::json& v) { return static_cast<float>(v.get<double>()); }

const char* const kReflectances[3] = {"refw466", "refw644", "refw212"};

// The sigma the L1B's relation gives a reflectance of index `index`.
float l1b_sigma(float refw, std::uint8_t index, float specified_percent, float scaling) {
  const float percent = specified_percent * expf(static_cast<float>(index) / scaling);
  return fabsf(refw) * (percent / 100.0f);
}

// MODIS: every reflectance's sigma is its index's by the relation, on
// every pixel the demo gives an index, and the output says so; the
// retrieval itself is that of a run without the uncertainty.  VIIRS: the
// flat 2 %.
TEST(L1bSigma, ModisTakesTheIndexesViirsTheRelativeSigma) {
  for (const char* instrument : {"MODIS", "VIIRS"}) {
    SCOPED_TRACE(instrument);
    const Granule g(instrument);
    const bool modis = std::string(instrument) == "MODIS";
    const auto plain = g.csv({});
    const auto asked = g.csv({"--uncertainty"});
    ASSERT_EQ(plain.size(), asked.size());
    const std::size_t qa = column(plain[0], "qa_flags");
    const std::size_t source = column(asked[0], "refw_uncertainty_source");
    const std::size_t status = column(asked[0], "status");
    std::size_t inverted = 0;
    for (std::size_t i = 1; i < plain.size(); ++i) {
      for (std::size_t k = 0; k < qa; ++k) ASSERT_EQ(plain[i][k], asked[i][k]) << i << " " << k;
      const bool ok = asked[i][status] == "ok";
      inverted += ok ? 1 : 0;
      ASSERT_EQ(asked[i][source], ok ? (modis ? "7" : "0") : "") << "row " << i;
    }
    EXPECT_GT(inverted, plain.size() / 2);

    StoredIndex index[3];
    if (modis) {
      for (int b = 0; b < 3; ++b) index[b] = read_index(g.box.file(g.obs), kBandIndex[b].data_set);
    }
    const std::size_t row_pixels = 256;
    for (const std::string& id : some_retrieved(asked, 6)) {
      SCOPED_TRACE("pixel " + id);
      const nlohmann::json t = g.explain(id, row_pixels);
      const std::size_t k = std::stoul(id) - 1;
      for (std::size_t b = 0; b < 3; ++b) {
        const nlohmann::json& in = t["uncertainty"]["inputs"][b];
        const float refw = as_float(t["input"][kReflectances[b]]);
        float want = 0.02f * fabsf(refw);
        if (modis) {
          const StoredIndex& s = index[b];
          const int band = kBandIndex[b].band;
          const std::uint8_t ui = s.at(band, k / row_pixels, k % row_pixels);
          ASSERT_LE(ui, 14);
          want = l1b_sigma(refw, ui, s.specified[static_cast<std::size_t>(band)],
                           s.scaling[static_cast<std::size_t>(band)]);
        }
        EXPECT_EQ(as_float(in["sigma"]), want) << kReflectances[b];
        EXPECT_EQ(in["sigma_source"], modis ? "pixel" : "relative") << kReflectances[b];
      }
    }
  }
}

// An index that says "not known", a data set of indexes missing, and
// damaged attributes: the flat sigma where the file gives none, one
// message naming the file where it gives one that cannot be used; a run
// without the uncertainty does not read the indexes.
TEST(L1bSigma, UnknownMissingAndDamagedIndexes) {
  struct Case {
    const char* what;
    // Edits the observation file `obs` of the sandbox.
    std::function<void(const fs::path& obs)> edit;
    std::string message;      // empty: the run succeeds
    std::string own_sources;  // the source of every retrieved pixel but the first
  };
  const std::vector<Case> cases{
      {"no 500 m indexes: bands 3 and 7 take the relative sigma",
       [](const fs::path& obs) {
         rewrite(obs, [](const std::string& name, std::vector<unsigned char>&) {
           return name != kIndex500;
         });
       },
       "", "2"},
      {"a scaling factor of 0",
       [](const fs::path& obs) {
         edit_data_set(obs, kIndex250, [](int32 sds) {
           const std::vector<float> zero{0.0f, 0.0f};
           ASSERT_NE(SDsetattr(sds, "scaling_factor", DFNT_FLOAT32, 2, zero.data()), kHdfFail);
         });
       },
       "EV_250_Aggr1km_RefSB_Uncert_Indexes band 1: specified_uncertainty", ""},
      {"the specified uncertainty as text",
       [](const fs::path& obs) {
         edit_data_set(obs, kIndex500, [](int32 sds) {
           ASSERT_NE(SDsetattr(sds, "specified_uncertainty", DFNT_CHAR8, 3, "1.5"), kHdfFail);
         });
       },
       "no real attribute specified_uncertainty", ""},
      {"one attribute value for five bands",
       [](const fs::path& obs) {
         edit_data_set(obs, kIndex500, [](int32 sds) {
           const float one = 5.0f;
           ASSERT_NE(SDsetattr(sds, "scaling_factor", DFNT_FLOAT32, 1, &one), kHdfFail);
         });
       },
       "band 7: attribute scaling_factor has no value for the band", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Granule g("MODIS");
    const fs::path obs = g.box.file(g.obs);
    c.edit(obs);
    const auto plain = g.csv({});  // the indexes are not read
    if (!c.message.empty()) {
      const e2e::RunResult r = g.batch({"--uncertainty", "-o", "out.nc"});
      EXPECT_EQ(r.exit_status, 1);
      const std::vector<std::string> lines = e2e::split_lines(r.err);
      ASSERT_EQ(lines.size(), 1U) << r.err;
      EXPECT_NE(r.err.find(g.obs), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_FALSE(g.box.exists("out.nc"));
      continue;
    }
    const auto asked = g.csv({"--uncertainty"});
    const std::size_t source = column(asked[0], "refw_uncertainty_source");
    const std::size_t status = column(asked[0], "status");
    for (std::size_t i = 1; i < asked.size(); ++i) {
      if (asked[i][status] == "ok") {
        ASSERT_EQ(asked[i][source], c.own_sources) << "row " << i;
      }
    }
  }
}

// A pixel whose 0.65 um index is 15 (not known) takes the relative sigma
// of that band alone, and says so.
TEST(L1bSigma, IndexNotKnownTakesTheRelativeSigma) {
  const Granule g("MODIS");
  const auto before = g.csv({"--uncertainty"});
  const std::string id = some_retrieved(before, 3)[1];
  const std::size_t k = std::stoul(id) - 1;
  const std::size_t row_pixels = 256;
  rewrite(g.box.file(g.obs), [&](const std::string& name, std::vector<unsigned char>& values) {
    if (name == kIndex250) values.at(k) = 15;  // band 1, the first
    return true;
  });
  const auto after = g.csv({"--uncertainty"});
  const std::size_t source = column(after[0], "refw_uncertainty_source");
  ASSERT_EQ(after[k + 1][0], id);
  EXPECT_EQ(after[k + 1][source], "5");  // refw466 and refw212 the pixel's own
  const nlohmann::json t = g.explain(id, row_pixels);
  const nlohmann::json& in = t["uncertainty"]["inputs"][1];
  EXPECT_EQ(as_float(in["sigma"]), 0.02f * fabsf(as_float(t["input"]["refw644"])));
  EXPECT_EQ(in["sigma_source"], "relative");
  // Every other pixel as before.
  for (std::size_t i = 1; i < after.size(); ++i) {
    if (i != k + 1) {
      ASSERT_EQ(after[i], before[i]) << "row " << i;
    }
  }
}

}  // namespace
