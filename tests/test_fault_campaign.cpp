// Regressions of a fault campaign against the batch and single-pixel
// programs: hostile granules, CSV files, pipes and FIFOs, devices and
// names.  One table: each case builds its input in a private directory,
// runs a program, and says either which words the one message holds (with
// the exit status), or that the run must give the values of a reference
// input (the fault gave other values with exit 0).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "granule/isolated_check.h"
#include "granule_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace granule_test;

// The demo data set with its granule, generated once per test binary.
const fs::path& demo_with_granule() {
  static e2e::TempDir root("land_aod_faults");
  static const fs::path dir = [] {
    const fs::path d = root.path() / "MODIS";
    e2e::generate_demo_data(d, "MODIS");
    return d;
  }();
  return dir;
}

std::string batch_program() { return e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"); }
std::string pixel_program() { return e2e::program_from_env("RETRIEVE_LAND_AOD"); }

const std::string kHeader =
    "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,longitude,"
    "latitude,height_km,month";
const std::string kRow = "0.11475,0.0862,0.12,35,150,20,30,-60.3,-10.2,0.2,8";

// A single-quoted word for /bin/sh.
std::string sh_quoted(const std::string& s) { return "'" + s + "'"; }

struct Case {
  const char* name;
  // Writes the input into the directory; returns the command line, run by
  // /bin/sh in it (BATCH and PIXEL stand for the programs).
  std::function<std::string(const fs::path& dir)> make;
  int exit_status;                   // expected
  std::vector<std::string> message;  // words of the one message; empty: none expected
  // When set: a second input whose output the case's output must equal.
  std::function<std::string(const fs::path& dir)> reference;
};

// The command with the programs in place, each under a hang guard far
// beyond its expected time (a fraction of a second): a run that hangs is
// killed and fails the case loudly (exit 137).
std::string with_programs(std::string cmd) {
  for (const auto& [key, prog] : {std::pair{std::string("BATCH"), batch_program()},
                                  std::pair{std::string("PIXEL"), pixel_program()}}) {
    const std::string guarded = "timeout -s KILL 120 " + sh_quoted(prog);
    for (std::size_t at = 0; (at = cmd.find(key, at)) != std::string::npos; at += guarded.size()) {
      cmd.replace(at, key.size(), guarded);
    }
  }
  return cmd;
}

std::string granule_to_csv(const std::string& in) {
  return "BATCH --instrument MODIS --threads 3 -q " + in;
}

// The small granule with an edit, as in.nc (format: netCDF-4 unless set).
std::string edited(const fs::path& dir, const std::function<void(Granule&)>& edit,
                   const std::string& name = "in.nc") {
  Granule g = small_granule();
  edit(g);
  const int st = write_granule(dir / name, g);
  if (st != NC_NOERR) throw std::runtime_error(name + ": " + nc_strerror(st));
  return granule_to_csv(name);
}

// The small granule in a classic format, cut by `cut` bytes at its end.
std::string cut_classic(const fs::path& dir, int format, std::uintmax_t cut) {
  edited(dir, [format](Granule& g) { g.format = format; });
  fs::resize_file(dir / "in.nc", fs::file_size(dir / "in.nc") - cut);
  return granule_to_csv("in.nc");
}

// Every input variable on `dims` with no values written.
std::string huge(const fs::path& dir, std::vector<std::pair<std::string, std::size_t>> dims,
                 bool fletcher32) {
  Granule g = small_granule();
  g.dims = dims;
  std::vector<std::string> names;
  for (const auto& d : dims) names.push_back(d.first);
  g.fletcher32 = fletcher32;
  for (Var& v : g.vars) {
    v.dims = names;
    v.values.clear();
  }
  const int st = write_granule(dir / "in.nc", g);
  if (st != NC_NOERR) throw std::runtime_error(std::string("huge granule: ") + nc_strerror(st));
  return granule_to_csv("in.nc");
}

// refw466 stored as packed 16-bit integers of 1e-5 each, above 32767 for
// 0.40 and up (the test granule's values are made so).
void packed_unsigned(Granule& g, bool flag) {
  Var& v = *g.find("refw466");
  for (double& x : v.values) x = 0.40 + x / 10.0;  // 0.41 .. 0.422
  v.type = NC_SHORT;
  for (double& x : v.values) {
    const double stored = std::round(x / 1e-5);
    x = stored > 32767 ? stored - 65536 : stored;  // the same 16 bits, signed
  }
  v.atts.push_back(num("scale_factor", NC_DOUBLE, {1e-5}));
  if (flag) v.atts.push_back(txt("_Unsigned", "true"));
}
void unpacked_reference(Granule& g) {
  Var& v = *g.find("refw466");
  for (double& x : v.values) x = std::round((0.40 + x / 10.0) / 1e-5) * 1e-5;
}

std::string csv_input(const fs::path& dir, const std::string& text) {
  e2e::write_file(dir / "in.csv", text);
  return "BATCH --instrument MODIS --threads 3 -q in.csv";
}

const Case kCases[] = {
    // ---- wrong results with exit 0
    {"ClassicCutBy12Bytes",
     [](const fs::path& d) { return cut_classic(d, kClassicFormat, 12); },
     1,
     {"in.nc", "its values end at byte", "truncated"},
     {}},
    {"OffsetCutBy12Bytes",
     [](const fs::path& d) { return cut_classic(d, NC_64BIT_OFFSET, 12); },
     1,
     {"in.nc", "truncated"},
     {}},
    {"Cdf5CutBy12Bytes",
     [](const fs::path& d) { return cut_classic(d, NC_64BIT_DATA, 12); },
     1,
     {"in.nc", "truncated"},
     {}},
    {"ClassicCutBy1Byte",
     [](const fs::path& d) { return cut_classic(d, kClassicFormat, 1); },
     1,
     {"in.nc", "truncated"},
     {}},
    {"UnsignedShortPacked",
     [](const fs::path& d) { return edited(d, [](Granule& g) { packed_unsigned(g, true); }); },
     0,
     {},
     [](const fs::path& d) { return edited(d, unpacked_reference, "ref.nc"); }},
    {"UnsignedByteRangeAndFill",
     [](const fs::path& d) {
       return edited(d, [](Granule& g) {
         Var& m = *g.find("month");
         m.type = NC_BYTE;
         m.values[1] = -56;  // 200 unsigned: above valid_max
         m.values[2] = -1;   // 255 unsigned: the fill value
         m.atts = {num("_FillValue", NC_BYTE, {-1}), num("valid_max", NC_BYTE, {12}),
                   txt("_Unsigned", "true")};
       });
     },
     0,
     {},
     [](const fs::path& d) {
       return edited(
           d,
           [](Granule& g) {
             Var& m = *g.find("month");
             m.values[1] = 200;
             m.values[2] = 255;
             m.atts = {num("_FillValue", NC_INT, {255}), num("valid_max", NC_INT, {12})};
           },
           "ref.nc");
     }},
    {"ValidMinPackedValidMaxUnpacked",
     [](const fs::path& d) {
       return edited(d, [](Granule& g) {
         Var& v = *g.find("refw644");
         v.type = NC_SHORT;
         for (double& x : v.values) x = std::round(x / 1e-4);
         v.atts = {num("scale_factor", NC_FLOAT, {1e-4}), num("valid_min", NC_SHORT, {100}),
                   num("valid_max", NC_FLOAT, {1.0})};
       });
     },
     0,
     {},
     [](const fs::path& d) {
       return edited(
           d,
           [](Granule& g) {
             Var& v = *g.find("refw644");
             v.type = NC_SHORT;
             for (double& x : v.values) x = std::round(x / 1e-4);
             v.atts = {num("scale_factor", NC_FLOAT, {1e-4})};
           },
           "ref.nc");
     }},
    {"StrayQuoteNearTheEnd",
     [](const fs::path& d) {
       std::string t = kHeader + ",note\n";
       for (int i = 0; i < 5; ++i) t += kRow + (i == 2 ? ",\"oops\n" : ",x\n");
       return csv_input(d, t) + " | tail -n +2 | cut -d, -f3 | sort | uniq -c | tr -s ' '";
     },
     0,
     {},
     [](const fs::path&) { return std::string("printf ' 1 bad_row\\n 4 ok\\n'"); }},
    // ---- crashes and hangs
    {"PixelCountOverflows2To64",
     [](const fs::path& d) {
       return huge(d, {{"t", 1}, {"y", 1ULL << 32}, {"x", 1ULL << 32}}, false);
     },
     1,
     {"in.nc", "pixels, more than"},
     {}},
    {"PixelCountOf16Times2To60",
     [](const fs::path& d) {
       return huge(d, {{"t", 1}, {"y", 16}, {"x", (1ULL << 60) + 1}}, false);
     },
     1,
     {"in.nc", "more than"},
     {}},
    {"HugeDeclaredSizeWithFletcher32",
     [](const fs::path& d) {
       return huge(d, {{"y", 1ULL << 31}}, true);
     },
     1,
     {"in.nc", "declares 2147483648 values", "truncated or damaged"},
     {}},
    {"GranuleThroughAPipe",
     [](const fs::path& d) {
       edited(d, [](Granule&) {});
       return "cat in.nc | BATCH --instrument MODIS /dev/stdin";
     },
     1,
     {"/dev/stdin", "NetCDF file", "regular file"},
     {}},
    {"CsvThroughAPipe",
     [](const fs::path& d) {
       e2e::write_file(d / "in.csv", kHeader + "\n" + kRow + "\n");
       return std::string("cat in.csv | BATCH --instrument MODIS -q /dev/stdin | cut -d, -f2,5");
     },
     0,
     {},
     [](const fs::path&) { return std::string("printf 'status,AOD553\\nok,0.4738\\n'"); }},
    {"FifoAsADataFile",
     [](const fs::path& d) {
       fs::create_directory(d / "data");
       for (const auto& e : fs::directory_iterator(demo_with_granule())) {
         fs::create_symlink(e.path(), d / "data" / e.path().filename());
       }
       fs::remove(d / "data" / "lookup_land_w0645.v4");
       if (::mkfifo((d / "data" / "lookup_land_w0645.v4").c_str(), 0600) != 0) {
         throw std::runtime_error("mkfifo");
       }
       e2e::write_file(d / "in.csv", kHeader + "\n" + kRow + "\n");
       return std::string("BATCH --instrument MODIS --data data in.csv");
     },
     1,
     {"lookup_land_w0645.v4", "FIFO", "regular file"},
     {}},
    {"InputOfTheSinglePixelProgramIsDevZero",
     [](const fs::path& d) {
       for (const auto& e : fs::directory_iterator(demo_with_granule())) {
         if (e.path().filename() != "granule.nc") fs::copy_file(e.path(), d / e.path().filename());
       }
       fs::remove(d / "land_input.dat");
       fs::create_symlink("/dev/zero", d / "land_input.dat");
       return std::string("PIXEL > /dev/null");
     },
     1,
     {"land_input.dat", "character device"},
     {}},
    // ---- messages
    {"InputDimensionNamedBand",
     [](const fs::path& d) {
       return edited(d, [](Granule& g) {
         g.dims[1].first = "band";
         for (Var& v : g.vars) {
           for (std::string& n : v.dims) n = n == "x" ? "band" : n;
         }
       });
     },
     1,
     {"in.nc", "'band'", "rename"},
     {}},
    {"InputDimensionNamedLikeAnOutput",
     [](const fs::path& d) {
       return edited(d, [](Granule& g) {
         g.dims[0].first = "status";
         for (Var& v : g.vars) {
           for (std::string& n : v.dims) n = n == "y" ? "status" : n;
         }
       });
     },
     1,
     {"in.nc", "'status'"},
     {}},
    {"UnitsWithTerminalEscapesAndNewline",
     [](const fs::path& d) {
       return edited(d, [](Granule& g) {
         g.find("solar_zenith")->atts = {txt("units", "\x1b[2J\x1b[31mred\nsecond line")};
       });
     },
     1,
     {"'solar_zenith'", "\\x1b[2J", "\\nsecond line"},
     {}},
    {"HugeUnitsAttribute",
     [](const fs::path& d) {
       return edited(d, [](Granule& g) {
         g.find("view_zenith")->atts = {txt("units", std::string(4 << 20, 'z'))};
       });
     },
     1,
     {"'view_zenith'", "(4194304 bytes)"},
     {}},
    {"PassThroughColumnsNamedLikeOutputs",
     [](const fs::path& d) {
       return csv_input(d, kHeader + ",status,AOD553,reason\n" + kRow + ",a,b,c\n");
     },
     1,
     {"in.csv", "status, AOD553, reason", "rename"},
     {}},
    {"BinaryGarbage",
     [](const fs::path& d) {
       std::string bytes;
       for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 131 + 7) % 256);
       return csv_input(d, bytes);
     },
     1,
     {"in.csv", "binary"},
     {}},
    {"CarriageReturnLineEnds",
     [](const fs::path& d) { return csv_input(d, kHeader + "\r" + kRow + "\r"); },
     1,
     {"in.csv", "carriage returns only"},
     {}},
    {"Hdf5WithAUserBlock",
     [](const fs::path& d) {
       std::string bytes(512, ' ');
       bytes += std::string("\x89HDF\r\n\x1a\n", 8) + std::string(600, '\0');
       return csv_input(d, bytes);
     },
     1,
     {"in.csv", "HDF5", "user block"},
     {}},
};

