// The CSV program and its hand-over: a CSV run of retrieve_land_aod_batch
// loads no netCDF, HDF5 or HDF4 library (nor curl or OpenSSL); every run
// that needs them runs retrieve_land_aod_batch_netcdf with the same
// arguments, which then says what it says when run itself; without that
// program beside it, such a run fails with one line naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "program_paths.h"

namespace {

namespace fs = std::filesystem;

const char kFullProgram[] = E2E_RETRIEVE_LAND_AOD_BATCH_NETCDF;

const std::string kRows =
    "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
    "longitude,latitude,height_km,month\n"
    "0.1,0.08,0.12,35,40,20,130,10.3,15.2,0.4,7\n";

// The shared libraries the dynamic linker loads for `program` (its
// LD_TRACE_LOADED_OBJECTS list), without running it.
std::string loaded_libraries(const std::string& program) {
  e2e::Sandbox box;
  setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
  const e2e::RunResult r = box.run(program);
  unsetenv("LD_TRACE_LOADED_OBJECTS");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return r.out;
}

TEST(BatchHandOver, CsvProgramLoadsNoFileLibrary) {
  const struct {
    std::string program;
    bool loads_them;
  } cases[] = {
      {e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"), false},
      // The control: the whole program does, so the list is the one searched.
      {kFullProgram, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string libs = loaded_libraries(c.program);
    ASSERT_NE(libs.find("libc.so"), std::string::npos) << "no library list:\n" << libs;
    for (const char* lib : {"libnetcdf", "libhdf5", "libmfhdf", "libdf"}) {
      EXPECT_EQ(libs.find(lib) != std::string::npos, c.loads_them) << lib << " in\n" << libs;
    }
    if (!c.loads_them) {
      for (const char* lib : {"libcurl", "libcrypto", "libssl", "libz.so"}) {
        EXPECT_EQ(libs.find(lib), std::string::npos) << lib << " in\n" << libs;
      }
    }
  }
}

// The two programs say the same, byte for byte, whether the CSV program
// runs the command line itself or hands it over.
TEST(BatchHandOver, SaysWhatTheWholeProgramSays) {
  const std::string csv_program = e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH");
  e2e::Sandbox box;
  box.stage_demo_data("MODIS");
  box.write("cut.nc", std::string("CDF\x01", 4) + "not a netCDF file beyond its signature");
  box.write("cut.h5", std::string("\x89HDF\r\n\x1a\n", 8) + "rest");
  box.write("cut.hdf", std::string("\x0e\x03\x13\x01", 4) + "not an HDF4 file beyond it");
  box.write("rows.csv", kRows);
  const std::vector<std::vector<std::string>> runs = {
      // Handed over: granules, L1B files, a cloud mask, NetCDF output.
      {"--instrument", "MODIS", "cut.nc"},
      {"--instrument", "MODIS", "-o", "out.csv", "cut.h5"},
      {"--instrument", "MODIS", "--explain", "0,0", "cut.nc"},
      {"--instrument", "MODIS", "-o", "cut.nc", "cut.nc"},  // the output is the input
      {"--instrument", "MODIS", "cut.hdf", "cut.hdf"},
      {"--instrument", "MODIS", "rows.csv", "--cloud-mask", "cut.hdf"},
      {"--instrument", "MODIS", "--data", "nowhere", "-o", "out.nc", "rows.csv"},
      {"--instrument", "MODIS", "-o", "out.nc", "missing.csv"},
      // Run by the CSV program itself.
      {"--instrument", "MODIS", "missing.csv"},
      {"--instrument", "MODIS", "rows.csv", "rows.csv"},
      {"--instrument", "MODIS", "-o", "rows.csv", "rows.csv"},
      {"--instrument", "MODIS", "--explain", "5", "rows.csv"},
      {"--instrument", "MODIS", "--data", "nowhere", "rows.csv"},
      {"--instrument", "MODIS", "-q", "rows.csv"},
      {"--instrument", "MODIS", "--format", "netcdf", "rows.csv"},
      {"--instrument", "MODIS"},
      {"--help"},
      {"--version"},
  };
  for (const auto& args : runs) {
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    const e2e::RunResult full = box.run(kFullProgram, args);
    const e2e::RunResult handed = box.run(csv_program, args);
    EXPECT_EQ(handed.exit_status, full.exit_status);
    EXPECT_EQ(handed.err, full.err);
    EXPECT_EQ(handed.out, full.out);
    EXPECT_FALSE(box.exists("out.nc"));
    EXPECT_FALSE(box.exists("out.csv"));
  }
  // A CSV input into a NetCDF output goes over too, and is written.
  const e2e::RunResult r =
      box.run(csv_program, {"--instrument", "MODIS", "-q", "-o", "out.nc", "rows.csv"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(box.read("out.nc").substr(1, 3), "HDF");
}

// The CSV program alone: CSV runs work; runs that need the whole program
// fail with one line naming it, and write nothing.
TEST(BatchHandOver, WithoutTheWholeProgramCsvRunsAndOthersFailClearly) {
  e2e::Sandbox box;
  box.stage_demo_data("MODIS");
  const fs::path lone = box.file("retrieve_land_aod_batch");
  fs::copy_file(e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"), lone);
  box.write("granule.nc", std::string("\x89HDF\r\n\x1a\n", 8) + "rest");
  box.write("rows.csv", kRows);

  const e2e::RunResult csv = box.run(lone.string(), {"--instrument", "MODIS", "-q", "rows.csv"});
  EXPECT_EQ(csv.exit_status, 0) << csv.err;
  EXPECT_NE(csv.out.find(",ok,1,"), std::string::npos) << csv.out;

  const std::vector<std::vector<std::string>> runs = {
      {"--instrument", "MODIS", "granule.nc"},
      {"--instrument", "MODIS", "-o", "out.nc", "rows.csv"},
      {"--instrument", "MODIS", "--format", "netcdf", "-o", "out.data", "rows.csv"},
      {"--instrument", "MODIS", "-o", "out.data", "rows.csv", "--cloud-mask", "granule.nc"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[args.size() - 1]);
    const e2e::RunResult r = box.run(lone.string(), args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("retrieve_land_aod_batch: granules, L1B files and NetCDF output are read "
                         "and written by retrieve_land_aod_batch_netcdf, which cannot be run: " +
                         (box.work() / "retrieve_land_aod_batch_netcdf").string() +
                         ": No such file or directory\n"),
              0U)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(box.exists("out.nc"));
    EXPECT_FALSE(box.exists("out.data"));
  }
}

}  // namespace

// A whole program's name that is the CSV program itself, a link to it or a
// copy of it: one line and exit status 1, never a run that hands itself
// over again and again.
TEST(BatchHandOver, ToItselfIsRefusedInOneLine) {
  const std::string csv_program = e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH");
  const struct {
    const char* what;
    bool link;
  } cases[] = {{"a symbolic link to the CSV program", true}, {"a copy of the CSV program", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::Sandbox box;
    box.stage_demo_data("MODIS");
    box.write("rows.csv", kRows);
    const fs::path lone = box.file("retrieve_land_aod_batch");
    fs::copy_file(csv_program, lone);
    const fs::path full = box.file("retrieve_land_aod_batch_netcdf");
    if (c.link) {
      fs::create_symlink(lone, full);
    } else {
      fs::copy_file(csv_program, full);
    }
    const e2e::RunResult r =
        box.run(lone.string(), {"--instrument", "MODIS", "-q", "-o", "out.nc", "rows.csv"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "retrieve_land_aod_batch: granules, L1B files and NetCDF output are read "
                     "and written by retrieve_land_aod_batch_netcdf, but " +
                         full.string() +
                         " is this CSV program itself (a copy or a link), not the whole "
                         "program\n");
    EXPECT_FALSE(box.exists("out.nc"));
  }
}
