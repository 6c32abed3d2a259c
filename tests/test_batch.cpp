// Tests of the batch retrieval.
//
// The end-to-end tests run the real programs (paths in the environment
// variables RETRIEVE_LAND_AOD, RETRIEVE_LAND_AOD_BATCH and MAKE_DEMO_DATA)
// in temporary directories on generated demo data.  The chief one draws a
// few hundred random pixels, runs the single-pixel program once per pixel
// and the batch program once on all of them, and requires every row of the
// batch output to agree with the single-pixel outcome byte for byte.
// The in-process tests cover the header and row rules, the command line
// and the thread pool.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_harness.h"
#include "program_paths.h"
#include "temp_dir.h"
#include "test_size.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/command_line.h"
#include "batch/summary.h"
#include "core/core.h"
#include "driver/pixel_inversion.h"
#include "driver/text/float_format.h"
#include "driver/text/shown_text.h"
#include "driver/text/text_records.h"
#include "interp/interp_primitives.h"
#include "pipeline/csv_sink.h"
#include "pipeline/output_file.h"
#include "pipeline/pipeline.h"
#include "pipeline/progress.h"
#include "pipeline/rows.h"
#include "pipeline/stop.h"
#include "schema/output_variables.h"
#include "tools/splitmix64.h"

namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;
using namespace aod;
using namespace aod::batch;
using namespace aod::pipeline;

// ---------------------------------------------------------------------------
// Helpers.

std::string env_path(const char* name) { return e2e::program_from_env(name); }
// The variable is read again on each call. The equivalence test asserts that both paths are
// non-empty before it starts a process, so an unset variable shows up as its own message and not
// as a failed exec.
std::string single_program() { return env_path("RETRIEVE_LAND_AOD"); }
std::string batch_program() { return env_path("RETRIEVE_LAND_AOD_BATCH"); }

using TempDir = e2e::TempDir;

// Takes the bytes as they are, line ends included. A file that cannot be opened gives an empty
// string, not an error, because the iterator over a failed stream equals the end at once. Callers
// that must tell an absent file from an empty one ask fs::exists as well.
std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure therefore
// ends this helper and is recorded, while the calling test goes on. The file is truncated first,
// and an existing symbolic link is followed, so the target of a link would be overwritten.
void write_bytes(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
  ASSERT_TRUE(f.good()) << p;
}

