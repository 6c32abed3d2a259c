#include "pipeline/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "driver/text/text_records.h"
#include "pipeline/csv.h"

namespace aod::pipeline {

namespace {
// A quoted header name still open this far in is taken as unclosed.
constexpr std::size_t kMaxQuotedHeaderBytes = 1024 * 1024;
// The first bytes kept to say what an input that is not CSV is.
constexpr std::size_t kHeadBytes = 4096;
}  // namespace

std::size_t StringSource::read(char* dst, std::size_t size) {
  const std::size_t n = std::min(size, text_.size());
  std::memcpy(dst, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

InputFile::InputFile(const std::string& name, CancelFlag* cancel) : cancel_(cancel) {
  const bool is_stdin = name == "-";
  shown_ = is_stdin ? "standard input" : name;
  if (is_stdin) {
    fd_ = STDIN_FILENO;
  } else {
    // The open of a FIFO waits for its writer: as long as a read may, and
    // ended by a request to stop in the same way.
    for (;;) {
      check(cancel_);
      {
        const CancelFlag::Blocking waiting(cancel_);
        check(cancel_);
        fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      }
      if (fd_ >= 0 || errno != EINTR) break;
    }
  }
  if (fd_ < 0) throw text::InputError(shown_, 0, std::string("cannot open: ") + strerror(errno));
  owned_ = !is_stdin;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int e = errno;
    if (owned_) ::close(fd_);
    throw text::InputError(shown_, 0, std::string("cannot read: ") + strerror(e));
  }
  if (S_ISDIR(st.st_mode)) {
    if (owned_) ::close(fd_);
    throw text::InputError(shown_, 0, "is a directory, not a file");
  }
  if (S_ISREG(st.st_mode)) {
    size_ = static_cast<std::uint64_t>(st.st_size);
    // Read once from start to end: ask for read-ahead to match.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
}

InputFile::~InputFile() {
  if (owned_) ::close(fd_);
}

std::size_t InputFile::read_fd(char* dst, std::size_t size) {
  for (;;) {
    check(cancel_);
    ssize_t n = 0;
    {
      const CancelFlag::Blocking waiting(cancel_);
      check(cancel_);
      n = ::read(fd_, dst, size);
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) {
      throw text::InputError(shown_, 0, std::string("cannot read: ") + strerror(errno));
    }
  }
}

bool InputFile::read_header(std::string& line) {
  // Read in blocks until the first line end; what follows it is kept.
  constexpr std::size_t kStep = 1 << 16;
  std::string buf;
  csv::RecordScanner scanner(kMaxQuotedHeaderBytes);
  scanner.start(0);
  for (;;) {
    const std::size_t old = buf.size();
    buf.resize(old + kStep);
    const std::size_t n = read_fd(buf.data() + old, kStep);
    buf.resize(old + n);
    // The header is a CSV record: a line end inside a quoted name is part
    // of it (a quote still open at the end of the input is unclosed).
    std::size_t nl = scanner.find(buf);
    if (nl == std::string::npos && n == 0) nl = scanner.end_at_input_end(buf);
    if (nl != std::string::npos || n == 0) {
      if (buf.empty()) return false;
      head_.assign(buf, 0, std::min<std::size_t>(buf.size(), kHeadBytes));
      const std::size_t end = nl == std::string::npos ? buf.size() : nl;
      line.assign(buf, 0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ahead_ = nl == std::string::npos ? std::string() : buf.substr(nl + 1);
      ahead_pos_ = 0;
      return true;
    }
  }
}

std::size_t InputFile::read(char* dst, std::size_t size) {
  if (ahead_pos_ < ahead_.size()) {
    const std::size_t n = std::min(size, ahead_.size() - ahead_pos_);
    std::memcpy(dst, ahead_.data() + ahead_pos_, n);
    ahead_pos_ += n;
    if (ahead_pos_ == ahead_.size()) std::string().swap(ahead_);
    return n;
  }
  return read_fd(dst, size);
}

}  // namespace aod::pipeline