class FaultCampaign : public ::testing::TestWithParam<Case> {
 protected:
  e2e::RunResult sh(const std::string& cmd) const {
    for (const auto& e : fs::directory_iterator(demo_with_granule())) {
      const fs::path to = box.file(e.path().filename().string());
      if (!fs::exists(to) && !fs::is_symlink(to)) fs::create_symlink(e.path(), to);
    }
    return box.run("/bin/sh", {"-c", with_programs(cmd)});
  }
  e2e::Sandbox box;
};

TEST_P(FaultCampaign, OneMessageOrTheRightValues) {
  const Case& c = GetParam();
  const std::string cmd = c.make(box.work());
  const e2e::RunResult r = sh(cmd);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
  if (!c.message.empty()) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const std::string& w : c.message) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
  }
  if (c.reference) {
    const e2e::RunResult ref = sh(c.reference(box.work()));
    ASSERT_EQ(ref.exit_status, 0) << ref.err;
    ASSERT_FALSE(ref.out.empty());
    EXPECT_EQ(r.out, ref.out);
  }
  // No debris: only what the case wrote.
  for (const auto& e : fs::directory_iterator(box.work())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultCampaign, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------- watched reading

// Bytes of the demo granule whose flip made the HDF5 library crash inside
// nc_open or a read (found by flipping every 7th byte of its first 20 KB).
constexpr std::size_t kCrashingFlips[] = {12908, 12936, 12985, 13006};

// Each flip gives one message and exit 1, or a run that ends normally: the
// library's crash is the child's, never the run's.
TEST(WatchedGranule, FlippedBytesNeverCrashTheRun) {
  e2e::Sandbox box;
  const std::string original = e2e::read_file(demo_with_granule() / "granule.nc");
  int crashes_seen = 0;
  for (const std::size_t at : kCrashingFlips) {
    SCOPED_TRACE(at);
    std::string bytes = original;
    ASSERT_LT(at, bytes.size());
    bytes[at] = static_cast<char>(~static_cast<unsigned char>(bytes[at]));
    e2e::write_file(box.file("in.nc"), bytes);
    const e2e::RunResult r =
        box.run(batch_program(), {"--instrument", "MODIS", "--data", demo_with_granule().string(),
                                  "-q", "-o", "out.nc", "in.nc"});
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.exit_status;
    if (r.exit_status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find("in.nc"), std::string::npos) << r.err;
      EXPECT_FALSE(box.exists("out.nc"));
    }
    if (r.err.find("crashed") != std::string::npos) ++crashes_seen;
  }
  // The demo granule of this build still has bytes that crash the library
  // (else the offsets above need finding again, and the test says so).
  EXPECT_GT(crashes_seen, 0) << "no flip reached a library crash: find new offsets";
}

