// retrieve_land_aod_reader: the process that parses a sensor's L1B files
// for a run (sensors/scene_apart.h), so that a file that makes the HDF4 or
// netCDF library crash, hang or write past its buffers harms only this
// process.  Started by the run, never by hand:
//
//   retrieve_land_aod_reader [--uncertainty] [--instrument NAME]
//       [--cloud-mask FILE] [--memory-mb N] -- FILE...
//   retrieve_land_aod_reader --probe [--memory-mb N] -- FILE
//
// (--probe: whether FILE is a VIIRS L1B or cloud mask file, told by an
// empty description, or by the reason it is not; --probe-first with the
// scene's arguments: the same of the first file, then the scene.)
// with its socket to the run on descriptor 3 and the shared memory file
// of the blocks on 4 (sensors/reader_protocol.h).  It limits its own
// address space to N MiB, opens the scene, describes it, then reads ahead
// and answers each block asked for until the run closes the socket.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensors/l1b_scene.h"
#include "sensors/reader_protocol.h"
#include "sensors/scene_image.h"

namespace {

using namespace aod;
namespace protocol = sensors::reader_protocol;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Arguments {
  bool probe = false;
  bool probe_first = false;
  bool uncertainty = false;
  std::optional<Instrument> instrument;
  std::optional<std::string> cloud_mask;
  std::size_t memory_mb = 0;
  std::vector<std::string> files;
};

[[noreturn]] void fail(const std::string& message) {
  protocol::send_message(protocol::kSocketFd, protocol::kFailed, message);
  // _exit: no library shutdown of files a damaged read left half open.
  ::_exit(protocol::kFailedStatus);
}

Arguments parse(int argc, char** argv) {
  Arguments a;
  int k = 1;
  for (; k < argc; ++k) {
    const std::string_view arg = argv[k];
    const bool has_value = k + 1 < argc;
    if (arg == "--") {
      ++k;
      break;
    } else if (arg == "--probe") {
      a.probe = true;
    } else if (arg == "--probe-first") {
      a.probe_first = true;
    } else if (arg == "--uncertainty") {
      a.uncertainty = true;
    } else if (arg == "--instrument" && has_value) {
      a.instrument = instrument_of_name(argv[++k]);
      if (!a.instrument) fail(std::string("unknown instrument ") + argv[k]);
    } else if (arg == "--cloud-mask" && has_value) {
      a.cloud_mask = argv[++k];
    } else if (arg == "--memory-mb" && has_value) {
      a.memory_mb = std::strtoull(argv[++k], nullptr, 10);
    } else {
      fail("retrieve_land_aod_reader: unknown argument " + std::string(arg));
    }
  }
  for (; k < argc; ++k) a.files.emplace_back(argv[k]);
  return a;
}

void tell_opening(const std::string& path, void*) {
  protocol::send_message(protocol::kSocketFd, protocol::kOpening, path);
}

// Reads the request of a block; false when the run has closed the socket.
bool receive_request(std::size_t& first, std::size_t& count) {
  char message[protocol::kHeaderBytes + 2 * sizeof(std::uint64_t)];
  std::size_t got = 0;
  while (got < sizeof message) {
    const ssize_t r = ::recv(protocol::kSocketFd, message + got, sizeof message - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  std::uint64_t span[2];
  std::memcpy(span, message + protocol::kHeaderBytes, sizeof span);
  if (message[0] != protocol::kAskRows) fail("the run asked for no block");
  first = static_cast<std::size_t>(span[0]);
  count = static_cast<std::size_t>(span[1]);
  return true;
}

void write_all_at(int fd, const unsigned char* data, std::size_t n, std::size_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail(std::string("cannot write a block to shared memory: ") + std::strerror(errno));
    data += w;
    at += static_cast<std::size_t>(w);
    n -= static_cast<std::size_t>(w);
  }
}

// The rows read ahead, a step at a time, and the blocks served from them.
// Between steps the reader answers any request the rows read hold, so
// that the run retrieves the first block while the rest is read.
class ReadAhead {
 public:
  explicit ReadAhead(const sensors::L1bScene& scene)
      : scene_(scene),
        step_(std::max<std::size_t>(1, kStepPixels / scene.row_pixels())),
        window_(std::max<std::size_t>(1, kReadAheadPixels / scene.row_pixels())) {}

  void run() {
    std::size_t first = 0;
    std::size_t count = 0;
    for (;;) {
      const bool ahead = next_ < scene_.rows() && cached_rows() < window_;
      if (ahead && !request_waiting()) {
        read_step();
        continue;
      }
      if (!receive_request(first, count)) return;
      serve(first, count);
    }
  }

 private:
  // Rows read per step, and at most held ahead of the last request: about
  // this many pixels (the window some 37 MB of buffers).
  static constexpr std::size_t kStepPixels = std::size_t{1} << 14;
  static constexpr std::size_t kReadAheadPixels = std::size_t{1} << 18;

  static bool request_waiting() {
    pollfd p{protocol::kSocketFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  std::size_t cached_rows() const { return steps_.empty() ? 0 : next_ - steps_.front().first; }
  // The next step of rows; a failure is that of the request that needs
  // those rows, which reads them again.
  void read_step() {
    granule::RawRows raw;
    try {
      scene_.read_raw(next_, std::min(step_, scene_.rows() - next_), raw);
    } catch (const std::exception&) {
      window_ = 0;  // no more reading ahead: each request reads its own rows
      return;
    }
    next_ += raw.count;
    steps_.push_back(std::move(raw));
  }

  // Writes rows [first, first + count) to the shared memory file and tells
  // the run their buffers' sizes.
  void serve(std::size_t first, std::size_t count) {
    if (first > scene_.rows() || count > scene_.rows() - first || count == 0) {
      fail(scene_.path() + ": rows " + std::to_string(first) + " to " +
           std::to_string(first + count) + " are not all in the granule");
    }
    while (!steps_.empty() && steps_.front().first + steps_.front().count <= first) {
      steps_.erase(steps_.begin());
    }
    if (steps_.empty() || steps_.front().first > first || window_ == 0) {
      steps_.clear();
      next_ = first;
    }
    while (next_ < first + count) {
      granule::RawRows raw;
      scene_.read_raw(next_,
                      std::min(std::max(step_, first + count - next_), scene_.rows() - next_), raw);
      next_ += raw.count;
      steps_.push_back(std::move(raw));
    }
    // Each buffer's rows, one buffer after the other.
    const std::vector<std::vector<unsigned char>>& layout = steps_.front().values;
    granule::RawRows sizes;
    sizes.first = first;
    sizes.count = count;
    sizes.values.resize(layout.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < layout.size(); ++k) {
      if (layout[k].empty()) continue;
      const std::size_t row_bytes = layout[k].size() / steps_.front().count;
      for (const granule::RawRows& step : steps_) {
        const std::size_t from = std::max(first, step.first);
        const std::size_t to = std::min(first + count, step.first + step.count);
        if (from >= to) continue;
        write_all_at(protocol::kSharedFd, step.values[k].data() + (from - step.first) * row_bytes,
                     (to - from) * row_bytes, at);
        at += (to - from) * row_bytes;
      }
      sizes.values[k].resize(count * row_bytes);  // only its size is sent
    }
    if (!protocol::send_message(protocol::kSocketFd, protocol::kBlock,
                                sensors::encode_block_sizes(sizes))) {
      ::_exit(0);  // the run has gone
    }
  }

  const sensors::L1bScene& scene_;
  std::size_t step_;
  std::size_t window_;
  std::size_t next_ = 0;                 // the first row not read
  std::vector<granule::RawRows> steps_;  // rows [steps_.front().first, next_), in order
};

// Whether the file is a VIIRS L1B or cloud mask file.
bool is_viirs(const std::string& path) {
  try {
    return sensors::open_viirs_file(path) != nullptr;
  } catch (const granule::GranuleError&) {
    return false;
  }
}

void run(const Arguments& a) {
  // A probe's answer: an empty description.
  if (a.probe || a.probe_first) {
    if (a.files.empty() || !is_viirs(a.files.front())) fail("not a VIIRS file");
    protocol::send_message(protocol::kSocketFd, protocol::kScene, {});
    if (a.probe) return;
  }
  sensors::L1bScene scene(a.files, a.cloud_mask, a.instrument, sensors::product_readers(),
                          tell_opening);
  if (a.uncertainty) scene.read_own_uncertainty();
  if (!protocol::send_message(protocol::kSocketFd, protocol::kScene,
                              sensors::encode_scene_image(scene.image()))) {
    return;
  }
  ReadAhead(scene).run();
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments a = parse(argc, argv);
  if (a.memory_mb > 0 && !kSanitized) {
    // A damaged size that makes a library allocate without end fails here,
    // not in the machine's memory.
    const rlimit limit{static_cast<rlim_t>(a.memory_mb) << 20, static_cast<rlim_t>(a.memory_mb)
                                                                   << 20};
    ::setrlimit(RLIMIT_AS, &limit);
  }
  std::string where = a.files.empty() ? std::string("no file") : a.files.front();
  try {
    run(a);
  } catch (const std::bad_alloc&) {
    fail(where + ": not enough memory to read it (the reader's limit of " +
         std::to_string(a.memory_mb) + " MiB, LANDAOD_READER_MEMORY_MB)");
  } catch (const std::exception& e) {
    fail(e.what());
  }
  ::_exit(0);
}
