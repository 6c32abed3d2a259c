// A granule's values are the same however the file stores them: the batch
// program reads a netCDF-4 variable's chunks itself where it understands
// their filters (deflate, shuffle, none, either byte order) and through
// the library otherwise, and both must give the output of a contiguous
// file.  A damaged compressed chunk is one clear error and no output.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "granule_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace granule_test;

// 80 x 512 pixels: two blocks of the batch program (64 rows, then 16),
// tiled from the small granule's pixels, with inputs of 1, 2, 4 and 8
// bytes, packed and not.
constexpr std::size_t kRows = 80;
constexpr std::size_t kColumns = 512;

Granule tiled_granule() {
  const Granule small = small_granule();
  Granule g;
  g.dims = {{"y", kRows}, {"x", kColumns}};
  for (Var v : small.vars) {
    const std::vector<double> six = v.values;
    v.values.resize(kRows * kColumns);
    for (std::size_t i = 0; i < v.values.size(); ++i) v.values[i] = six[(i / 7 + i) % six.size()];
    g.vars.push_back(std::move(v));
  }
  Var& r466 = *g.find("refw466");
  r466.type = NC_SHORT;
  for (double& x : r466.values) x = std::nearbyint(x / 1e-4);
  r466.atts.push_back(num("scale_factor", NC_FLOAT, {1e-4}));
  Var& r644 = *g.find("refw644");
  r644.type = NC_USHORT;
  for (double& x : r644.values) x = std::nearbyint(x / 2e-5);
  r644.atts.push_back(num("scale_factor", NC_DOUBLE, {2e-5}));
  g.find("solar_zenith")->type = NC_DOUBLE;
  g.find("latitude")->type = NC_DOUBLE;
  g.find("month")->type = NC_BYTE;
  return g;
}

class GranuleStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(e2e::shared_demo_data_with_granule("MODIS"))) {
      fs::copy_file(entry.path(), box.file(entry.path().filename().string()));
    }
  }
  e2e::RunResult batch(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--instrument", "MODIS", "--threads", "3", "-q"});
    return box.run(e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"), args);
  }
  // The CSV output of `g`, written as `name`.
  std::string output_of(const std::string& name, const Granule& g) const {
    EXPECT_EQ(write_granule(box.file(name + ".nc"), g), NC_NOERR);
    const e2e::RunResult r = batch({"-o", name + ".csv", name + ".nc"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return box.read(name + ".csv");
  }
  e2e::Sandbox box;
};

struct Layout {
  const char* name;
  void (*store)(Granule&);
};

const Layout kLayouts[] = {
    {"chunked",
     [](Granule& g) {
       g.chunks = {24, 200};
     }},
    {"deflated",
     [](Granule& g) {
       g.chunks = {24, 200}, g.deflate_level = 4;
     }},
    {"shuffled_deflated",
     [](Granule& g) {
       g.chunks = {24, 200}, g.shuffle = true, g.deflate_level = 1;
     }},
    {"shuffled",
     [](Granule& g) {
       g.chunks = {24, 200}, g.shuffle = true;
     }},
    {"big_endian",
     [](Granule& g) {
       g.chunks = {24, 200}, g.shuffle = true, g.deflate_level = 4, g.endian = NC_ENDIAN_BIG;
     }},
    {"big_endian_plain",
     [](Granule& g) {
       g.chunks = {30, 512}, g.endian = NC_ENDIAN_BIG;
     }},
    {"one_chunk_per_block",
     [](Granule& g) {
       g.chunks = {64, 512}, g.deflate_level = 1;
     }},
    {"checksummed",
     [](Granule& g) {
       g.chunks = {24, 200}, g.deflate_level = 1, g.fletcher32 = true;
     }},
};

// Chunks across blocks, at the edges of the variable, of every filter the
// program reads itself and one it leaves to the library.
TEST_F(GranuleStorage, EveryLayoutGivesTheOutputOfAContiguousFile) {
  const std::string want = output_of("contiguous", tiled_granule());
  ASSERT_FALSE(want.empty());
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    Granule g = tiled_granule();
    layout.store(g);
    EXPECT_EQ(output_of(layout.name, g), want);
  }
}

// The rows of a chunk never written are read as the fill value, as the
// library gives them.
TEST_F(GranuleStorage, ChunkNeverWrittenReadsAsTheFillValue) {
  Granule filled = tiled_granule();
  for (Var& v : filled.vars) {
    const double fill = v.type == NC_SHORT    ? NC_FILL_SHORT
                        : v.type == NC_USHORT ? NC_FILL_USHORT
                        : v.type == NC_BYTE   ? NC_FILL_BYTE
                        : v.type == NC_INT    ? NC_FILL_INT
                        : v.type == NC_DOUBLE ? NC_FILL_DOUBLE
                                              : static_cast<double>(NC_FILL_FLOAT);
    std::fill(v.values.begin() + 24 * kColumns, v.values.begin() + 48 * kColumns, fill);
  }
  const std::string want = output_of("filled", filled);
  Granule g = tiled_granule();
  g.chunks = {24, 200};
  g.shuffle = true;
  g.deflate_level = 1;
  g.unwritten_first = 24;
  g.unwritten_rows = 24;
  EXPECT_EQ(output_of("unwritten", g), want);
}

// The file offset of the first chunk of `variable`, by the HDF5 library.
std::uint64_t first_chunk_address(const fs::path& file, const char* variable, std::uint64_t& size) {
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, variable, H5P_DEFAULT);
  const hsize_t origin[2] = {0, 0};
  unsigned mask = 0;
  haddr_t address = HADDR_UNDEF;
  hsize_t bytes = 0;
  const herr_t st = H5Dget_chunk_info_by_coord(d, origin, &mask, &address, &bytes);
  H5Dclose(d);
  H5Fclose(f);
  if (st < 0 || address == HADDR_UNDEF) throw std::runtime_error("no first chunk");
  size = bytes;
  return address;
}

TEST_F(GranuleStorage, DamagedDeflateStreamIsOneMessageAndNoOutput) {
  Granule g = tiled_granule();
  g.chunks = {24, 200};
  g.shuffle = true;
  g.deflate_level = 4;
  ASSERT_EQ(write_granule(box.file("in.nc"), g), NC_NOERR);
  std::uint64_t size = 0;
  const std::uint64_t at = first_chunk_address(box.file("in.nc"), "view_zenith", size);
  ASSERT_GT(size, 16U);
  {
    // Past the zlib header, bytes no deflate stream holds there.
    std::fstream f(box.file("in.nc"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at + 2));
    const std::string junk(8, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(f.good());
  }
  box.write("old.nc", "an older output\n");
  for (const char* target : {"new.nc", "old.nc", "new.csv"}) {
    SCOPED_TRACE(target);
    const e2e::RunResult r = batch({"-o", target, "in.nc"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char* w : {"in.nc", "'view_zenith'", "damaged"}) {
      EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
    }
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(box.exists("new.nc"));
  EXPECT_FALSE(box.exists("new.csv"));
  EXPECT_EQ(box.read("old.nc"), "an older output\n");
}

}  // namespace
