// The L1B files are parsed in the reader process, never in the run's.
//
// The flips of a fault campaign, found again by the test itself: single
// flipped bytes of the demo MODIS files, at seeded offsets, are
// first read by the scene in this process's throwaway child (fork), to
// find those that make the file libraries die of a signal; the batch
// program on each of those must then give one line naming a file and exit
// 1, with no output, never a signal.  Then the reader's own failures: a
// stall, its memory limit, a missing reader program, and the encoding of
// a scene's description against damage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "granule/granule_error.h"
#include "sensors/l1b_scene.h"
#include "sensors/scene_apart.h"
#include "sensors/scene_image.h"
#include "tools/splitmix64.h"

namespace {

namespace fs = std::filesystem;

std::string batch_program() { return e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"); }

// One instrument's demo files, and the file whose bytes are flipped.
struct Delivery {
  const char* instrument;
  std::vector<const char*> products;  // observation, geolocation, cloud mask
  const char* flipped;                // one of them
};

const Delivery kDeliveries[] = {
    {"MODIS", {"MOD021KM", "MOD03", "MOD35_L2"}, "MOD021KM"},
    {"MODIS", {"MOD021KM", "MOD03", "MOD35_L2"}, "MOD03"},
};
// Flips fall in a file's first bytes, its HDF4 data descriptors, where a
// flip crashes the library in process about once in twenty: whether one
// does depends on the heap's layout, which changes from run to run, so the
// search goes on until it has found kCrashesChecked of them.  (The
// campaign's VIIRS flips, 1,800 over its three files, crashed nothing.)
constexpr std::size_t kHeadBytes = 2048;
constexpr std::size_t kMostFlips = 400;  // each a fork reading the scene: some 20 ms
constexpr std::size_t kCrashesChecked = 3;
constexpr std::uint64_t kSeed = 1;

struct Staged {
  std::vector<std::string> files;  // observation and geolocation files
  std::string cloud_mask;
  std::string flipped;  // the path of the flipped one
};

Staged stage(const e2e::Sandbox& box, const Delivery& d) {
  const fs::path& demo = e2e::shared_demo_data_with_granule(d.instrument);
  Staged s;
  for (const char* product : d.products) {
    const std::string name = e2e::product_file(demo, product);
    const std::string path = box.file(name).string();
    box.write(name, e2e::read_file(demo / name));
    if (std::string(product) == d.flipped) s.flipped = path;
    (s.files.size() < 2 ? s.files.emplace_back(path) : s.cloud_mask) = path;
  }
  return s;
}

// Whether the scene, opened and read whole in this process (in a child
// that may die), dies of a signal on the files as they are.
bool in_process_read_dies(const Staged& s) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a hang is the library's failure too
    try {
      const aod::sensors::L1bScene scene(s.files, s.cloud_mask);
      aod::granule::RawRows raw;
      for (std::size_t first = 0; first < scene.rows(); first += 64) {
        scene.read_raw(first, std::min<std::size_t>(64, scene.rows() - first), raw);
      }
    } catch (const std::exception&) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

struct Flip {
  const Delivery* delivery;
  std::size_t at;
};

TEST(ReaderProcess, FlipsThatCrashTheLibrariesInProcessAreOneMessageOfTheRun) {
  e2e::Sandbox box;
  std::vector<Staged> staged;
  std::vector<std::string> originals;
  for (const Delivery& d : kDeliveries) {
    staged.push_back(stage(box, d));
    originals.push_back(e2e::read_file(staged.back().flipped));
    ASSERT_GT(originals.back().size(), kHeadBytes);
  }
  const auto flip = [&](std::size_t k, std::size_t at) {
    std::string bytes = originals[k];
    bytes[at] = static_cast<char>(~static_cast<unsigned char>(bytes[at]));
    e2e::write_file(staged[k].flipped, bytes);
  };
  aod::SplitMix64 random(kSeed);
  std::vector<std::pair<std::size_t, std::size_t>> crashing;  // (delivery, offset)
  for (std::size_t n = 0; n < kMostFlips && crashing.size() < kCrashesChecked; ++n) {
    const std::size_t k = n % staged.size();
    const std::size_t at = static_cast<std::size_t>(random.next() % kHeadBytes);
    flip(k, at);
    if (in_process_read_dies(staged[k])) crashing.emplace_back(k, at);
    e2e::write_file(staged[k].flipped, originals[k]);
  }
  // The search still finds flips the libraries die of (else it needs other
  // bytes, and says so).
  ASSERT_FALSE(crashing.empty()) << "no flip made the libraries crash in process";
  for (const auto& [k, at] : crashing) {
    const Staged& s = staged[k];
    SCOPED_TRACE(std::string(kDeliveries[k].flipped) + ", flipped byte " + std::to_string(at));
    flip(k, at);
    std::vector<std::string> args{
        "--data", e2e::shared_demo_data(kDeliveries[k].instrument).string(), "-o", "out.csv"};
    args.insert(args.end(), s.files.begin(), s.files.end());
    args.insert(args.end(), {"--cloud-mask", s.cloud_mask});
    const e2e::RunResult r = box.run(batch_program(), args);
    e2e::write_file(s.flipped, originals[k]);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(fs::path(s.flipped).filename().string()), std::string::npos) << r.err;
    EXPECT_FALSE(box.exists("out.csv"));
  }
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// An environment variable set for the life of a scope.
class Setting {
 public:
  Setting(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~Setting() { ::unsetenv(name_); }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const char* name_;
};

// The reader's failures, each one line naming the files and exit 1 with
// no output: a reader program that hangs, dies, says nonsense or is not
// there (stand-ins named by LANDAOD_READER), and the real reader over its
// memory limit.
TEST(ReaderProcess, EachFailureOfTheReaderIsOneLineAndExitOne) {
  const Delivery& d = kDeliveries[0];
  e2e::Sandbox box;
  const Staged s = stage(box, d);
  box.write("hangs.sh", "#!/bin/sh\nexec sleep 600\n");
  box.write("dies.sh", "#!/bin/sh\nkill -SEGV $$\n");
  box.write("babbles.sh", "#!/bin/sh\nprintf 'Zzzzzzzzzzzzzzzzzzzzzzzzz' >&3\nexec sleep 600\n");
  for (const char* script : {"hangs.sh", "dies.sh", "babbles.sh"}) {
    ASSERT_EQ(::chmod(box.file(script).c_str(), 0755), 0);
  }
  const struct {
    const char* what;
    const char* variable;
    std::string value;
    const char* said;
  } cases[] = {
      {"a hang, cut after LANDAOD_READ_TIMEOUT", "LANDAOD_READER", box.file("hangs.sh").string(),
       "stopped making progress (no answer in 1 s"},
      {"a crash", "LANDAOD_READER", box.file("dies.sh").string(), "crashed (Segmentation fault)"},
      {"a malformed answer", "LANDAOD_READER", box.file("babbles.sh").string(),
       "sent a malformed answer"},
      {"no reader program", "LANDAOD_READER", box.file("absent").string(),
       "absent (LANDAOD_READER), which reads L1B files apart from the run, cannot be run"},
      {"the reader's memory limit", "LANDAOD_READER_MEMORY_MB", "1", "MOD"},
      {"a limit that is no number", "LANDAOD_READ_TIMEOUT", "soon",
       "LANDAOD_READ_TIMEOUT=soon: not a positive whole number"},
  };
  const Setting timeout("LANDAOD_READ_TIMEOUT", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (kSanitized && std::string(c.variable) == "LANDAOD_READER_MEMORY_MB") {
      continue;  // a sanitized reader keeps its address space unlimited: its shadow needs it
    }
    const Setting setting(c.variable, c.value);
    std::vector<std::string> args{"--data", e2e::shared_demo_data(d.instrument).string(), "-o",
                                  "out.csv"};
    args.insert(args.end(), s.files.begin(), s.files.end());
    const e2e::RunResult r = box.run(batch_program(), args);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_FALSE(box.exists("out.csv"));
  }
}

aod::sensors::SceneImage small_image() {
  aod::sensors::SceneImage s;
  s.instrument = aod::Instrument::modis;
  s.month = 9;
  s.files = {"obs.hdf", "geo.hdf"};
  s.products = {"MOD021KM", "MOD03"};
  s.platform = "Terra";
  s.start_time = "2023-09-15T08:30:00";
  s.lines = 20;
  s.pixels = 3;
  s.row_times = {1.5, 2.5};
  s.fields.resize(aod::sensors::kNumQuantities);
  for (std::size_t q = 0; q + 1 < s.fields.size(); ++q) {
    s.fields[q] = aod::sensors::FieldImage{"f" + std::to_string(q),
                                           aod::sensors::Unpacking::scales_offsets,
                                           2.0e-5,
                                           316.9,
                                           65535.0,
                                           0.0,
                                           32767.0};
  }
  s.quality.resize(3);
  s.own_uncertainty_read = true;
  s.index.resize(3);
  s.index[1] = aod::sensors::IndexImage{*s.fields[1], 1.5f, 4.0f};
  return s;
}

// A scene's description survives its encoding; cut short or with any byte
// flipped, its decoding is an error or another description, never a read
// outside the bytes (the sanitized build checks that).
TEST(ReaderProcess, TheDescriptionOfASceneDecodesOrIsRefused) {
  const aod::sensors::SceneImage image = small_image();
  const std::string bytes = aod::sensors::encode_scene_image(image);
  const aod::sensors::SceneImage back = aod::sensors::decode_scene_image(bytes, "obs.hdf");
  EXPECT_EQ(aod::sensors::encode_scene_image(back), bytes);
  EXPECT_EQ(back.files, image.files);
  EXPECT_EQ(back.row_times, image.row_times);
  ASSERT_TRUE(back.index[1].has_value());
  EXPECT_EQ(back.index[1]->scaling_factor, 4.0f);
  EXPECT_EQ(back.fields[0]->offset, 316.9);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_THROW(aod::sensors::decode_scene_image(bytes.substr(0, n), "obs.hdf"),
                 aod::granule::GranuleError)
        << n;
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(~static_cast<unsigned char>(damaged[at]));
    try {
      (void)aod::sensors::decode_scene_image(damaged, "obs.hdf");
    } catch (const aod::granule::GranuleError&) {
    }
  }
}

// Blocks for a scene from elsewhere, as a test makes them.
class GivenBlocks final : public aod::sensors::RowFeed {
 public:
  explicit GivenBlocks(aod::granule::RawRows block) : block_(std::move(block)) {}
  void read(std::size_t, std::size_t, aod::granule::RawRows& raw) override { raw = block_; }

 private:
  aod::granule::RawRows block_;
};

// A block whose buffers are not those of the rows asked for (a count, a
// buffer too short, a buffer missing) is refused before any decode.
TEST(ReaderProcess, ABlockOfOtherSizesThanAskedForIsRefused) {
  const aod::sensors::SceneImage image = small_image();
  const std::size_t pixels = 2 * image.pixels;  // rows 4 and 5
  aod::granule::RawRows good;
  good.first = 4;
  good.count = 2;
  good.values.resize(aod::sensors::kNumQuantities + 6);
  for (std::size_t k = 0; k + 1 < aod::sensors::kNumQuantities; ++k) {
    good.values[k].resize(pixels * sizeof(double));
  }
  good.values[aod::sensors::kNumQuantities + 3 + 1].resize(pixels * sizeof(double));
  const auto changed = [&](const std::function<void(aod::granule::RawRows&)>& change) {
    aod::granule::RawRows b = good;
    change(b);
    return b;
  };
  const struct {
    const char* what;
    aod::granule::RawRows block;
    bool accepted;
  } cases[] = {
      {"the rows asked for", good, true},
      {"other rows", changed([](auto& b) { b.first = 5; }), false},
      {"a buffer short of a value",
       changed([](auto& b) { b.values[3].resize(b.values[3].size() - 8); }), false},
      {"a buffer of an absent field",
       changed([](auto& b) { b.values[aod::sensors::kNumQuantities - 1].resize(8); }), false},
      {"no uncertainty buffers",
       changed([](auto& b) { b.values.resize(aod::sensors::kNumQuantities + 3); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const aod::sensors::L1bScene scene(image, std::make_unique<GivenBlocks>(c.block));
    aod::granule::RawRows raw;
    if (c.accepted) {
      EXPECT_NO_THROW(scene.read_raw(4, 2, raw));
    } else {
      EXPECT_THROW(scene.read_raw(4, 2, raw), aod::granule::GranuleError);
    }
  }
}

}  // namespace
