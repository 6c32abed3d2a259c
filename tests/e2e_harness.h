// Header-only helpers for tests that run the retrieval program as a whole:
// a private temporary directory per test, demo data generated once per test
// binary and copied into it, a land_input.dat written from values, and a run
// of a program in that directory with its stdout, stderr and exit status
// captured.
//
// The programs are found by program_from_env (program_paths.h).
//
// Typical use:
//
//   e2e::Sandbox box;                       // fresh directory, removed later
//   box.stage_demo_data("MODIS");           // tables, map, urban grid, pixel
//   e2e::LandInput in = e2e::LandInput::demo("MODIS");
//   in.month = "13";
//   box.write_land_input(in);
//   e2e::RunResult r = box.run_retrieval();
//   EXPECT_EQ(r.exit_status, 1);
//   EXPECT_EQ(box.read("land_retrieval.csv"), e2e::kCsvHeader + "\n");

#ifndef LAND_AOD_TESTS_E2E_HARNESS_H
#define LAND_AOD_TESTS_E2E_HARNESS_H

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "program_paths.h"
#include "temp_dir.h"

namespace e2e {

namespace fs = std::filesystem;

// The header line of the result CSV.
inline const std::string kCsvHeader = " AER_TYPE,AOD553,ETA,AODFine,Angstrom,FitErr";

// The reading line of an instrument, as the program must print it: the
// line's own leading blank, then the text item " Reading MODIS" (or
// VIIRS), which begins with a blank of its own; two blanks in all.
inline std::string reading_line(const std::string& flag) {
  const std::string item = " Reading " + flag;
  return " " + item + "\n";
}

// Name of the result file the program writes in its working directory.
inline constexpr const char* kCsvName = "land_retrieval.csv";

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the file anew.  An existing entry (a copy, or a symbolic link) is
// removed first, so a link never carries the write through to its target.
inline void write_file(const fs::path& p, const std::string& contents) {
  std::error_code ec;
  fs::remove(p, ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Splits text at '\n'; a final line without '\n' counts as a line, an empty
// tail after the last '\n' does not.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

struct RunResult {
  int exit_status = -1;  // exit code, or -1 when the program did not exit normally
  int term_signal = 0;   // signal that ended it, if any
  std::string out;       // everything written on stdout
  std::string err;       // everything written on stderr
};

// Runs `program` with `args` in `cwd`, stdin from /dev/null, stdout and
// stderr into the files `out_file` and `err_file`, and waits for it.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const fs::path& cwd, const fs::path& out_file,
                             const fs::path& err_file) {
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  const std::string cwd_s = cwd.string();
  const std::string out_s = out_file.string();
  const std::string err_s = err_file.string();

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
    if (::chdir(cwd_s.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }
  RunResult r;
  if (WIFEXITED(status)) {
    r.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  return r;
}

// A unique directory under the system temporary directory, removed with
// everything in it when the object goes.

// Runs the demo data generator into `dir` (created if needed); throws when
// it fails.  `extra` is appended to the arguments (e.g. {"--refl", ...}).
inline void generate_demo_data(const fs::path& dir, const std::string& instrument, int seed = 1,
                               const std::vector<std::string>& extra = {}) {
  fs::create_directories(dir);
  std::vector<std::string> args{"--instrument",       instrument, "--seed",
                                std::to_string(seed), "--out",    dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  const fs::path log = dir.parent_path();
  const RunResult r = run_program(program_from_env("MAKE_DEMO_DATA"), args, dir,
                                  log / "make_demo_data.out", log / "make_demo_data.err");
  if (r.exit_status != 0) {
    throw std::runtime_error("make_demo_data failed for " + instrument + ": " + r.err);
  }
}

// The demo data set of (instrument, seed), without the demo granule.  Under
// CTest it is the build's shared copy, made once per run by the demo_data
// fixture (tests/demo_data_fixture.cmake) and named by LAND_AOD_DEMO_DATA;
// a set missing there is an error, never a reason to skip.  A test binary
// run by hand makes its own, once, in a temporary directory that goes when
// the binary ends.  Treat the returned directory as read-only: copy from it
// (Sandbox::stage_demo_data).
inline const fs::path& shared_demo_data(const std::string& instrument, int seed = 1) {
  static std::map<std::pair<std::string, int>, fs::path> made;
  const auto key = std::make_pair(instrument, seed);
  auto it = made.find(key);
  if (it == made.end()) {
    fs::path dir;
    const char* shared = std::getenv("LAND_AOD_DEMO_DATA");
    if (shared != nullptr && *shared != '\0') {
      dir = fs::path(shared) / ("seed" + std::to_string(seed)) / instrument;
      if (!fs::exists(dir / "land_input.dat")) {
        throw std::runtime_error("no shared demo data in " + dir.string() +
                                 ": the demo_data fixture of CTest did not make it");
      }
    } else {
      static TempDir root("land_aod_demo");
      dir = root.path() / (instrument + "_" + std::to_string(seed)) / "data";
      generate_demo_data(dir, instrument, seed, {"--no-granule"});
    }
    it = made.emplace(key, dir).first;
  }
  return it->second;
}

// The demo data set of seed 1 with the demo granule (granule.nc), shared
// like shared_demo_data.
inline const fs::path& shared_demo_data_with_granule(const std::string& instrument) {
  static std::map<std::string, fs::path> made;
  auto it = made.find(instrument);
  if (it == made.end()) {
    fs::path dir;
    const char* shared = std::getenv("LAND_AOD_DEMO_DATA");
    if (shared != nullptr && *shared != '\0') {
      dir = fs::path(shared) / "seed1_granule" / instrument;
      if (!fs::exists(dir / "granule.nc")) {
        throw std::runtime_error("no shared demo granule in " + dir.string() +
                                 ": the demo_data fixture of CTest did not make it");
      }
    } else {
      static TempDir root("land_aod_demo_granule");
      dir = root.path() / instrument;
      generate_demo_data(dir, instrument);
    }
    it = made.emplace(instrument, dir).first;
  }
  return it->second;
}

// The values of land_input.dat, kept as text so that a test can write any
// token (e.g. "nan", "99999", "1e6", or something unreadable).
struct LandInput {
  std::string refw466, refw644, refw212;
  std::string solar_zenith, solar_azimuth, view_zenith, view_azimuth;
  std::string lon, lat, height_km;
  std::string month;
  std::string flag;

  // The demo pixel's geometry, position, height and month with the given
  // flag; reflectances of the demo file must be filled in by the caller or
  // taken with LandInput::parse.
  static LandInput demo_geometry(const std::string& flag) {
    LandInput in;
    in.refw466 = "0.10000";
    in.refw644 = "0.08000";
    in.refw212 = "0.12000";
    in.solar_zenith = "35.0";
    in.solar_azimuth = "150.0";
    in.view_zenith = "20.0";
    in.view_azimuth = "30.0";
    in.lon = "-60.30";
    in.lat = "-10.20";
    in.height_km = "0.20";
    in.month = "8";
    in.flag = flag;
    return in;
  }

  // Reads the layout written by the demo generator and by text(): a label
  // line before each value line.
  static LandInput parse(const std::string& text) {
    const std::vector<std::string> l = split_lines(text);
    if (l.size() < 10) throw std::runtime_error("land_input.dat: too few lines");
    LandInput in;
    std::istringstream r(l[1]);
    r >> in.refw466 >> in.refw644 >> in.refw212;
    std::istringstream g(l[3]);
    g >> in.solar_zenith >> in.solar_azimuth >> in.view_zenith >> in.view_azimuth;
    std::istringstream p(l[5]);
    p >> in.lon >> in.lat >> in.height_km;
    std::istringstream m(l[7]);
    m >> in.month;
    in.flag = l[9];
    return in;
  }

  // The file contents in the demo generator's layout.
  std::string text() const {
    std::string s;
    s += "refw466 refw644 refw212\n";
    s += refw466 + " " + refw644 + " " + refw212 + "\n";
    s += "solar_zenith solar_azimuth view_zenith view_azimuth\n";
    s += solar_zenith + " " + solar_azimuth + " " + view_zenith + " " + view_azimuth + "\n";
    s += "lon lat height_km\n";
    s += lon + " " + lat + " " + height_km + "\n";
    s += "month\n";
    s += month + "\n";
    s += "instrument flag\n";
    s += flag + "\n";
    return s;
  }
};

// A private directory for one test: `work()` is the program's working
// directory; captured output goes beside it, never into it.
class Sandbox {
 public:
  Sandbox() : dir_("land_aod_run") { fs::create_directory(work()); }

  fs::path work() const { return dir_.path() / "work"; }
  fs::path file(const std::string& name) const { return work() / name; }

  // Copies every file of the shared demo data set of `instrument` into the
  // working directory.
  void stage_demo_data(const std::string& instrument, int seed = 1) {
    const fs::path& src = shared_demo_data(instrument, seed);
    for (const auto& entry : fs::directory_iterator(src)) {
      fs::copy_file(entry.path(), work() / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
  }

  bool exists(const std::string& name) const { return fs::exists(file(name)); }
  void remove(const std::string& name) const { fs::remove(file(name)); }
  std::string read(const std::string& name) const { return read_file(file(name)); }
  void write(const std::string& name, const std::string& contents) const {
    write_file(file(name), contents);
  }

  LandInput land_input() const { return LandInput::parse(read("land_input.dat")); }
  void write_land_input(const LandInput& in) const { write("land_input.dat", in.text()); }

  // Runs the retrieval program in the working directory.
  RunResult run_retrieval(const std::vector<std::string>& args = {}) const {
    return run(program_from_env("RETRIEVE_LAND_AOD"), args);
  }

  // Runs any program in the working directory.
  RunResult run(const std::string& program, const std::vector<std::string>& args = {}) const {
    return run_program(program, args, work(), dir_.path() / "stdout.txt",
                       dir_.path() / "stderr.txt");
  }

  // The result CSV, or an empty string when it was not written.
  std::string csv() const { return exists(kCsvName) ? read(kCsvName) : std::string(); }

 private:
  TempDir dir_;
};

// The products of an instrument's L1B set: observations, geolocation and
// cloud mask, as their files' names begin.
struct Products {
  const char* instrument;
  const char* obs;
  const char* geo;
  const char* mask;
};
inline constexpr Products kViirsProducts{"VIIRS", "VNP02MOD", "VNP03MOD", "CLDMSK_L2_VIIRS_SNPP"};
inline constexpr Products kModisProducts{"MODIS", "MOD021KM", "MOD03", "MOD35_L2"};

// The name of the demo file of `product` ("VNP02MOD", "MOD03", ...) in
// `dir`: the file whose name starts with the product and a dot.
inline std::string product_file(const std::filesystem::path& dir, const std::string& product) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(product + ".", 0) == 0) return name;
  }
  throw std::runtime_error("no " + product + " file in " + dir.string());
}

}  // namespace e2e

#endif  // LAND_AOD_TESTS_E2E_HARNESS_H
