/*
 * Writes through a file descriptor, with temp_ telling whether an unfinished file exists: it is
 * set once the constructor has created one and cleared when commit() has renamed it. While it is
 * set the destructor removes the file, also after a failed commit(). Standard output never sets
 * it, so commit() and the destructor leave it alone.
 */
#include "batch/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace aod::batch {

namespace fs = std::filesystem;

OutputFile::OutputFile(const std::string& target) : target_(target) {
  if (is_stdout()) {
    fd_ = STDOUT_FILENO;
    return;
  }
  std::error_code ec;
  if (fs::is_directory(target, ec)) throw OutputError(target + ": is a directory");
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode_ = st.st_mode & 07777;  // a replaced file keeps its permissions
  } else {
    // umask() can only be read by setting it, so it is put back at once; a mask of 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
  }
  // In the target's directory, so that rename() stays within one file system.
  std::string pattern = target + ".tmp-XXXXXX";
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) fail("cannot create");
  temp_ = pattern;
}

OutputFile::~OutputFile() {
  if (temp_.empty()) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(temp_.c_str());
}

std::string OutputFile::shown_name() const { return is_stdout() ? "standard output" : target_; }

void OutputFile::fail(const char* what) const {
  throw OutputError(shown_name() + ": " + what + ": " + std::strerror(errno));
}

void OutputFile::write(std::string_view s, CancelFlag* cancel) {
  while (!s.empty()) {
    check(cancel);
    ssize_t n = 0;
    {
      const CancelFlag::Blocking waiting(cancel);
      // Checked again inside the guard, for a stop raised since the first check.
      check(cancel);
      n = ::write(fd_, s.data(), s.size());
    }
    if (n < 0) {
      // Back to the check, since the signal may have been the stop.
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    s.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  // Start writing a file back to disk as it grows, so that the fsync of
  // commit() finds little left to do.
  if (!temp_.empty() && written_ - flushed_ >= kWriteBackBytes) {
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
}

void OutputFile::commit() {
  if (temp_.empty()) return;
  // mkstemp() gives access to the owner alone, hence the fchmod(); EINVAL means the file does not
  // support syncing, which is let pass.
  if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0 || (::fsync(fd_) != 0 && errno != EINVAL)) {
    fail("cannot write");
  }
  const int fd = fd_;
  // Cleared first, so that the destructor does not close the descriptor again if close() fails.
  fd_ = -1;
  if (::close(fd) != 0) fail("cannot write");
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail("cannot replace");
  temp_.clear();
}

}  // namespace aod::batch
