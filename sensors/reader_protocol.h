// What the reader process (sensors/reader_main.cpp) and the process that
// keeps the results (sensors/scene_apart.cpp) say to each other over their
// socket.  Each message is a kind byte, a 64-bit length and that many
// bytes.  The results' process asks for blocks of rows (kAskRows: the
// first row and the count, 64-bit each); the reader answers each with
// kBlock, the sizes of the block's buffers (sensors/scene_image.h), their
// bytes lying one after the other from the start of the shared memory
// file.  Before that it says which file it opens (kOpening, the path) and
// describes the scene (kScene); kFailed, the reader's one-line message,
// ends it at any step.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace aod::sensors::reader_protocol {

enum Kind : char {
  kOpening = 'F',
  kScene = 'M',
  kBlock = 'B',
  kFailed = 'E',
  kAskRows = 'R',
};

// The descriptors the reader process is started with.
inline constexpr int kSocketFd = 3;
inline constexpr int kSharedFd = 4;

// The reader's exit status after kFailed.
inline constexpr int kFailedStatus = 3;

// The length of one header: the kind and the payload's length.
inline constexpr std::size_t kHeaderBytes = 1 + sizeof(std::uint64_t);

// Writes all of `data`; false when the other end has gone.
inline bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool send_message(int fd, Kind kind, std::string_view payload) {
  char header[kHeaderBytes];
  header[0] = kind;
  const auto n = static_cast<std::uint64_t>(payload.size());
  std::memcpy(header + 1, &n, sizeof n);
  return send_all(fd, header, sizeof header) && send_all(fd, payload.data(), payload.size());
}

}  // namespace aod::sensors::reader_protocol