// A read that never progresses (a FIFO no one writes: the library's open
// waits for ever) ends in one error after the limit, and so does a stop.
TEST(WatchedGranule, AHangIsCutByTheWatchdogAndAStopEndsTheCheck) {
  e2e::TempDir dir("land_aod_hang");
  const fs::path fifo = dir.path() / "hang.nc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    aod::granule::check_granule_in_child(fifo.string(), {}, std::chrono::milliseconds(500));
    ADD_FAILURE() << "a hang was not reported";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("stopped making progress"), std::string::npos) << e.what();
  }
  int asked = 0;
  EXPECT_FALSE(aod::granule::check_granule_in_child(
      fifo.string(), [&] { return ++asked > 3; }, std::chrono::minutes(10)));
}

// The batch program waiting for a FIFO's writer ends on SIGTERM, as it does
// in a read.
TEST(FifoInput, SigtermEndsAWaitForTheWriter) {
  e2e::TempDir dir("land_aod_fifo");
  const fs::path fifo = dir.path() / "in.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string prog = batch_program();
  const std::string data = demo_with_granule().string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(prog.c_str(), prog.c_str(), "--instrument", "MODIS", "--data", data.c_str(),
            fifo.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGTERM);
  // A hang guard far beyond the prompt end expected.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int ws = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &ws, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &ws, 0);
    FAIL() << "the run did not end on SIGTERM while opening a FIFO";
  }
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 128 + SIGTERM);
}

}  // namespace
