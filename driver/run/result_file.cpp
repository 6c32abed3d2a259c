/*
 * Writes a file through a POSIX descriptor and turns failed system calls into text::InputError.
 * written_ counts the bytes accepted so far, and both ftruncate calls cut a regular file to that
 * length.
 */
#include "driver/run/result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace aod {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

ResultFile::ResultFile(std::string path) : path_(std::move(path)) {
  fd_ = text::FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT, 0666));
  if (!fd_) throw text::InputError(path_, 0, "cannot create: " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    throw text::InputError(path_, 0, "cannot create: " + errno_text(errno));
  }
  regular_ = S_ISREG(st.st_mode);
}

void ResultFile::fail_write() const {
  // Saved first, since ftruncate may change errno before the message is built.
  const int error = errno;
  // The bytes that did reach the file stay, and nothing of what it held.
  if (regular_) (void)::ftruncate(fd_.get(), static_cast<off_t>(written_));
  throw text::InputError(path_, 0, "cannot write: " + errno_text(error));
}

void ResultFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_write();
    }
    written_ += static_cast<std::size_t>(n);
    // A short write leaves the rest in the view: 3 of 10 bytes taken means 7 on the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (regular_ && ::ftruncate(fd_.get(), static_cast<off_t>(written_)) != 0) fail_write();
}

void ResultFile::close() {
  text::FileDescriptor fd = std::move(fd_);
  // Giving up ownership first keeps a destructor from closing the descriptor again.
  if (::close(fd.release()) != 0) {
    throw text::InputError(path_, 0, "cannot write: " + errno_text(errno));
  }
}

}  // namespace aod