// Keeps empty pieces: n separators give n + 1 pieces, so "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece. Tests count columns by this. Quotes mean nothing here, so a
// line whose quoted field holds the separator must not be split with it.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Drops just the one empty piece that follows the final line end: "a\nb\n" gives two lines, while
// "a\n\n" gives "a" and a real blank line. An empty text gives no lines at all. A carriage return
// stays part of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Removes spaces only, not tabs, and gives an empty string for a text of nothing but spaces. It
// takes the padding off fixed-width numbers before they are compared with the batch's unpadded
// fields.
std::string trim_left(std::string_view s) {
  const std::size_t b = s.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string{} : std::string(s.substr(b));
}

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the program did not exit
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` with `stdin_file` (or /dev/null) as standard input.
// Safe to call from several threads at once.
ProcessResult run_process(const std::vector<std::string>& argv, const fs::path& cwd,
                          const fs::path& stdin_file = {}) {
  // The process id separates test programs that run at the same time, and the atomic counter
  // separates calls within one of them, so no two runs capture into the same files.
  static std::atomic<int> counter{0};
  const fs::path base = fs::temp_directory_path() / ("batch_test_io_" + std::to_string(::getpid()) +
                                                     "_" + std::to_string(counter++));
  const std::string out_path = base.string() + ".out";
  const std::string err_path = base.string() + ".err";
  // With /dev/null a program that reads its standard input meets the end at once and does not wait
  // for a terminal. A relative path given here is opened after the chdir in the child, so it
  // counts from `cwd`.
  const std::string in_path = stdin_file.empty() ? "/dev/null" : stdin_file.string();
  const std::string dir = cwd.string();
  // The argument array is built before the fork, since the child of a threaded process must not
  // allocate: another thread may have held the allocator's lock. The pointers lead into the
  // strings of `argv`, which outlive the exec, and execv wants the null pointer at the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // In the child, exit status 126 means that the directory or one of the three files could not be
  // set up, and 127 that the exec itself failed. The tests expect 0, 1, 2 or 3 from the programs,
  // so neither can pass for a result.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int in = ::open(in_path.c_str(), O_RDONLY);
    // Output is captured in files and not in pipes: the parent only waits, and a child writing
    // more than a pipe holds would block for good if nobody read it.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ProcessResult r;
  int wstatus = 0;
  // A child ended by a signal fails WIFEXITED and leaves the status at -1, as does a failed fork,
  // so a crash never matches an expected exit status. There is no time limit: a program that hangs
  // holds up its test.
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    r.status = WEXITSTATUS(wstatus);
  }
  // Read only after waitpid, when the child has ended and both files are complete. If the child
  // stopped before it created them, read_bytes gives empty strings.
  r.out = read_bytes(out_path);
  r.err = read_bytes(err_path);
  // With the error_code overload a file that was never created is no error; the throwing form
  // would end the test with an exception when the child had failed early.
  std::error_code ec;
  fs::remove(out_path, ec);
  fs::remove(err_path, ec);
  return r;
}

// Demo data of one instrument (seed 5), shared by the tests (e2e_harness.h).
const fs::path& demo_dir(const std::string& instrument) {
  // Several callers may ask for the data at once; the lock lets one of them at a time into the
  // shared generator. It is released on return, so callers use the returned reference without it.
  static std::mutex m;
  const std::lock_guard<std::mutex> lock(m);
  return e2e::shared_demo_data(instrument, 5);
}

// Eleven names without an id column, so rows under this header get their row numbers as ids. The
// order is that of `Col` and PixelText; many_rows and the literal rows below depend on it and have
// to change with it.
const char* kHeader =
    "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
    "longitude,latitude,height_km,month";

ProcessResult run_batch_program(const std::vector<std::string>& args, const fs::path& cwd,
                                const fs::path& stdin_file = {}) {
  // The program's path is the first element because run_process passes args[0] to execv as the
  // file to run.
  std::vector<std::string> argv{batch_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, cwd, stdin_file);
}

// Files of a directory whose names start with `prefix`.
std::vector<std::string> files_starting(const fs::path& dir, const std::string& prefix) {
  // Directory order is not defined, so callers compare the list only with an empty one or with a
  // single name. Searching by prefix also catches a leftover temporary file whose name begins with
  // the output's name, which a check for the exact name would overlook.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) names.push_back(n);
  }
  return names;
}

// Columns of a run without --uncertainty and without pass-through columns. The equivalence test
// relies on these positions: 0 id, 1 status, 2 procedure, 3 to 8 the six fixed-format values, 9 to
// 20 aod, aodf and aodc by band, 26 err644, 27 the weight code, 28 the flags and 29 the reason.
constexpr std::size_t kOutputColumns = 30;

// ---------------------------------------------------------------------------
// Random pixels.

// Draws from the project's one random source.
class Rng : public SplitMix64 {
 public:
  using SplitMix64::SplitMix64;
  // The result refers into the array passed in. With a temporary array it lives until the end of
  // the full expression, which is enough for an assignment to a string but not for keeping a
  // reference; the one reference that is kept comes from the static table kPlaces.
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& a) {
    return a[static_cast<std::size_t>(below(static_cast<int>(N)))];
  }
};

// A value as text in one of several spellings that both programs read.
std::string number(Rng& rng, float v) {
  // Three of the seven draws give an exponent form, a signed form with three decimals and nine
  // significant digits; the other four give plain decimals with one to six places. Most forms
  // round, so the text and not `v` is the pixel's value: 0.04 written with one place becomes
  // "0.0".
  char buf[64];
  switch (rng.below(7)) {
    case 0:
      std::snprintf(buf, sizeof buf, "%.5e", static_cast<double>(v));
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "%+.3f", static_cast<double>(v));
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
      break;
    default:
      std::snprintf(buf, sizeof buf, "%.*f", 1 + rng.below(6), static_cast<double>(v));
  }
  return buf;
}

// The eleven input values of a pixel, in kInputFields order, as text.
using PixelText = std::array<std::string, aod::kNumInputFields>;
// Unscoped so that the names index a PixelText without a cast. The month is last, at 10, which
// lets a draw from 0 to 9 mean any field but the month.
enum Col : std::size_t { r466, r644, r212, sza, saz, vza, vaz, lon, lat, hgt, mon };

// Fills a complete ordinary pixel first and then lets the `kind` overwrite a field or two. Every
// draw moves the one generator on, so adding, dropping or reordering a draw changes all later
// pixels of a seed, and with them which outcomes the tests reach.
PixelText draw_pixel(Rng& rng) {
  // The starting ranges stay inside the limits probed further down: solar zenith below 84, view
  // zenith below 72 and the 2.1 um reflectance between 0.01 and 0.25. A pixel leaves them only
  // through a later branch or through the rounding in number().
  float s0 = rng.uniform(0.0f, 80.0f);
  float v0 = rng.uniform(0.0f, 66.0f);
  float rr212 = rng.uniform(0.01f, 0.25f);
  PixelText p;
  // Ties the two visible reflectances to the 2.1 um one, as a fraction plus an offset, so that the
  // three belong together. For 0.2 the 0.65 um value falls between 0.06 and 0.24 and the 0.47 um
  // value between 0.06 and 0.27.
  auto set_refl = [&](float r212v) {
    p[r212] = number(rng, r212v);
    p[r644] = number(rng, r212v * rng.uniform(0.3f, 0.8f) + rng.uniform(0.0f, 0.08f));
    p[r466] = number(rng, r212v * rng.uniform(0.2f, 0.6f) + rng.uniform(0.02f, 0.15f));
  };
  // The shares in percent: below 40 an ordinary pixel, 40 to 69 the brighter gate, 70 to 74 gate
  // edges, 75 to 79 geometry edges, 80 to 85 positions, 86 to 89 not-a-number, 90 and 91 the
  // guard, 92 and 93 months, 94 to 96 heights and from 97 on geometry outside the window.
  const int kind = rng.below(100);
  if (kind >= 40 && kind < 70) {
    // Procedure 2, and a little beyond the top of its gate.
    s0 = rng.uniform(30.0f, 80.0f);
    v0 = rng.uniform(20.0f, 66.0f);
    // For both angles at 60 degrees, g = 0.5 * (1.414 + 2) = 1.707 and 0.25 * g = 0.427. The
    // factor 0.001 to 1.05 then spreads the reflectance from just above 0.25 to about 0.436, five
    // percent of the span past the top. The lower bounds of 30 and 20 degrees keep g at 1.069 or
    // more, so the span never vanishes.
    const float g = 0.5f * (1.0f / sqrtf(cosf(kDegToRad * s0)) + 1.0f / cosf(kDegToRad * v0));
    rr212 = 0.25f + rng.uniform(0.001f, 1.05f) * (0.25f * g - 0.25f);
  }
  // The texts are made only now because the branch above may have redrawn both angles, and rr212
  // was computed from exactly these. The branches at the end replace single fields of the finished
  // pixel.
  p[sza] = number(rng, s0);
  p[vza] = number(rng, v0);
  p[saz] = number(rng, rng.uniform(-180.0f, 360.0f));
  p[vaz] = number(rng, rng.uniform(-180.0f, 360.0f));
  set_refl(rr212);
  // Positions: anywhere, or where the demo data vary (towns of the urban
  // grid; map regions whose aerosol type changes with the season).
  struct Place {
    // The spread is the half-width in degrees of a square around the point: 0.4 for the towns, 3
    // or 4 for the map regions.
    float lon, lat, spread;
  };
  // Static storage matters, since the code below keeps a reference to the element that pick
  // returns.
  static constexpr std::array<Place, 20> kPlaces{{
      {139.7f, 35.7f, 0.4f},  {77.2f, 28.6f, 0.4f},   {-74.0f, 40.7f, 0.4f},
      {2.35f, 48.85f, 0.4f},  {-46.6f, -23.5f, 0.4f}, {31.2f, 30.05f, 0.4f},
      {-118.2f, 34.1f, 0.4f}, {37.6f, 55.75f, 0.4f},  {10.0f, 14.0f, 3.0f},
      {10.0f, 7.0f, 3.0f},    {25.0f, -10.0f, 4.0f},  {-55.0f, -12.0f, 4.0f},
      {100.0f, 18.0f, 3.0f},  {-115.0f, 58.0f, 4.0f}, {115.0f, 57.0f, 4.0f},
      {93.0f, 41.0f, 4.0f},   {130.0f, -25.0f, 3.0f}, {-111.0f, 32.0f, 3.0f},
      {11.0f, 49.0f, 3.0f},   {81.0f, 26.0f, 3.0f},
  }};
  // Half of the pixels fall near a listed place and half anywhere. The free latitudes stop at
  // 89.99 degrees, which leaves the poles to the branch made for them, apart from what rounding in
  // number() does.
  if (rng.below(2) == 0) {
    const Place& at = rng.pick(kPlaces);
    p[lon] = number(rng, at.lon + rng.uniform(-at.spread, at.spread));
    p[lat] = number(rng, at.lat + rng.uniform(-at.spread, at.spread));
  } else {
    p[lon] = number(rng, rng.uniform(-180.0f, 180.0f));
    p[lat] = number(rng, rng.uniform(-89.99f, 89.99f));
  }
  // The usual heights run from half a kilometre below sea level to 5 km; the extreme ones come
  // from their own branch.
  p[hgt] = number(rng, rng.uniform(-0.5f, 5.0f));
  p[mon] = std::to_string(1 + rng.below(12));

  if (kind >= 70 && kind < 75) {  // the edges of the 2.1 um gate
    // Only the 2.1 um text changes; the other two reflectances stay those drawn from rr212. The
    // texts are chosen to survive the conversion to float: 0.2500001 lies about three float steps
    // above 0.25, so it does not collapse onto the edge.
    p[r212] = rng.pick(
        std::array<const char*, 6>{"0.01", "0.25", "0.0099999", "0.2500001", "0.009", "-0.05"});
  } else if (kind >= 75 && kind < 80) {  // the edges of the geometry window
    switch (rng.below(4)) {
      case 0:
        // Both sides of each limit occur, as does zero, the other end of the window. At 84 the
        // float step is about 0.000008, so 84.0001 stays a different number.
        p[sza] = rng.pick(std::array<const char*, 5>{"84", "84.0001", "0", "-0.0001", "85"});
        break;
      case 1:
        // 72.00001 is one float step above 72, the closest value beyond the edge that the input
        // can carry.
        p[vza] = rng.pick(std::array<const char*, 4>{"72", "72.00001", "0", "-1"});
        break;
      case 2:
        p[saz] = "100";
        p[vaz] = "280";
        break;  // folds to 0
      default:
        // The chain in the comment is |10 - 400 - 180| = 570, then 570 - 360 = 210, then 360 - 210
        // = 150. The same steps take 100 and 280 from 360 to 0, so the two cases cover an angle
        // that folds twice and one that lands exactly on the end of the range.
        p[saz] = "10";
        p[vaz] = "400";
        break;  // 570 -> 210 -> 150
    }
  } else if (kind >= 80 && kind < 86) {  // poles, the date line, outside the map
    if (rng.below(2) == 0) {
      // The list mixes latitudes on the globe, the poles among them, with 90.5 and -91, which do
      // not exist. A pixel of this kind may therefore be inverted or refused, and the single-pixel
      // program decides which is right. The longitudes below are mixed in the same way around 180.
      p[lat] = rng.pick(
          std::array<const char*, 7>{"90", "-90", "89.5", "-89.5", "89.999", "90.5", "-91"});
    } else {
      p[lon] = rng.pick(std::array<const char*, 8>{"180", "-180", "179.5", "179.99", "-179.5",
                                                   "-180.5", "181", "178.9"});
    }
  } else if (kind >= 86 && kind < 90) {  // not a number somewhere
    // The draw stops at column 9 to leave out the month: a month of "NaN" makes the row bad,
    // whereas in the other columns these texts are readable values and must travel through the
    // retrieval.
    const std::size_t c = static_cast<std::size_t>(rng.below(10));
    p[c] = rng.pick(std::array<const char*, 4>{"NaN", "nan", "-NaN", "Inf"});
  } else if (kind >= 90 && kind < 92) {  // the reflectance guard
    // Goes into the 0.47 or the 0.65 um field, never into the 2.1 um one. 99998.9 lies just under
    // 99999 and is still a distinct float, as the step there is about 0.008.
    p[rng.below(2) == 0 ? r466 : r644] =
        rng.pick(std::array<const char*, 3>{"99999", "1e5", "99998.9"});
  } else if (kind >= 92 && kind < 94) {  // months the program refuses
    // This is the one source of bad rows in the draw, which is why the equivalence test may demand
    // the word "month" in both programs' messages for every bad row.
    p[mon] = rng.pick(std::array<const char*, 3>{"0", "13", "-1"});
  } else if (kind >= 94 && kind < 97) {  // heights far outside the usual range
    p[hgt] = rng.pick(std::array<const char*, 4>{"30", "-20", "12.5", "-3"});
  } else if (kind >= 97) {  // geometry outside the window
    // Starting at 84.5 keeps the pixel beyond the 84 degree edge after rounding, since number()
    // writes at least one decimal for such a value.
    p[sza] = number(rng, rng.uniform(84.5f, 100.0f));
  }
  return p;
}

// What the single-pixel program made of one pixel, in the batch's terms.
struct Expected {
  // One of the batch's status codes. It stays empty when the standard error matches no known
  // reason, and the test asserts that this did not happen before it compares anything.
  std::string status;
  std::string iproce;
  // Filled only for an inverted pixel; the test asserts six entries before it indexes them.
  std::vector<std::string> six;        // the row's fields without leading blanks
  std::vector<std::string> aod_lines;  // procedure 1: the AOD, AODF and AODC values
  std::string message;
};

// Finds the status from the wording on standard error, using the library's own describe() so that
// the two cannot drift apart. Only the five outcomes that come with a message are looked for; an
// empty result means that none matched. The silent outcomes are told apart in run_single.
std::string code_of_message(const std::string& err) {
  for (const Outcome s :
       {Outcome::outside_map, Outcome::bad_map_digit, Outcome::angle_outside_table,
        Outcome::height_outside_range, Outcome::nonpositive_table_value}) {
    if (err.find("pixel not inverted: " + std::string(describe(s))) != std::string::npos) {
      return std::string(outcome_code(s));
    }
  }
  return "";
}

Expected run_single(const fs::path& data, const fs::path& dir, const std::string& instrument,
                    const PixelText& p) {
  fs::create_directories(dir);
  for (const auto& e : fs::directory_iterator(data)) {
    // The shared land_input.dat must not be linked. write_bytes below would follow the link and
    // truncate the demo data that the other threads and tests use.
    if (e.path().filename() != "land_input.dat") {
      fs::create_symlink(e.path(), dir / e.path().filename());
    }
  }
  // Heading lines alternate with value lines. The values go in as the very texts that the batch
  // CSV carries, so both programs parse the same spellings and any difference in the results lies
  // in the programs and not in the input.
  std::ostringstream in;
  in << "refw466 refw644 refw212\n"
     << p[r466] << ' ' << p[r644] << ' ' << p[r212] << "\n"
     << "solar_zenith solar_azimuth view_zenith view_azimuth\n"
     << p[sza] << ' ' << p[saz] << ' ' << p[vza] << ' ' << p[vaz] << "\n"
     << "lon lat height_km\n"
     << p[lon] << ' ' << p[lat] << ' ' << p[hgt] << "\n"
     << "month\n"
     << p[mon] << "\n"
     << "instrument flag\n"
     << instrument << "\n";
  write_bytes(dir / "land_input.dat", in.str());
  const ProcessResult r = run_process({single_program()}, dir);

  Expected e;
  // Kept before the status is looked at, so that a refused pixel also has its message for the
  // later check.
  e.message = r.err;
  // Any failure counts as a bad row here, even a crash with status -1. The test narrows it down
  // afterwards by asking for the word "month" in the message.
  if (r.status != 0) {
    e.status = "bad_row";
    return e;
  }
  bool path_line = false;
  // Only the first word of a line decides. Values of the AOD, AODF and AODC lines are collected in
  // the order in which they are printed, and the test later matches them to columns 9 to 20 in
  // that order.
  for (const std::string& line : lines_of(r.out)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "IPROCE") {
      ls >> e.iproce;
      path_line = true;
    } else if (word == "AOD" || word == "AODF" || word == "AODC") {
      for (std::string v; ls >> v;) e.aod_lines.push_back(v);
    }
  }
  // A run that wrote no CSV gives an empty list here, as read_bytes returns an empty text for a
  // missing file. A header and one row make the two lines that mean an inverted pixel.
  const std::vector<std::string> csv = lines_of(read_bytes(dir / "land_retrieval.csv"));
  // The order of these tests matters. No IPROCE line means that the program stopped at the
  // geometry; a row means success; procedure 0 has to be asked before the empty standard error, or
  // a quiet run outside the gate would be taken for the reflectance guard; what remains must have
  // said its reason.
  if (!path_line) {
    e.status = "outside_window";
  } else if (csv.size() == 2) {
    e.status = "ok";
    // The row ends in a comma, so six values give seven pieces with an empty last one, which is
    // checked and dropped. The leading blanks of the fixed format go too, because the batch writes
    // the values without them.
    std::vector<std::string> f = split(csv[1], ',');
    EXPECT_EQ(f.size(), 7U) << csv[1];
    EXPECT_EQ(f.back(), "");
    f.pop_back();
    for (const std::string& s : f) e.six.push_back(trim_left(s));
  } else if (e.iproce == "0") {
    e.status = "outside_gate";
  } else if (r.err.empty()) {
    e.status = "reflectance_guard";
  } else {
    e.status = code_of_message(r.err);
  }
  return e;
}

// Compares the floats that the texts stand for, bit by bit, so "0.1" equals "0.100000001" while 0
// and -0 differ. Not-a-number would never compare equal by value, and its bits may vary, so two of
// them are accepted as the same.
bool same_float(const std::string& a, const std::string& b) {
  const float x = std::strtof(a.c_str(), nullptr);
  const float y = std::strtof(b.c_str(), nullptr);
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

// ---------------------------------------------------------------------------
// Equivalence with the single-pixel program.

class SinglePixelEquivalence : public testing::TestWithParam<const char*> {};

// The batch runs come first because the choice of pixels for the slower single runs depends on the
// batch's statuses. The single runs then go in parallel, and the comparison is made afterwards in
// one thread, so its traces and tallies need no locking.
TEST_P(SinglePixelEquivalence, EveryRowMatchesTheSinglePixelProgram) {
  const std::string instrument = GetParam();
  ASSERT_FALSE(single_program().empty()) << "RETRIEVE_LAND_AOD is not set";
  ASSERT_FALSE(batch_program().empty()) << "RETRIEVE_LAND_AOD_BATCH is not set";
  const fs::path& data = demo_dir(instrument);
  TempDir work;

  constexpr int kPixels = 300;
  // Fixed seeds make a failure repeatable, and each instrument gets its own set of pixels. The
  // check at the end that every branch was reached holds for these seeds; a new seed may need more
  // pixels.
  Rng rng(instrument == "MODIS" ? 20240601U : 20240602U);
  std::vector<PixelText> pixels;
  for (int i = 0; i < kPixels; ++i) pixels.push_back(draw_pixel(rng));

  // The batch input: the columns in a shuffled order with the id among
  // them, and blanks around some values.
  std::vector<std::size_t> order(aod::kNumInputFields + 1);
  // Entries 0 to 10 are the input fields, and the extra entry 11, equal to kNumInputFields, stands
  // for the id column.
  std::iota(order.begin(), order.end(), 0);
  // A Fisher-Yates shuffle: position i swaps with one drawn from 0 to i, so each order is equally
  // likely as far as the generator is uniform. As it draws from `rng`, the order repeats with the
  // seed.
  for (std::size_t i = order.size() - 1; i > 0; --i) {
    std::swap(order[i], order[static_cast<std::size_t>(rng.below(static_cast<int>(i) + 1))]);
  }
  std::string csv;
  for (std::size_t k = 0; k < order.size(); ++k) {
    csv += k == 0 ? "" : ",";
    csv += order[k] == aod::kNumInputFields ? std::string("id")
                                            : std::string(aod::kInputFields[order[k]].name);
  }
  csv += "\n";
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    for (std::size_t k = 0; k < order.size(); ++k) {
      csv += k == 0 ? "" : ",";
      if (order[k] == aod::kNumInputFields) {
        csv += "pixel-" + std::to_string(i);
      } else {
        // About one value in ten gets a blank before it and a tab after it, which the batch has to
        // strip. The id is never padded, because the batch copies that column as it stands and the
        // comparison expects the bare id.
        const bool pad = rng.below(10) == 0;
        csv += (pad ? " " : "") + pixels[i][order[k]] + (pad ? "\t" : "");
      }
    }
    csv += "\n";
  }
  write_bytes(work.path() / "pixels.csv", csv);

  std::string first_output;
  // Each run writes the same out.csv, so the second and third also replace an existing output.
  // Equal bytes for 1, 3 and 8 threads show that neither the row order nor any value hangs on the
  // scheduling.
  for (const char* threads : {"1", "3", "8"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    const ProcessResult r = run_batch_program({"--instrument", instrument, "--data", data.string(),
                                               "--threads", threads, "-o", "out.csv", "pixels.csv"},
                                              work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string output = read_bytes(work.path() / "out.csv");
    // An empty text doubles as the mark for the first run. Should the program write nothing, the
    // line count below fails.
    if (first_output.empty()) {
      first_output = output;
    } else {
      ASSERT_EQ(output, first_output) << "the output depends on the number of threads";
    }
  }

  const std::vector<std::string> lines = lines_of(first_output);
  ASSERT_EQ(lines.size(), pixels.size() + 1);
  EXPECT_EQ(lines[0], output_header());

  // The single-pixel program, once per pixel, several at a time.  A
  // reduced-size build (test_size.h) runs it on every pixel that the
  // procedures do not invert and on every third of the others.
  std::vector<std::size_t> checked;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // The status is the second field, and the ids hold no comma, so a plain split finds it.
    const std::string status = split(lines[i + 1], ',').at(1);
    // A full build checks every pixel. A reduced one keeps all that were not inverted and, of the
    // inverted ones, those whose index is a multiple of three: 0, 3, 6 and so on.
    if (!e2e::kReducedSize || status != "ok" || i % 3 == 0) checked.push_back(i);
  }
  // Sized before the threads start and never resized, so each thread writes an element of its own
  // and no lock is needed. The reads begin after the joins below.
  std::vector<Expected> expected(pixels.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      // fetch_add hands out each position of `checked` once. A thread that gets a number past the
      // end stops, so eight threads share the list however long the single runs take.
      for (std::size_t k = next.fetch_add(1); k < checked.size(); k = next.fetch_add(1)) {
        const std::size_t i = checked[k];
        expected[i] =
            run_single(data, work.path() / ("px" + std::to_string(i)), instrument, pixels[i]);
      }
    });
  }
  for (std::thread& t : pool) t.join();

  std::map<std::string, int> seen;
  for (const std::size_t i : checked) {
    const Expected& e = expected[i];
    const std::vector<std::string> f = split(lines[i + 1], ',');
    std::string input_text;
    for (const std::string& v : pixels[i]) input_text += v + " ";
    SCOPED_TRACE("pixel " + std::to_string(i) + ": " + input_text + "\n  batch: " + lines[i + 1] +
                 "\n  single-pixel stderr: " + e.message);
    // The plain split is right only while no field is quoted; the ids and the reasons that occur
    // here hold no commas. The assertion guards the fixed positions used below.
    ASSERT_EQ(f.size(), kOutputColumns);
    EXPECT_EQ(f[0], "pixel-" + std::to_string(i));
    ASSERT_FALSE(e.status.empty()) << "unrecognised single-pixel outcome";
    EXPECT_EQ(f[1], e.status);
    // Inverted pixels are tallied by procedure, as "ok1" and "ok2", so that the final check can
    // ask for both.
    ++seen[f[1] + (f[1] == "ok" ? f[2] : "")];
    // The single-pixel program gives no values for a refused pixel, so there is nothing more to
    // compare. Both programs must blame the month, the only thing in the draw that makes a row
    // bad.
    if (e.status == "bad_row") {
      EXPECT_NE(f[29].find("month"), std::string::npos);
      EXPECT_NE(e.message.find("month"), std::string::npos);
      continue;
    }
    // This holds for the statuses without a procedure too: outside the window the single run
    // prints no IPROCE, and the batch field must then be empty as well.
    EXPECT_EQ(f[2], e.iproce);
    if (e.status != "ok") {
      // Values empty; the quality flags of the input (a height above 9 km).
      for (std::size_t c = 3; c < 28; ++c) EXPECT_EQ(f[c], "") << "column " << c;
      EXPECT_TRUE(f[28] == "0" || f[28] == "16") << f[28];
      EXPECT_EQ(f[29], "");
      continue;
    }
    // The six values of the single-pixel row, byte for byte.
    ASSERT_EQ(e.six.size(), 6U);
    for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(f[3 + c], e.six[c]) << "field " << c;
    // Procedure 1 prints aod, aodf and aodc with nine digits: the batch's
    // extended values must be the same floats.
    if (e.iproce == "1") {
      // Three lines of four bands each. They fill columns 9 to 12 with aod, 13 to 16 with aodf and
      // 17 to 20 with aodc.
      ASSERT_EQ(e.aod_lines.size(), 12U);
      for (std::size_t c = 0; c < 12; ++c) {
        EXPECT_TRUE(same_float(f[9 + c], e.aod_lines[c]))
            << "column " << 9 + c << ": " << f[9 + c] << " vs " << e.aod_lines[c];
      }
    }
    // The extended values written again in the row's own format give the
    // row's fields: aod(2), aodf(2) and err644.
    auto fixed = [](const std::string& v) {
      // Reads the nine-digit text back to a float and writes it with seven characters and four
      // decimals, so 1.5 gives "1.5000" once the padding is gone. Column 10 is aod of band 2 and
      // column 14 aodf of band 2, hence the pairs with fields 4 and 6.
      return trim_left(text::fixed_real(std::strtof(v.c_str(), nullptr), 7, 4));
    };
    EXPECT_EQ(fixed(f[10]), f[4]);
    EXPECT_EQ(fixed(f[14]), f[6]);
    EXPECT_EQ(fixed(f[26]), f[8]);
    EXPECT_TRUE(f[27] == "0" || f[27] == "-1") << f[27];
    // The clamped weight is one of the quality flags (bit 2), a fitting
    // error above 0.1 another (bit 7); no bit outside the table is set.
    const unsigned long flags = std::stoul(f[28]);
    // The mask allows the values 1, 2, 4, 8, 16 and 128, together 159. Bit 64 belongs to the
    // uncertainty, which this run does not ask for, so it counts as an error here.
    EXPECT_EQ(flags & ~(31UL | 128UL), 0UL) << f[28];
    EXPECT_EQ((flags & 4UL) != 0, f[27] == "-1") << f[28];
    // Written as a negated <= and not as >, so that a fitting error that is not a number must set
    // the flag as well.
    EXPECT_EQ((flags & 128UL) != 0, !(std::strtof(f[26].c_str(), nullptr) <= 0.1f)) << f[28];
    EXPECT_EQ(f[29], "");
  }
  std::string tally;
  for (const auto& [k, n] : seen) tally += k + "=" + std::to_string(n) + " ";
  RecordProperty("outcomes", tally);
  std::cout << "[          ] " << instrument << " outcomes: " << tally << "(" << checked.size()
            << " of " << pixels.size() << " pixels run singly)\n";
  // The draw must reach every branch that the data can give.
  for (const char* k : {"ok1", "ok2", "outside_window", "outside_gate", "reflectance_guard",
                        "outside_map", "bad_row"}) {
    // A status that never came up is inserted here with a count of zero, so the check fails with
    // its name. In a reduced build the counts cover only the pixels that were run singly.
    EXPECT_GT(seen[k], 0) << k << " never occurred: " << tally;
  }
}

INSTANTIATE_TEST_SUITE_P(Instruments, SinglePixelEquivalence, testing::Values("MODIS", "VIIRS"));

// ---------------------------------------------------------------------------
// The input file, end to end.

const char* kGoodRow = "0.11475,0.08620,0.12000,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,8";
// Goes through procedure 2. Its 2.1 um reflectance of 0.30 is above 0.25, and by the formula in
// draw_pixel the top at 50 and 40 degrees is 0.25 * 0.5 * (1.247 + 1.305) = 0.319.
const char* kGoodRow2 = "0.2,0.22,0.30,50,40,40,130,10.3,15.2,0.4,7";

// Output lines of the batch program on `input` (VIIRS demo data).
std::vector<std::string> batch_lines(const std::string& input, const std::string& args_extra = {},
                                     ProcessResult* result = nullptr) {
  TempDir work;
  write_bytes(work.path() / "in.csv", input);
  std::vector<std::string> args{"--instrument", "VIIRS",   "--data", demo_dir("VIIRS").string(),
                                "-o",           "out.csv", "in.csv"};
  // Passed as one argument and placed after the input name, so it can be one option without a
  // separate value, and the program must accept options behind the file.
  if (!args_extra.empty()) args.push_back(args_extra);
  const ProcessResult r = run_batch_program(args, work.path());
  // Copied before the status is checked, so a caller gets the standard error of a failed run too.
  // The check is an EXPECT because the function returns a value; a failed run gives whatever lines
  // exist, and callers assert the size before they index.
  if (result != nullptr) *result = r;
  EXPECT_EQ(r.status, 0) << r.err;
  return lines_of(read_bytes(work.path() / "out.csv"));
}

TEST(BatchInput, BadRowsInTheMiddleDoNotDisturbTheirNeighbours) {
  const std::string header = std::string("id,") + kHeader + "\n";
  // The good row on its own is the yardstick: later every copy of it between the bad rows must
  // give exactly this line, so nothing of a bad row may carry over to the next one.
  const std::vector<std::string> good = batch_lines(header + "g1," + kGoodRow + "\n");
  ASSERT_EQ(good.size(), 2U);

  struct Case {
    std::string row;
    std::string reason;
  };
  // Each row differs from the good one in a single respect, so the reason can come from nothing
  // else. The header has twelve names with the id, which is why b3 with eleven fields is short and
  // b4 with thirteen too long.
  const std::vector<Case> bad{
      {"b1,0.11475,0.08620,0.12000,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,13",
       "month 13 outside 1 to 12"},
      {"b2,x0.1,0.08620,0.12000,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,8",
       "refw466 is not a number: 'x0.1'"},
      {"b3,0.11475,0.08620,0.12000,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20",
       "missing fields: 11 where the header has 12"},
      {"b4,0.11475,0.08620,0.12000,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,8,9",
       "too many fields: 13 where the header has 12"},
      {"b5,0.11475,0.08620,,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,8", "refw212 is empty"},
      {"b6,0.11475,0.08620,0.12000,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,8.5",
       "month is not an integer: '8.5'"},
      {"b7,0.11475,0.08620,0.12000,35.0,150.0,20 0,30.0,-60.30,-10.20,0.20,8",
       "view_zenith is not a number: '20 0'"},
      {"b8,0.11475,0.70Q-1,0.12000,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,8",
       "refw644 is not a number: '0.70Q-1'"},  // only E and D make an exponent
      {"", "the line is empty"},
  };
  std::string input = header + "g1," + kGoodRow + "\n";
  for (const Case& c : bad) input += c.row + "\n" + "g1," + kGoodRow + "\n";
  input += "\n\n  \n";  // blank lines at the end are not rows
  const std::vector<std::string> out = batch_lines(input);
  ASSERT_EQ(out.size(), 2 + 2 * bad.size());
  EXPECT_EQ(out[0], output_header());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].row);
    const std::vector<std::string> f = split(out[2 + 2 * i], ',');
    ASSERT_EQ(f.size(), kOutputColumns);
    // The id survives in a bad row. For the empty line find returns npos, substr then gives the
    // whole empty text, and the expected id is empty as well.
    EXPECT_EQ(f[0], bad[i].row.substr(0, bad[i].row.find(',')));
    EXPECT_EQ(f[1], "bad_row");
    EXPECT_EQ(f[2], "");
    EXPECT_EQ(f[29], bad[i].reason);
    EXPECT_EQ(out[3 + 2 * i], good[1]);
  }
  EXPECT_EQ(out[1], good[1]);
}

TEST(BatchInput, ColumnOrderLineEndsAndRowNumbers) {
  // Reversed columns, CRLF line ends, no id: the same values, and the row
  // numbers as ids (a blank line in the middle is a row).
  const std::vector<std::string> names = split(kHeader, ',');
  // Joins the fields in reverse. The comma is left out only while the result is empty, so this
  // works because the last field, now the first, is never empty in the texts passed in.
  auto reversed = [](const std::string& row) {
    std::vector<std::string> f = split(row, ',');
    std::reverse(f.begin(), f.end());
    std::string s;
    for (const std::string& v : f) s += (s.empty() ? "" : ",") + v;
    return s;
  };
  const std::string plain =
      std::string(kHeader) + "\n" + kGoodRow + "\n" + kGoodRow2 + "\n\n" + kGoodRow + "\n";
  // Has one more blank line at its end than the plain text; equal outputs show that it is dropped.
  const std::string crlf_reversed = reversed(kHeader) + "\r\n" + reversed(kGoodRow) + "\r\n" +
                                    reversed(kGoodRow2) + "\r\n\r\n" + reversed(kGoodRow) +
                                    "\r\n\r\n";
  const std::vector<std::string> a = batch_lines(plain);
  const std::vector<std::string> b = batch_lines(crlf_reversed);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 5U);
  // The blank line takes number 3, so the last row is 4. Were it skipped, the ids would no longer
  // lead back to the lines of the input.
  for (std::size_t i = 1; i < a.size(); ++i) {
    EXPECT_EQ(split(a[i], ',')[0], std::to_string(i));
  }
  EXPECT_EQ(split(a[1], ',')[1], "ok");
  EXPECT_EQ(split(a[2], ',')[2], "2");
  EXPECT_EQ(split(a[3], ',')[1], "bad_row");
  // The ids 4 and 1 are one digit each, so cutting one character leaves the rest of two rows made
  // from the same input.
  EXPECT_EQ(a[4].substr(1), a[1].substr(1));
  // The id column is copied as it is.
  const std::vector<std::string> c =
      batch_lines(std::string(kHeader) + ",id\n" + kGoodRow + ", my id 7 \n");
  ASSERT_EQ(c.size(), 2U);
  EXPECT_EQ(split(c[1], ',')[0], " my id 7 ");
}

TEST(BatchInput, HeaderOnlyGivesHeaderOnlyOutput) {
  // An input without rows is a success: batch_lines also checks for exit status 0. The header may
  // lack its line end, and blank lines after it are no rows.
  EXPECT_EQ(batch_lines(std::string(kHeader) + "\n"), std::vector<std::string>{output_header()});
  EXPECT_EQ(batch_lines(std::string(kHeader)), std::vector<std::string>{output_header()});
  EXPECT_EQ(batch_lines(std::string(kHeader) + "\r\n\r\n\n"),
            std::vector<std::string>{output_header()});
}

TEST(BatchInput, StandardInputAndOutput) {
  TempDir work;
  const std::string input = std::string("id,") + kHeader + "\nq," + kGoodRow + "\n";
  write_bytes(work.path() / "in.csv", input);
  // The same input run from file to file is the reference for both runs below.
  const std::vector<std::string> to_file = batch_lines(input);
  const ProcessResult r =
      run_batch_program({"--instrument", "VIIRS", "--data", demo_dir("VIIRS").string(), "-"},
                        work.path(), work.path() / "in.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), to_file);
  // The summary goes to standard error, never into the output.
  EXPECT_NE(r.err.find("1 row: 1 inverted, 0 not inverted, 0 bad rows"), std::string::npos)
      << r.err;
  // Without -o the rows go to standard output, and -q leaves standard error empty, so the output
  // can be piped on without any other text.
  const ProcessResult quiet = run_batch_program(
      {"--instrument", "VIIRS", "--data", demo_dir("VIIRS").string(), "-q", "in.csv"}, work.path());
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(lines_of(quiet.out), to_file);
}

// The uncertainty columns: read and written only with --uncertainty.
// Without it an uncertainty column is a pass-through column and the
// output is the output of before; with it that column is read (empty: not
// given; not a number: a bad row) and five columns follow the others.
TEST(BatchInput, UncertaintyColumnsOnlyWhenAsked) {
  // Three equal rows that differ only in the uncertainty field: empty in a, 0.004 in b and not a
  // number in c.
  const std::string input = std::string("id,") + kHeader +
                            ",refw644_uncertainty\n"
                            "a," +
                            kGoodRow +
                            ",\n"
                            "b," +
                            kGoodRow +
                            ",0.004\n"
                            "c," +
                            kGoodRow + ",x\n";
  const std::vector<std::string> plain = batch_lines(input);
  ASSERT_EQ(plain.size(), 4U);
  // A column the program does not know goes between the id and the status, so the standard header
  // follows without its first three characters, "id,".
  EXPECT_EQ(plain[0], "id,refw644_uncertainty," + output_header().substr(3));
  EXPECT_EQ(plain[3].substr(0, 5), "c,x,o");  // passed through, retrieved

  ProcessResult r;
  const std::vector<std::string> asked = batch_lines(input, "--uncertainty", &r);
  ASSERT_EQ(asked.size(), 4U);
  // Seven names. Counted from the end they are n - 7 the uncertainty, n - 6 to n - 4 the
  // sensitivities to refw466, refw644 and refw212, n - 3 that to the height, n - 2 the source mask
  // and n - 1 the quality.
  const std::string extra =
      ",aod553_uncertainty,daod553_drefw466,daod553_drefw644,daod553_drefw212,daod553_dheight,"
      "refw_uncertainty_source,aod553_quality";
  EXPECT_EQ(asked[0], output_header() + extra);
  const auto fields = [](const std::string& line) { return split(line, ','); };
  const std::vector<std::string> a = fields(asked[1]);
  const std::vector<std::string> b = fields(asked[2]);
  const std::vector<std::string> c = fields(asked[3]);
  const std::size_t n = split(output_header() + extra, ',').size();
  ASSERT_EQ(a.size(), n);
  ASSERT_EQ(b.size(), n);
  // Row a took 2 % of its 0.65 um reflectance, row b its own 0.004, the
  // step of that input: the other sensitivities are the same, and the
  // source says which sigma was b's own (mask 2: refw644).
  EXPECT_EQ(a[1], "ok");
  // Leaves out n - 5, the sensitivity to refw644: the two rows step that input by different
  // amounts, so its value may differ, while the other three must be equal as text.
  for (const std::size_t k : {n - 6, n - 4, n - 3}) EXPECT_EQ(a[k], b[k]) << k;
  EXPECT_FALSE(a[n - 7].empty());
  EXPECT_EQ(a[n - 2], "0");
  EXPECT_EQ(b[n - 2], "2");
  EXPECT_EQ(c[1], "bad_row");
  // A bad row has no quality (an empty field, as its other codes); an
  // inverted row has one.
  ASSERT_EQ(c.size(), n);
  EXPECT_EQ(c[n - 1], "");
  EXPECT_TRUE(a[n - 1] == "1" || a[n - 1] == "2" || a[n - 1] == "3") << a[n - 1];
  EXPECT_NE(asked[3].find("refw644_uncertainty is not a number"), std::string::npos);
  // Every other column is the run's without the uncertainty (the flags
  // aside, which may gain bit 64).
  const std::vector<std::string> p = fields(plain[1]);
  // The plain row carries the passed-through column at index 1, which shifts everything after it
  // by one; hence a[k - 1]. The loop ends two short of the row, before the flags and the reason.
  for (std::size_t k = 2; k + 2 < p.size(); ++k) EXPECT_EQ(p[k], a[k - 1]) << k;
}

TEST(BatchInput, SummaryCountsEveryOutcome) {
  ProcessResult r;
  // The last five rows are kGoodRow2 with one value changed each: solar zenith 90, 2.1 um
  // reflectance 0.005, refw466 not a number, latitude 95 and month 0. Each should give a different
  // outcome.
  const std::string input = std::string(kHeader) + "\n" + kGoodRow + "\n" + kGoodRow2 + "\n" +
                            "0.2,0.22,0.30,90,40,40,130,10.3,15.2,0.4,7\n"   // window
                            "0.2,0.22,0.005,50,40,40,130,10.3,15.2,0.4,7\n"  // gate
                            "nan,0.22,0.30,50,40,40,130,10.3,15.2,0.4,7\n"   // guard
                            "0.2,0.22,0.30,50,40,40,130,10.3,95,0.4,7\n"     // map
                            "0.2,0.22,0.30,50,40,40,130,10.3,15.2,0.4,0\n";  // bad
  batch_lines(input, {}, &r);
  // Compared as a whole, so wording, singular and plural, the order of the outcomes and the
  // leaving out of zero counts are all pinned down.
  EXPECT_EQ(r.err,
            "retrieve_land_aod_batch: 7 rows: 2 inverted, 4 not inverted, 1 bad row\n"
            "  not inverted: outside_window 1, outside_gate 1, reflectance_guard 1, "
            "outside_map 1\n"
            "  qa_flags: fit_err_large 1\n");
}

// Runs the batch program on `input`, which must fail with status 1 before
// any output: no output file, no temporary file, a message holding `what`.
void expect_input_refused(const std::string& input, const std::string& what) {
  TempDir work;
  // Standard error and the directory are both looked at: a run that fails late could give the
  // right message and still leave a started output behind.
  write_bytes(work.path() / "in.csv", input);
  const ProcessResult r = run_batch_program(
      {"--instrument", "VIIRS", "--data", demo_dir("VIIRS").string(), "-o", "out.csv", "in.csv"},
      work.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
  EXPECT_EQ(files_starting(work.path(), "out.csv"), std::vector<std::string>{});
}

TEST(BatchInput, BadHeadersStopTheRun) {
  struct Case {
    std::string header;
    std::string message;
  };
  // The pieces of the cases depend on this header: with eleven names a comma at the end opens
  // position 12, and substr(7) cuts off exactly "refw466" so that the capitalised name can take
  // its place.
  const std::string base = kHeader;
  const std::vector<Case> cases{
      {"refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,longitude,"
       "latitude,month",
       "missing column height_km"},
      {"id,refw466", "missing columns refw644, refw212"},
      {base + ",month", "column named twice: month"},
      {base + ",", "empty column name at position 12"},
      {"Refw466" + base.substr(7), "missing column refw466 (did you mean 'Refw466'?)"},
      {"\n" + base, "the header line is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    expect_input_refused(c.header + "\n" + kGoodRow + "\n", c.message);
  }
}

// What a new user's spreadsheet and shell give the batch program: the
// output named as the input (by link or another path), quoted fields and
// ids, semicolon and tab headers, every row bad, pass-through columns and
// a misspelled column.  Each case runs the program in a private directory
// on `input` written to in.csv and states the exit status, what standard
// error holds, the output's lines (none: no output file) and that in.csv is
// left as it was.
TEST(BatchInput, WhatSpreadsheetsAndShellsGive) {
  const std::string header = kHeader;
  const std::string good = kGoodRow;
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> args;  // after --instrument VIIRS --data DIR
    std::function<void(const fs::path&)> setup = {};
    int status = 0;
    std::string err;                    // a part of standard error
    // Each entry is compared with the beginning of its line only, so an id and a status are
    // enough. The number of entries must still equal the number of lines.
    std::vector<std::string> out = {};  // out.csv's lines; empty: no out.csv
  };
  const std::string out_header_ok = output_header();
  std::string misspelled = header;
  // Drops the last letter of the name by replacing its 12 characters with 11, close enough for the
  // program to suggest it.
  misspelled.replace(misspelled.find("solar_zenith"), 12, "solar_zenit");
  // A quoted id may hold a line end, so the three rows of the quoted case take four lines after
  // the header. The `s` suffix keeps the bytes after the NUL, which an ordinary literal would
  // lose. In the case where all rows are bad, months 13 and 14 count as one reason.
  const std::vector<Case> cases{
      {"SameFileByName",
       "id," + header + "\na," + good + "\n",
       {"-o", "in.csv", "in.csv"},
       {},
       2,
       "the output in.csv is the input file in.csv: refusing to write over it"},
      {"SameFileByOtherPath",
       "id," + header + "\na," + good + "\n",
       {"-o", "./sub/../in.csv", "in.csv"},
       [](const fs::path& d) { fs::create_directory(d / "sub"); },
       2,
       "is the input file"},
      {"SameFileBySymbolicLink",
       "id," + header + "\na," + good + "\n",
       {"-o", "link.csv", "in.csv"},
       [](const fs::path& d) { fs::create_symlink("in.csv", d / "link.csv"); },
       2,
       "is the input file"},
      {"SameFileByHardLink",
       "id," + header + "\na," + good + "\n",
       {"-o", "hard.csv", "in.csv"},
       [](const fs::path& d) { fs::create_hard_link(d / "in.csv", d / "hard.csv"); },
       2,
       "is the input file"},
      {"QuotedHeaderFieldsAndIds",
       "\"id\",\"refw466\"" + header.substr(7) + "\n\"a,b\"," + good + "\n\"say \"\"hi\"\"\"," +
           good + "\n\"two\nlines\"," + good + "\n",
       {"-o", "out.csv", "in.csv"},
       {},
       0,
       "3 rows: 3 inverted",
       {out_header_ok, "\"a,b\",ok", "\"say \"\"hi\"\"\",ok", "\"two", "lines\",ok"}},
      {"NulByteIsABadRow",
       "id," + header + "\nn\0ul,"s + good + "\nok," + good + "\n",
       {"-o", "out.csv", "in.csv"},
       {},
       0,
       "2 rows: 1 inverted, 0 not inverted, 1 bad row",
       {out_header_ok, ",bad_row,", "ok,ok"}},
      {"SemicolonHeader",
       "id;refw466;refw644\n",
       {"-o", "out.csv", "in.csv"},
       {},
       1,
       "the header is separated by semicolons, not commas"},
      {"TabHeader",
       "id\trefw466\trefw644\n",
       {"-o", "out.csv", "in.csv"},
       {},
       1,
       "the header is separated by tabs, not commas"},
      {"AllRowsBad",
       header + "\n0.1\n" + good.substr(0, good.size() - 1) + "13\n" +
           good.substr(0, good.size() - 1) + "14\n",
       {"-o", "out.csv", "in.csv"},
       {},
       3,
       "3 rows: 0 inverted, 0 not inverted, 3 bad rows\n  every row is a bad row; the most "
       "frequent reason: a month outside 1 to 12 (2 rows)\n",
       {out_header_ok, "1,bad_row,", "2,bad_row,", "3,bad_row,"}},
      {"PassThroughColumns",
       "scan,id," + header + ",lat2\n7,p1," + good + ",-10.2\n,p2," + good + ",\"x,y\"\n",
       {"-o", "out.csv", "in.csv"},
       {},
       0,
       "2 rows: 2 inverted",
       {"id,scan,lat2,status,", "p1,7,-10.2,ok,1,", "p2,,\"x,y\",ok,1,"}},
      {"MisspelledColumn",
       "id," + misspelled + "\n",
       {"-o", "out.csv", "in.csv"},
       {},
       1,
       "missing column solar_zenith (did you mean 'solar_zenit'?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    write_bytes(work.path() / "in.csv", c.input);
    // Runs after in.csv is written, because the hard link needs an existing file.
    if (c.setup) c.setup(work.path());
    std::vector<std::string> args{"--instrument", "VIIRS", "--data", demo_dir("VIIRS").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = run_batch_program(args, work.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Checked for every case and not just for the refused ones, since writing through a link is
    // the way in which an input would be lost.
    EXPECT_EQ(read_bytes(work.path() / "in.csv"), c.input) << "the input was changed";
    const bool written = fs::exists(work.path() / "out.csv");
    EXPECT_EQ(written, !c.out.empty());
    if (!written || c.out.empty()) continue;
    const std::vector<std::string> lines = lines_of(read_bytes(work.path() / "out.csv"));
    ASSERT_EQ(lines.size(), c.out.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // rfind with position 0 can match only at the start, so this asks for a prefix without
      // searching the rest of the line.
      EXPECT_EQ(lines[i].rfind(c.out[i], 0), 0U)
          << "[" << lines[i] << "] does not start with [" << c.out[i] << "]";
    }
  }
}

TEST(BatchInput, EmptyOrUnreadableInputStopsTheRun) {
  // An empty file has no header line and is refused, unlike a file that holds a header alone,
  // which is a run without rows.
  expect_input_refused("", "the input is empty");
  TempDir work;
  const ProcessResult r =
      run_batch_program({"--instrument", "VIIRS", "--data", demo_dir("VIIRS").string(), "-o",
                         "out.csv", "nothere.csv"},
                        work.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothere.csv: cannot open"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work.path() / "out.csv"));
}

// ---------------------------------------------------------------------------
// Data files and the output file.

TEST(BatchFiles, AFailingDataFileLeavesNoOutput) {
  struct Case {
    const char* instrument;
    const char* file;
    const char* damage;  // "remove", "truncate" or "dir"
  };
  // Covers each kind of data file, reflectance table, aerosol map and urban grid, and both
  // instruments; the damage is a missing file, one cut in half or a directory under the file's
  // name.
  const std::vector<Case> cases{
      {"MODIS", "lookup_land_w0645.v4", "remove"}, {"VIIRS", "lookup_land_w0488.npp3", "truncate"},
      {"VIIRS", "aerosol_land_map.v3", "remove"},  {"MODIS", "aerosol_land_map.v3", "truncate"},
      {"MODIS", "urban_global.dat", "truncate"},   {"VIIRS", "lookup_land_w0554.v4", "dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.instrument) + " " + c.file + " " + c.damage);
    TempDir work;
    const fs::path data = work.path() / "data";
    fs::create_directories(data);
    for (const auto& e : fs::directory_iterator(demo_dir(c.instrument))) {
      // The damaged file must not be linked: write_bytes would follow the link and cut the shared
      // demo data that the other tests read.
      if (e.path().filename() != c.file) fs::create_symlink(e.path(), data / e.path().filename());
    }
    if (std::string(c.damage) == "truncate") {
      const std::string bytes = read_bytes(demo_dir(c.instrument) / c.file);
      write_bytes(data / c.file, bytes.substr(0, bytes.size() / 2));
    } else if (std::string(c.damage) == "dir") {
      fs::create_directories(data / c.file);
    }
    write_bytes(work.path() / "in.csv", std::string(kHeader) + "\n" + kGoodRow + "\n");
    // One run aims at a new name and one at an existing file. A program that opened its output
    // before it had read the data would create the first or empty the second.
    write_bytes(work.path() / "old.csv", "previous results\n");
    for (const char* out : {"out.csv", "old.csv"}) {
      const ProcessResult r = run_batch_program(
          {"--instrument", c.instrument, "--data", data.string(), "-o", out, "in.csv"},
          work.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(work.path() / "out.csv"));
    EXPECT_EQ(read_bytes(work.path() / "old.csv"), "previous results\n");
    // None for the new name and one for the old, the file itself, so no temporary file was left
    // beside either.
    EXPECT_EQ(files_starting(work.path(), "out.csv").size(), 0U);
    EXPECT_EQ(files_starting(work.path(), "old.csv").size(), 1U);
  }
}

TEST(BatchFiles, OutputReplacesAnOlderFileOnlyWhenComplete) {
  TempDir work;
  write_bytes(work.path() / "in.csv", std::string(kHeader) + "\n" + kGoodRow + "\n");
  write_bytes(work.path() / "out.csv", "previous results\n");
  // Owner read and write, group read. A new file under the common umask would be readable by
  // others as well, so equal permissions afterwards show that the replacement took over those of
  // the old file.
  fs::permissions(work.path() / "out.csv",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const ProcessResult r = run_batch_program(
      {"--instrument", "VIIRS", "--data", demo_dir("VIIRS").string(), "-o", "out.csv", "in.csv"},
      work.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(read_bytes(work.path() / "out.csv"));
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], output_header());
  EXPECT_EQ(fs::status(work.path() / "out.csv").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(files_starting(work.path(), "out.csv"), std::vector<std::string>{"out.csv"});

  // An output directory that does not exist, or a directory as the output.
  for (const char* out : {"no/such/dir/out.csv", "."}) {
    // An output that cannot be made ends with status 1, like other failures with files, and not
    // with the 2 of a wrong command line. The message must name the output as it was typed.
    const ProcessResult bad = run_batch_program(
        {"--instrument", "VIIRS", "--data", demo_dir("VIIRS").string(), "-o", out, "in.csv"},
        work.path());
    EXPECT_EQ(bad.status, 1) << out;
    EXPECT_NE(bad.err.find(out), std::string::npos) << bad.err;
  }
}

// The urban grid is read a row at a time as the rows need it: a grid cut
// short after it was opened (by another process, while the run reads its
// rows) stops the run with a message naming it, not a signal, and leaves
// no output.  The rows come through a pipe, after the program has read the
// grid's header (the descriptor it keeps stands past the record length).
TEST(BatchFiles, UrbanGridCutShortDuringTheRunStopsItNamingTheFile) {
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data);
  for (const auto& e : fs::directory_iterator(demo_dir("MODIS"))) {
    if (e.path().filename() != "urban_global.dat") {
      fs::create_symlink(e.path(), data / e.path().filename());
    }
  }
  const fs::path urban = data / "urban_global.dat";
  // A real copy and not a link, since the test cuts this file short and through a link would cut
  // the shared grid.
  fs::copy_file(demo_dir("MODIS") / "urban_global.dat", urban);

  std::array<int, 2> rows{};
  ASSERT_EQ(::pipe(rows.data()), 0);
  // The strings are made before the fork, so the child only uses their pointers and allocates
  // nothing.
  const std::string program = batch_program();
  const std::string dir = work.path().string();
  const std::string data_arg = data.string();
  const std::string err_path = (work.path() / "err.txt").string();
  const pid_t pid = ::fork();
  // The child closes its copy of the pipe's write end. With that copy open its standard input
  // would never end, even after the parent has closed its own end.
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0) ::_exit(126);
    ::dup2(rows[0], 0);
    ::dup2(err, 2);
    ::close(rows[1]);
    ::execl(program.c_str(), program.c_str(), "--instrument", "MODIS", "--data", data_arg.c_str(),
            "-o", "out.csv", "-", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(rows[0]);
  // Only the header is sent at first. The program then has to wait for rows, and this holds it at
  // the point where the grid can be shortened without a race.
  const std::string header = std::string(kHeader) + "\n";
  ASSERT_EQ(::write(rows[1], header.data(), header.size()), static_cast<ssize_t>(header.size()));

  // The program's descriptor of the grid, once its record length is read.
  const auto grid_opened = [&] {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fds, ec)) {
      // The entries in /proc are links to the open files. The kernel reports resolved paths, so
      // the grid's path is made canonical before the comparison. A descriptor that closes in the
      // meantime gives an error and an empty path, which does not match.
      if (fs::read_symlink(e.path(), ec) != fs::canonical(urban)) continue;
      const std::string info =
          read_bytes("/proc/" + std::to_string(pid) + "/fdinfo/" + e.path().filename().string());
      // The offset must be exactly 4, that is, four bytes were read and no row of the grid yet.
      // The line end in the pattern keeps 40 or 4096 from matching.
      if (info.rfind("pos:\t4\n", 0) == 0) return true;
    }
    return false;
  };
  bool opened = false;
  // Polls for at most 3000 times 10 ms, about 30 seconds. The assignment sits in the condition, so
  // the loop ends without another sleep as soon as the grid is seen.
  for (int tries = 0; tries < 3000 && !(opened = grid_opened()); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not an assertion: the test must go on to close the pipe and collect the child.
  EXPECT_TRUE(opened);
  fs::resize_file(urban, 1000);

  std::string body;
  // The row with its line end has 66 bytes, so the body has 6600. That fits the 65536 bytes of a
  // Linux pipe, and the write cannot block whatever the program does.
  for (int i = 0; i < 100; ++i) body += std::string(kGoodRow) + "\n";
  ASSERT_LT(body.size(), 65536U);  // one write into the empty pipe
  EXPECT_EQ(::write(rows[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(rows[1]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  // Asked before the status, because WEXITSTATUS means nothing for a process ended by a signal.
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  const std::string err = read_bytes(err_path);
  // Compares only the start, since the row number that follows depends on the latitude. The next
  // check asks for a single line, so no summary or second message may come after it.
  EXPECT_EQ(
      err.rfind("retrieve_land_aod_batch: " + urban.string() + ": ends before latitude row ", 0),
      0U)
      << err;
  EXPECT_EQ(lines_of(err).size(), 1U) << err;
  EXPECT_EQ(files_starting(work.path(), "out.csv"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// The command line.

// A data set that cannot be read says why in one line: tables of the
// other instrument by their names, a file missing from the working
// directory with a word of --data, one missing from --data's directory as
// itself.
TEST(BatchFiles, DataDirectoryMessagesNameTheCause) {
  TempDir work;
  fs::create_directories(work.path() / "empty");
  const std::string modis = demo_dir("MODIS").string();
  const std::string viirs = demo_dir("VIIRS").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // True just for the run without --data, where the tables are looked for in the working
    // directory and a word about the option helps. Both directions are checked below, so a hint
    // must be absent where --data was given.
    bool hints_data;
  };
  const std::vector<Case> cases{
      {{"--instrument", "VIIRS", "--data", modis},
       modis + " holds the MODIS tables (lookup_land_w0466.v4, lookup_land_w0645.v4, "
               "lookup_land_w2113.v4), not VIIRS's",
       false},
      {{"--instrument", "MODIS", "--data", viirs},
       viirs + " holds the VIIRS tables (lookup_land_w0488.npp3, lookup_land_w0670.npp3, "
               "lookup_land_w2257.npp3), not MODIS's",
       false},
      {{"--instrument", "MODIS"}, "lookup_land_w0466.v4: cannot open: ", true},
      {{"--instrument", "VIIRS", "--data", "empty"}, "empty/lookup_land_w0488.npp3: cannot open: ",
       false},
  };
  write_bytes(work.path() / "in.csv", std::string(kHeader) + "\n" + kGoodRow + "\n");
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* a : {"-o", "out.csv", "in.csv"}) args.emplace_back(a);
    SCOPED_TRACE(c.message);
    const ProcessResult r = run_batch_program(args, work.path());
    EXPECT_EQ(r.status, 1);
    // One line end means the message is one line, however many table names it holds.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("without --data DIR") != std::string::npos, c.hints_data) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(work.path() / "out.csv"));
  }
}

// The output's name picks its writer; a name of a format no writer writes
// is refused unless a format is asked for, and any other name is CSV.
TEST(BatchCommandLine, OutputNamesPickTheirWriter) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string written;  // the file the run leaves, empty for none
    std::string start;    // what that file starts with
  };
  // The first four bytes of an HDF5 file, the container that netCDF-4 uses. The hex escape ends
  // after 89 because H is not a hexadecimal digit.
  const std::string netcdf = "\x89HDF";
  // The ending counts without regard to case, so OUT.NC is netCDF and Map.PDF is refused. An
  // ending that stands for no known format, a name without one and a hidden file give CSV, and
  // --format overrides the name.
  const std::vector<Case> cases{
      {{"-o", "out.csv"}, 0, "out.csv", "id,status,"},
      {{"-o", "OUT.NC"}, 0, "OUT.NC", netcdf},
      {{"-o", "results"}, 0, "results", "id,status,"},
      {{"-o", "run.v2.txt"}, 0, "run.v2.txt", "id,status,"},
      {{"-o", ".hidden"}, 0, ".hidden", "id,status,"},
      {{"-o", "map.png", "--format", "csv"}, 0, "map.png", "id,status,"},
      {{"-o", "map.png"}, 2, "", ""},
      {{"-o", "sub/Map.PDF"}, 2, "", ""},
      {{"--output=rows.json"}, 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    TempDir work;
    fs::create_directories(work.path() / "sub");
    write_bytes(work.path() / "in.csv", std::string(kHeader) + "\n" + kGoodRow + "\n");
    std::vector<std::string> args{"--instrument", "VIIRS", "--data", demo_dir("VIIRS").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.emplace_back("in.csv");
    const ProcessResult r = run_batch_program(args, work.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    // Everything found in the two directories apart from the input and "sub" itself, so a
    // temporary file or an output in the wrong place shows up as well.
    std::vector<std::string> left;
    for (const fs::path& dir : {work.path(), work.path() / "sub"}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (n != "in.csv" && n != "sub") left.push_back(n);
      }
    }
    if (c.written.empty()) {
      // The streamed text is evaluated only when the check fails; `left` then has an element, so
      // front() is never asked of an empty list.
      EXPECT_TRUE(left.empty()) << left.front();
      EXPECT_NE(r.err.find("no writer writes ."), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("the outputs are .csv (csv), .nc (netcdf)"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(left, std::vector<std::string>{c.written});
      EXPECT_EQ(read_bytes(work.path() / c.written).substr(0, c.start.size()), c.start);
    }
  }
}

// The writers' last check: a block whose uncertainty holds a value that is
// not a finite number, in any of its fields, is refused; fill values and
// finite ones pass.
TEST(BatchSinks, RefuseAnUncertaintyThatIsNotFinite) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<const char*, std::function<void(AodUncertainty&)>>> cases{
      {"sigma infinite", [&](AodUncertainty& u) { u.aod553_uncertainty = inf; }},
      {"sensitivity NaN", [](AodUncertainty& u) { u.sensitivity[1] = NAN; }},
      {"share infinite", [&](AodUncertainty& u) { u.share[3] = -inf; }},
      {"step NaN", [](AodUncertainty& u) { u.step[0] = NAN; }},
      {"surface sigma NaN", [](AodUncertainty& u) { u.surface_sigma = NAN; }},
  };
  PixelBlock b;
  // With the block starting at pixel 40, the spoiled element 2 must be reported as pixel 42, its
  // number in the whole output and not within the block.
  b.first = 40;
  // A default element holds the fill values, which must pass. Together with the finite value in
  // element 1 it shows that the check does not refuse ordinary blocks.
  b.uncertainty.assign(3, AodUncertainty{});
  b.uncertainty[1].aod553_uncertainty = 0.05f;
  EXPECT_NO_THROW(require_finite_uncertainty(b));
  for (const auto& [what, spoil] : cases) {
    SCOPED_TRACE(what);
    PixelBlock bad;
    bad.first = b.first;
    bad.uncertainty = b.uncertainty;
    // Spoils a fresh copy in each case, and the last element at that, so a check that stopped
    // early would miss it.
    spoil(bad.uncertainty[2]);
    try {
      require_finite_uncertainty(bad);
      ADD_FAILURE() << "not refused";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find("pixel 42 "), std::string::npos) << e.what();
    }
  }
}

// File names in messages: control characters, C1 controls, invalid UTF-8
// and bidirectional overrides escaped, everything else as it is.
TEST(BatchMessages, NamesAreEscaped) {
  // Valid UTF-8, backslashes and quotes stay as they are. The C1 control and the override are
  // valid UTF-8 as well but are written out byte by byte. The last name is built with an explicit
  // length of 7, or it would end at its NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain/name.nc", "plain/name.nc"},
      {"caf\xc3\xa9 \\ 'q'.csv", "caf\xc3\xa9 \\ 'q'.csv"},
      {"a\x1b[31mred.csv", "a\\x1b[31mred.csv"},
      {"two\nlines\r\t", "two\\nlines\\r\\t"},
      {"c1\xc2\x9b.nc", "c1\\xc2\\x9b.nc"},
      {"raw\xff.nc", "raw\\xff.nc"},
      {"bidi\xe2\x80\xae.nc", "bidi\\xe2\\x80\\xae.nc"},
      {std::string("nul\0.nc", 7), "nul\\x00.nc"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(escape_name(name), shown) << shown;
}

TEST(BatchCommandLine, UsageErrorsExitWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Repeated options are counted under one name, so -o together with --output is twice the same
  // option. 1e39 is above the largest float, about 3.4e38, and must be refused instead of turning
  // into infinity.
  const std::vector<Case> cases{
      {{}, "no input file"},
      // CSV rows say no instrument; a granule may (NetcdfInstrument tests).
      {{"rows.csv"}, "--instrument MODIS|VIIRS is required"},
      {{"--instrument", "modis", "in.csv"}, "unknown instrument 'modis'"},
      {{"--instrument", "VIIRS"}, "no input file"},
      {{"--instrument", "VIIRS", "a.csv", "b.csv"}, "more than one input file: b.csv"},
      {{"--instrument", "VIIRS", "--threads", "0", "in.csv"}, "--threads needs a whole number"},
      {{"--instrument", "VIIRS", "--threads", "2x", "in.csv"}, "--threads needs a whole number"},
      {{"--instrument", "VIIRS", "--threads=-1", "in.csv"}, "--threads needs a whole number"},
      {{"--instrument", "VIIRS", "--colour", "in.csv"}, "unknown option --colour"},
      {{"--instrument", "VIIRS", "in.csv", "--data"}, "--data needs a value"},
      {{"--instrument", "VIIRS", "-o", "", "in.csv"}, "-o needs a file name"},
      {{"--instrument", "VIIRS", "--output=", "in.csv"}, "--output needs a file name"},
      {{"--instrument", "VIIRS", "-qh", "in.csv"}, "unknown option -qh"},
      {{"--instrument", "VIIRS", "--threads", "-10", "in.csv"}, "not '-10'"},
      {{"--instrument", "VIIRS", "--reflectance-uncertainty", "0.02,0.02", "in.csv"},
       "--reflectance-uncertainty needs three relative values"},
      {{"--instrument", "VIIRS", "--reflectance-uncertainty", "0.02,-0.1,0.02", "in.csv"},
       "needs a relative value of 0 or more and below 1, not '-0.1'"},
      // A step of one sigma below a reflectance must leave it positive.
      {{"--instrument", "VIIRS", "--reflectance-uncertainty", "1e30,0.02,0.02", "in.csv"},
       "needs a relative value of 0 or more and below 1, not '1e30'"},
      {{"--instrument", "VIIRS", "--reflectance-uncertainty", "0.02,3e38,0.02", "in.csv"},
       "not '3e38'"},
      {{"--instrument", "VIIRS", "--reflectance-uncertainty", "2,2,2", "in.csv"}, "not '2'"},
      {{"--instrument", "VIIRS", "--reflectance-uncertainty", "0.02,0.02,1", "in.csv"}, "not '1'"},
      {{"--instrument", "VIIRS", "--reflectance-uncertainty", "0.02,inf,0.02", "in.csv"},
       "not 'inf'"},
      {{"--instrument", "VIIRS", "--surface-uncertainty", "1.5", "in.csv"},
       "--surface-uncertainty needs a relative value of 0 or more and below 1, not '1.5'"},
      {{"--instrument", "VIIRS", "--height-uncertainty", "1e39", "in.csv"},
       "--height-uncertainty needs a number of 0 or more, not '1e39'"},
      // An option of one value given twice: neither is taken.
      {{"--instrument", "VIIRS", "--cloud-mask", "a.hdf", "--cloud-mask", "b.hdf", "in.csv"},
       "--cloud-mask is given 2 times; it takes one value"},
      {{"--instrument", "VIIRS", "-o", "a.csv", "--output=b.csv", "in.csv"},
       "--output is given 2 times"},
      {{"--instrument", "VIIRS", "--instrument", "MODIS", "in.csv"}, "--instrument is given 2 times"},
      {{"--instrument", "VIIRS", "--threads", "2", "--threads=3", "in.csv"},
       "--threads is given 2 times"},
      {{"--instrument", "VIIRS", "--height-uncertainty", "nan", "in.csv"},
       "--height-uncertainty needs a number of 0 or more"},
      {{"--instrument", "VIIRS", "in.csv", "--height-uncertainty"},
       "--height-uncertainty needs a value"},
  };
  TempDir work;
  // Only rows.csv exists, so that its case gets as far as the missing instrument. The other cases
  // name files that are not there and still expect status 2 and not the 1 of an input that cannot
  // be opened: the command line is judged first.
  write_bytes(work.path() / "rows.csv", std::string(kHeader) + "\n" + kGoodRow + "\n");
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ProcessResult r = run_batch_program(c.args, work.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(BatchCommandLine, HelpAndVersion) {
  TempDir work;
  const ProcessResult help = run_batch_program({"--help"}, work.path());
  EXPECT_EQ(help.status, 0);
  // The whole text is compared with that of the library linked into the test, so the program and
  // the test must come from the same build.
  EXPECT_EQ(help.out, usage_text());
  const ProcessResult version = run_batch_program({"--version"}, work.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, version_text());
  EXPECT_TRUE(version.out.starts_with("retrieve_land_aod_batch ")) << version.out;
}

TEST(BatchCommandLine, OptionsAreParsed) {
  // Mixes both ways of giving a value, after an equals sign and as the next argument. The "--"
  // ends the options, and without it "-in.csv" would be read as one.
  const std::vector<std::string_view> args{"--instrument=VIIRS",
                                           "--data",
                                           "d",
                                           "--threads=4",
                                           "--output",
                                           "o.csv",
                                           "-q",
                                           "--",
                                           "-in.csv"};
  const CommandLine cl = parse_command_line(args);
  EXPECT_EQ(cl.command, Command::run);
  EXPECT_EQ(cl.options.instrument, Instrument::viirs);
  EXPECT_EQ(cl.options.data_dir, fs::path("d"));
  EXPECT_EQ(cl.options.threads, 4U);
  EXPECT_EQ(cl.options.output, "o.csv");
  EXPECT_TRUE(cl.options.quiet);
  EXPECT_EQ(cl.options.input, "-in.csv");
  const std::vector<std::string_view> defaults{"--instrument", "MODIS", "-"};
  const CommandLine d = parse_command_line(defaults);
  EXPECT_EQ(d.options.instrument, Instrument::modis);
  EXPECT_EQ(d.options.data_dir, fs::path("."));
  EXPECT_EQ(d.options.output, "-");
  // Zero stands for no --threads on the command line; as a given value it is refused, so the two
  // cannot be confused.
  EXPECT_EQ(d.options.threads, 0U);
  EXPECT_FALSE(d.options.quiet);
  EXPECT_EQ(d.options.input, "-");
  EXPECT_FALSE(d.options.uncertainty);
  // Each uncertainty setting asks for the uncertainty; unset ones keep
  // their defaults.
  struct Case {
    std::vector<std::string_view> args;
    std::array<float, 3> relative;
    float height;
  };
  // A relative value of -1 marks a reflectance uncertainty that was not given, which is possible
  // because given values must be 0 or more. The height has 0 as its default.
  const std::vector<Case> cases{
      {{"--uncertainty"}, {-1.0f, -1.0f, -1.0f}, 0.0f},
      {{"--reflectance-uncertainty", "0.03,0.01,0.02"}, {0.03f, 0.01f, 0.02f}, 0.0f},
      {{"--height-uncertainty=0.05"}, {-1.0f, -1.0f, -1.0f}, 0.05f},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> a{"--instrument", "MODIS"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    a.push_back("in.csv");
    const CommandLine u = parse_command_line(a);
    // An assertion, since the next lines reach through the optional settings.
    ASSERT_TRUE(u.options.uncertainty) << c.args[0];
    EXPECT_EQ(u.options.uncertainty->relative, c.relative) << c.args[0];
    EXPECT_EQ(u.options.uncertainty->height_km, c.height) << c.args[0];
  }
}

// ---------------------------------------------------------------------------
// Row rules, in process.

TEST(BatchRows, HeaderLayout) {
  const Layout l = parse_header(
      " month ,id,\theight_km,latitude,longitude,view_azimuth,view_zenith,solar_azimuth,"
      "solar_zenith,refw212,refw644,refw466",
      "in.csv");
  EXPECT_EQ(l.fields, 12U);
  // `field` leads from an input field to its column: the header is reversed, so the month, field
  // 10, sits in column 0 and refw466, field 0, in column 11. The blanks and the tab around the
  // names must not count.
  EXPECT_EQ(l.id, 1U);
  EXPECT_EQ(l.field[10], 0U);  // month
  EXPECT_EQ(l.field[9], 2U);   // height_km
  EXPECT_EQ(l.field[0], 11U);  // refw466
  // A byte order mark before the first name is not part of it.
  const Layout bom = parse_header(std::string("\xEF\xBB\xBF") + kHeader, "in.csv");
  EXPECT_EQ(bom.field[0], 0U);
  EXPECT_EQ(bom.id, Layout::kNone);
  EXPECT_EQ(bom.fields, aod::kNumInputFields);
}

// However wide the header, its message names at most ten repeated columns.
TEST(BatchRows, HeaderMessagesAreBounded) {
  std::string header = kHeader;
  // Every added name repeats one of the header, month on even and latitude on odd steps. Ten are
  // listed, so the tenth is latitude and 100000 - 10 = 99990 remain for the count.
  for (int i = 0; i < 100000; ++i) header += i % 2 == 0 ? ",month" : ",latitude";
  try {
    parse_header(header, "in.csv");
    FAIL() << "a header with repeated columns was accepted";
  } catch (const text::InputError& e) {
    const std::string m = e.what();
    EXPECT_LT(m.size(), 600U) << m;
    EXPECT_NE(m.find("columns named twice: month, latitude, month, "), std::string::npos) << m;
    EXPECT_NE(m.find(", latitude and 99990 more"), std::string::npos) << m;
    EXPECT_EQ(e.file(), "in.csv");
  }
}

TEST(BatchRows, RowValuesAreReadLikeTheSinglePixelInput) {
  const Layout l = parse_header(kHeader, "in.csv");
  struct Case {
    std::string row;
    bool good;
    std::string reason;
  };
  // An exponent may use D for E or drop the letter, so "0.125-01" is 0.0125. Not-a-number and
  // infinity are readable values. A comma from a quoted value appears in the reason as a question
  // mark, and a month too large for an int is called no integer. The NUL case needs its length of
  // 44 to reach past the NUL.
  const std::vector<Case> cases{
      {kGoodRow, true, ""},
      {" 0.11475 ,\t0.08620,+0.12000,35,150.0,20.0,30.0,-60.30,-10.20,0.20,+8", true, ""},
      {"1.1475e-1,0.8620D-1,0.125-01,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,12", true, ""},
      {"NaN,Inf,-Infinity,nan,150.0,20.0,30.0,-60.30,-10.20,0.20,1", true, ""},
      {"0.1,0.1,0.1,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,0", false, "month 0 outside 1 to 12"},
      {"0.1,0.1,0.1,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,99999999999", false,
       "month is not an integer: '99999999999'"},
      {"0.1,0.1,0.1,35.0,150.0,20.0,30.0,-60.30,-10.20,0.2.0,5", false,
       "height_km is not a number: '0.2.0'"},
      {"0.1,0.1,0.1,35.0,150.0,20.0,30.0,-60.30,,0.2,5", false, "latitude is empty"},
      // A quoted value is the value.
      {"0.1,0.1,0.1,35.0,\"1\",20.0,30.0,-60.30,1,0.2,5", true, ""},
      {"0.1,0.1,0.1,35.0,\"1,5\",20.0,30.0,-60.30,1,0.2,5", false,
       "solar_azimuth is not a number: '1?5'"},
      {"0.1,0.1,0.1,35.0,\"1,20.0,30.0,-60.30,1,0.2,5", false, "field 5 has no closing quote"},
      {std::string("0.1,0.1,0.1,35.0,1\0,20.0,30.0,-60.30,1,0.2,5", 44), false,
       "a NUL byte in the row"},
      {"   \t", false, "the line is empty"},
      {"0.1", false, "missing fields: 1 where the header has 11"},
  };
  // One record serves all rows, as in a real pass, so a row after a failed one also shows that
  // nothing of the earlier split remains. The pixel and the result are new for each row.
  csv::Record fields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    PixelInput px;
    RowResult r;
    EXPECT_EQ(parse_row(c.row, l, fields, px, r), c.good);
    EXPECT_EQ(r.reason, c.reason);
  }
  // The values are those of the single-pixel input reader.
  PixelInput px;
  RowResult r;
  ASSERT_TRUE(parse_row("1.1475e-1,0.8620D-1,0.125-01,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,12",
                        l, fields, px, r));
  for (const auto& [got, text] :
       {std::pair{px.refw466, "1.1475e-1"}, std::pair{px.refw644, "0.8620D-1"},
        std::pair{px.refw212, "0.125-01"}, std::pair{px.longitude, "-60.30"}}) {
    float want = 0.0f;
    ASSERT_TRUE(text::parse_real(text, 0, want));
    // Compared by bits against the reader of the single-pixel input, as even a last-digit
    // difference in an input could change the retrieval.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << text;
  }
  EXPECT_EQ(px.month, 12);
}

TEST(BatchRows, MonthIsAWholeNumberWrittenAsIntegerOrReal) {
  // A month written as a real holding a whole number is that month, as in
  // every front end; whether the text is whole is decided on its digits,
  // not on the float it rounds to.
  const Layout l = parse_header(kHeader, "in.csv");
  struct Case {
    std::string month;
    int want;            // 0: a bad row
    std::string reason;  // for a bad row
  };
  // 8.0000001 becomes exactly 8 as a float, whose step there is about 0.00000095, so a test on the
  // float would accept it. 0.8e1 and 80e-1 are whole although their digits alone are not 8. Values
  // that are whole but no month get the range message instead.
  const std::vector<Case> cases{
      {"8", 8, ""},
      {"+8", 8, ""},
      {"8.0", 8, ""},
      {"8.", 8, ""},
      {"8e0", 8, ""},
      {"8D0", 8, ""},
      {"8.000", 8, ""},
      {"0.8e1", 8, ""},
      {"80e-1", 8, ""},
      {"\"8\"", 8, ""},
      {"1.2E+1", 12, ""},
      {"8.5", 0, "month is not an integer: '8.5'"},
      {"8.0000001", 0, "month is not an integer: '8.0000001'"},
      {"0.85e1", 0, "month is not an integer: '0.85e1'"},
      {"80.1e-1", 0, "month is not an integer: '80.1e-1'"},
      {"NaN", 0, "month is not an integer: 'NaN'"},
      {"Inf", 0, "month is not an integer: 'Inf'"},
      {"x", 0, "month is not an integer: 'x'"},
      {"1e10", 0, "month is not an integer: '1e10'"},
      {"13.0", 0, "month 13 outside 1 to 12"},
      {"-1e0", 0, "month -1 outside 1 to 12"},
      {"0.0", 0, "month 0 outside 1 to 12"},
      {"-0.0", 0, "month 0 outside 1 to 12"},
  };
  csv::Record fields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.month);
    PixelInput px;
    RowResult r;
    const bool good = parse_row("0.1,0.1,0.1,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20," + c.month, l,
                                fields, px, r);
    EXPECT_EQ(good, c.want != 0);
    EXPECT_EQ(r.reason, c.reason);
    // The month of a bad row is not looked at; `want` is 0 there, which no valid month can be.
    EXPECT_EQ(good ? px.month : 0, c.want);
  }
}

// Every nine-digit field of an inverted row is the exact formatter's text
// of its value, and every f7.4 field the single-pixel row's: the fill
// value (which the row writer copies rather than formats), zeros of both
// signs, values that need all nine digits or drop trailing zeros, tiny and
// huge values, not-a-number and the infinities.
TEST(BatchRows, OutputFieldsAreTheFormattersText) {
  // At four decimals 99.99996 rounds to 100.0000 and -10 becomes -10.0000. Both need eight
  // characters where the format has seven, while -9.999 just fits as -9.9990.
  const float values[] = {kFill,
                          0.0f,
                          -0.0f,
                          0.114750002f,
                          -9.999f,
                          1.5f,
                          1e-5f,
                          3.4e38f,
                          -2.5e-7f,
                          123456792.0f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          99.99996f,
                          -10.0f};
  const std::vector<std::string> names = csv_result_columns();
  // Finds columns by name, so the test keeps working when columns move. A name missing from the
  // list would give an index past the fields, so names used here must exist.
  const auto column = [&names](const std::string& name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const auto general = [](float v) {
    char buf[text::kFloatFormatRoom];
    return std::string(buf, text::format_general9(buf, v));
  };
  const std::size_t n = std::size(values);
  // Each round shifts the values by one place, so over the 14 rounds every field meets every
  // value. Within a round neighbouring fields take different entries: masscon takes entry k, aod
  // the ones from k + 1 and aodf those from k + 5, and two exchanged columns would show.
  for (std::size_t k = 0; k < n; ++k) {
    PixelRetrieval p;
    p.outcome = Outcome::ok;
    p.iproce = 1;
    Results& res = p.results;
    for (int b = 1; b <= NLWAV; ++b) {
      res.aod(b) = values[(k + static_cast<std::size_t>(b)) % n];
      res.aodf(b) = values[(k + 4 + static_cast<std::size_t>(b)) % n];
      res.aodc(b) = values[(k + 8 + static_cast<std::size_t>(b)) % n];
      res.rhosfc(b) = values[(k + 2 + static_cast<std::size_t>(b)) % n];
    }
    res.masscon = values[k];
    res.err644 = values[(k + 1) % n];
    res.eta = values[(k + 2) % n];
    res.angstrom = values[(k + 3) % n];
    std::string row;
    append_csv_results(row, p);
    const std::vector<std::string> f = split(row.substr(1), ',');  // after the leading ','
    ASSERT_EQ(f.size() + 1, names.size()) << row;                  // all but the reason
    for (int b = 1; b <= NLWAV; ++b) {
      const std::string band = std::to_string(b);
      EXPECT_EQ(f[column("aod" + band)], general(res.aod(b))) << row;
      EXPECT_EQ(f[column("aodf" + band)], general(res.aodf(b))) << row;
      EXPECT_EQ(f[column("aodc" + band)], general(res.aodc(b))) << row;
      EXPECT_EQ(f[column("rhosfc" + band)], general(res.rhosfc(b))) << row;
    }
    EXPECT_EQ(f[column("masscon")], general(res.masscon)) << row;
    EXPECT_EQ(f[column("err644")], general(res.err644)) << row;
    EXPECT_EQ(f[column("AOD553")], trim_left(text::fixed_real(res.aod(2), 7, 4))) << row;
    EXPECT_EQ(f[column("ETA")], trim_left(text::fixed_real(res.eta, 7, 4))) << row;
    EXPECT_EQ(f[column("Angstrom")], trim_left(text::fixed_real(res.angstrom, 7, 4))) << row;
    EXPECT_EQ(f[column("FitErr")], trim_left(text::fixed_real(res.err644, 7, 4))) << row;
  }
  // The row writer copies a stored text for the fill value, so that text has to be what the
  // formatter would write.
  EXPECT_EQ(general(kFill), kFillCsvText);
}

TEST(BatchRows, OutputRowsHaveTheHeaderColumns) {
  const std::size_t columns = split(output_header(), ',').size();
  EXPECT_EQ(columns, kOutputColumns);
  const Layout l = parse_header(kHeader, "in.csv");
  csv::Record fields;
  ASSERT_TRUE(fields.split(kGoodRow));
  for (const Outcome o : {Outcome::ok, Outcome::outside_gate, Outcome::bad_row}) {
    RowResult r;
    r.outcome = o;
    // A bad row has no procedure, marked by -1. Whatever the outcome, the row must have as many
    // fields as the header.
    r.iproce = o == Outcome::bad_row ? -1 : 1;
    r.reason = o == Outcome::bad_row ? "why" : "";
    std::string line;
    append_row(line, l, fields, "x", r);
    ASSERT_TRUE(line.ends_with('\n'));
    line.pop_back();
    const std::vector<std::string> f = split(line, ',');
    EXPECT_EQ(f.size(), columns) << line;
    EXPECT_EQ(f[0], "x");
    EXPECT_EQ(f[1], outcome_code(o));
    EXPECT_EQ(f.back(), r.reason);
  }
}

// ---------------------------------------------------------------------------
// The pass over the rows, in process.

const DataSet& viirs_data() {
  // Loaded at the first call and then shared by the tests below. Initialisation of a static local
  // is thread-safe, and the data are const.
  static const DataSet d = load_data_set(demo_dir("VIIRS"), Instrument::viirs);
  return d;
}

// A body of `n` rows without id, some of them bad, ending without a line
// end.
std::string many_rows(int n) {
  Rng rng(99);
  std::string body;
  for (int i = 0; i < n; ++i) {
    const PixelText p = draw_pixel(rng);
    for (std::size_t c = 0; c < p.size(); ++c) body += (c == 0 ? "" : ",") + p[c];
    // The last row gets no line end, so the pass must also take a row that ends with the text;
    // callers that append more rows add the line end themselves.
    if (i + 1 < n) body += "\n";
  }
  return body;
}

TEST(BatchPass, ResultsDoNotDependOnTheThreadCount) {
  const Layout l = parse_header(kHeader, "in.csv");
  const std::string body = many_rows(2000);
  std::string reference;
  Counts reference_counts;
  for (const unsigned threads : {1U, 2U, 5U, 16U}) {
    SCOPED_TRACE(threads);
    std::string out;
    std::vector<std::uint64_t> progress;
    // Both callbacks change plain locals without a lock, so process_rows must not call them from
    // two threads at once. The sink must also get the blocks in input order, since `out` is
    // compared as a whole.
    const Counts counts = process_rows(
        viirs_data(), body, l, threads, [&](std::string_view t) { out += t; },
        [&](const Progress& p) {
          EXPECT_EQ(p.total_bytes, body.size());
          EXPECT_LE(p.bytes, p.total_bytes);
          progress.push_back(p.rows);
        });
    EXPECT_EQ(counts.rows(), 2000U);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 2000U);
    // The row counts must never go back, and the last report has to cover all rows.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    if (reference.empty()) {
      reference = out;
      reference_counts = counts;
    }
    EXPECT_EQ(out, reference);
    EXPECT_EQ(counts.by_outcome, reference_counts.by_outcome);
  }
  // Row numbers run on across chunks, and each row matches its own
  // retrieval.
  const std::vector<std::string> lines = lines_of(reference);
  ASSERT_EQ(lines.size(), 2000U);
  const std::vector<std::string> rows = lines_of(body);
  // Samples every 97th row, 21 of the 2000. A row run alone is number 1, so the comparison starts
  // at the first comma; the line end is added because lines_of took it off.
  for (std::size_t i = 0; i < lines.size(); i += 97) {
    EXPECT_EQ(split(lines[i], ',')[0], std::to_string(i + 1));
    std::string alone;
    process_rows(viirs_data(), rows[i], l, 1, [&](std::string_view t) { alone += t; });
    EXPECT_EQ(alone.substr(alone.find(',')), lines[i].substr(lines[i].find(',')) + "\n");
  }
}

TEST(BatchPass, AFailingSinkOrACancelStopsThePass) {
  const Layout l = parse_header(kHeader, "in.csv");
  const std::string body = many_rows(3000);
  int calls = 0;
  EXPECT_THROW(process_rows(viirs_data(), body, l, 4,
                            [&](std::string_view) {
                              // The third block fails. The exception has to come out of
                              // process_rows with its type, and the count staying at 3 shows that
                              // the sink is not called again after it has thrown.
                              if (++calls == 3) throw OutputError("disk full");
                            }),
               OutputError);
  EXPECT_EQ(calls, 3);

  CancelFlag cancel;
  int written = 0;
  try {
    process_rows(
        viirs_data(), body, l, 4,
        [&](std::string_view) {
          // The request is made from inside the sink, as a signal would come in the middle of a
          // run. Blocks already under way may still arrive, so only an upper bound is checked, and
          // the signal number must come back in the exception.
          if (++written == 2) cancel.request(15);
        },
        {}, &cancel);
    ADD_FAILURE() << "not cancelled";
  } catch (const Cancelled& e) {
    EXPECT_EQ(e.signal, 15);
  }
  EXPECT_LT(written, 12);
}

// The input is read in blocks of some tens of kilobytes: blank lines are
// rows when a row follows them, however many blocks they span, and are
// dropped at the end; row numbers run on across blocks.
TEST(BatchPass, BlankLinesAcrossBlocks) {
  const Layout l = parse_header(kHeader, "in.csv");
  const std::string rows = many_rows(3) + "\n";
  std::string blanks;
  // Three kinds of blank line in turn, together about 107 kilobytes, so a run of them covers
  // several blocks.
  for (int i = 0; i < 40000; ++i) blanks += i % 3 == 0 ? "\n" : (i % 3 == 1 ? " \t\r\n" : "  \n");
  const std::string odd = "\r \r\n";  // not a plain blank line: one field
  // The text ends with blank lines around the odd one, yet `want` counts nothing after the second
  // set of rows: at the end a line of only blanks and carriage returns is dropped too, while in
  // the middle it is a row of one field.
  const std::string body = rows + blanks + odd + blanks + rows + blanks + odd + blanks;
  std::string out;
  const Counts c = process_rows(viirs_data(), body, l, 4, [&](std::string_view t) { out += t; });
  const std::vector<std::string> lines = lines_of(out);
  const std::size_t want = 3 + 40000 + 1 + 40000 + 3;
  ASSERT_EQ(lines.size(), want);
  EXPECT_EQ(c.rows(), want);
  // The first, an inner and the last line of the first blank run, then the first and the last of
  // the second. The odd line lies between them at index 40003, and the second set of rows starts
  // at 80004.
  for (std::size_t i : {std::size_t{3}, std::size_t{20000}, std::size_t{40002}, std::size_t{40004},
                        std::size_t{80003}}) {
    const std::vector<std::string> f = split(lines[i], ',');
    EXPECT_EQ(f[0], std::to_string(i + 1));
    EXPECT_EQ(f[1], "bad_row");
    EXPECT_EQ(f.back(), "the line is empty") << "row " << i + 1;
  }
  EXPECT_EQ(split(lines[40003], ',').back(), "missing fields: 1 where the header has 11");
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].substr(lines[i].find(',')),
              lines[want - 3 + i].substr(lines[want - 3 + i].find(',')));
  }
}

TEST(BatchPass, EmptyBodies) {
  const Layout l = parse_header(kHeader, "in.csv");
  // No row means that the sink gets no text at all; the header is not the pass's business.
  for (const char* body : {"", "\n", "\r\n\r\n", "  \n\t\n"}) {
    std::string out;
    const Counts c = process_rows(viirs_data(), body, l, 3, [&](std::string_view t) { out += t; });
    EXPECT_EQ(c.rows(), 0U);
    EXPECT_EQ(out, "");
  }
}

TEST(BatchMessages, SummaryAndProgress) {
  Counts c;
  c.by_outcome[static_cast<std::size_t>(Outcome::ok)] = 5;
  c.by_outcome[static_cast<std::size_t>(Outcome::angle_outside_table)] = 2;
  EXPECT_EQ(summary_text(c),
            "retrieve_land_aod_batch: 7 rows: 5 inverted, 2 not inverted, 0 bad rows\n"
            "  not inverted: angle_outside_table 2\n");
  // The fraction done is that of the input's bytes; without a size (a
  // pipe) only the rows and the rate.
  EXPECT_EQ(progress_line({0, 0, 100}, 0.0), "[..............................]   0% 0 rows");
  EXPECT_EQ(progress_line({50, 5000, 10000}, 10.0),
            "[###############...............]  50% 50 rows  5 rows/s  0:10 left");
  EXPECT_TRUE(
      progress_line({1000, 1000, 73000}, 1.0).ends_with("1000 rows  1000 rows/s  1:12 left"));
  EXPECT_TRUE(progress_line({1000, 1000, 4601000}, 1.0).ends_with("  1000 rows/s  1:16:40 left"));
  EXPECT_EQ(progress_line({1000, 50000, 0}, 2.0), "1000 rows  500 rows/s");
}

}  // namespace
