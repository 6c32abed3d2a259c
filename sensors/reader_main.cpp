// retrieve_land_aod_reader: the process that parses a sensor's L1B files
// for a run (sensors/scene_apart.h), so that a file that makes the HDF4 or
// netCDF library crash, hang or write past its buffers harms only this
// process.  Started by the run, never by hand:
//
//   retrieve_land_aod_reader [--uncertainty] [--instrument NAME]
//       [--cloud-mask FILE] [--memory-mb N] -- FILE...
//
// with its socket to the run on descriptor 3 and the shared memory file
// of the blocks on 4 (sensors/reader_protocol.h).  It limits its own
// address space to N MiB, opens the scene, describes it, then reads ahead
// and answers each block asked for until the run closes the socket.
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

// Rows read ahead: about this many pixels (some 37 MB of buffers), while
// the run loads its data set or retrieves the block before.
constexpr std::size_t kReadAheadPixels = std::size_t{1} << 18;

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

// The rows read ahead, and the blocks served from them.
class ReadAhead {
 public:
  explicit ReadAhead(const sensors::L1bScene& scene)
      : scene_(scene), rows_(std::max<std::size_t>(1, kReadAheadPixels / scene.row_pixels())) {}

  // Reads rows from `first` on: at least `count`, and as many as the
  // read-ahead holds.
  void read_from(std::size_t first, std::size_t count) {
    if (first >= scene_.rows()) return;
    const std::size_t n = std::min(scene_.rows() - first, std::max(count, rows_));
    scene_.read_raw(first, n, cache_);
  }
  // The same ahead of any request: a failure is the request's that needs
  // those rows, which reads them again.
  void read_ahead_from(std::size_t first, std::size_t count) {
    try {
      read_from(first, count);
    } catch (const std::exception&) {
      cache_.values.clear();
    }
  }
  bool holds(std::size_t first, std::size_t count) const {
    return !cache_.values.empty() && first >= cache_.first &&
           first + count <= cache_.first + cache_.count;
  }

  // Writes rows [first, first + count) to the shared memory file and tells
  // the run their buffers' sizes.
  void serve(std::size_t first, std::size_t count) {
    if (first > scene_.rows() || count > scene_.rows() - first || count == 0) {
      fail(scene_.path() + ": rows " + std::to_string(first) + " to " +
           std::to_string(first + count) + " are not all in the granule");
    }
    if (!holds(first, count)) read_from(first, count);
    granule::RawRows sizes;
    sizes.first = first;
    sizes.count = count;
    sizes.values.resize(cache_.values.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < cache_.values.size(); ++k) {
      const std::vector<unsigned char>& v = cache_.values[k];
      if (v.empty()) continue;
      const std::size_t row_bytes = v.size() / cache_.count;
      const std::size_t n = count * row_bytes;
      write_all_at(protocol::kSharedFd, v.data() + (first - cache_.first) * row_bytes, n, at);
      sizes.values[k].resize(n);  // only its size is sent
      at += n;
    }
    if (!protocol::send_message(protocol::kSocketFd, protocol::kBlock,
                                sensors::encode_block_sizes(sizes))) {
      ::_exit(0);  // the run has gone
    }
    // The next block, while the run retrieves this one.
    if (!holds(first + count, count)) read_ahead_from(first + count, count);
  }

 private:
  const sensors::L1bScene& scene_;
  std::size_t rows_;
  granule::RawRows cache_;
};

void run(const Arguments& a) {
  sensors::L1bScene scene(a.files, a.cloud_mask, a.instrument, sensors::product_readers(),
                          tell_opening);
  if (a.uncertainty) scene.read_own_uncertainty();
  if (!protocol::send_message(protocol::kSocketFd, protocol::kScene,
                              sensors::encode_scene_image(scene.image()))) {
    return;
  }
  ReadAhead ahead(scene);
  ahead.read_ahead_from(0, 1);
  std::size_t first = 0;
  std::size_t count = 0;
  while (receive_request(first, count)) ahead.serve(first, count);
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments a = parse(argc, argv);
  if (a.memory_mb > 0 && !kSanitized) {
    // A damaged size that makes a library allocate without end fails here,
    // not in the machine's memory.
    const rlimit limit{static_cast<rlim_t>(a.memory_mb) << 20, static_cast<rlim_t>(a.memory_mb) << 20};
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
