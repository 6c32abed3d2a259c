#include "pipeline/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace aod::pipeline {

namespace {

// The file a path names once every symbolic link on its last component is
// followed, whether or not that file exists yet.
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return path;
    std::string link(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (link.front() != '/' && slash != std::string::npos) link = path.substr(0, slash + 1) + link;
    path = std::move(link);
  }
  return path;  // a loop: opening it will say so
}

// A name for a temporary file of process `pid` beside `name`, no longer
// than a name may be: .NAME.tmp-PID-N.
std::string temporary_name(const std::string& name, long pid, unsigned n) {
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u", pid, n);
  const std::size_t room = NAME_MAX - 1 - std::strlen(suffix);
  std::string out(1, '.');
  out.append(name, 0, room);
  out.append(suffix);
  return out;
}

std::string temporary_name(const std::string& name, unsigned n) {
  return temporary_name(name, static_cast<long>(::getpid()), n);
}

// The lock a writer holds on its named temporary file for as long as it
// has it open: an open file description's lock (not the process's), so
// that the file libraries' own opening and closing of the file by name
// leave it in place, and the system drops it when the writer dies.
struct flock whole_file_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The process and number of a named temporary of `name`, when `entry` is
// one.
bool parse_temporary(const std::string& entry, const std::string& name, long& pid, unsigned& n) {
  const std::size_t tmp = entry.rfind(".tmp-");
  if (entry.empty() || entry[0] != '.' || tmp == std::string::npos) return false;
  if (std::sscanf(entry.c_str() + tmp, ".tmp-%ld-%u", &pid, &n) != 2 || pid <= 0) return false;
  return temporary_name(name, pid, n) == entry;
}

// Whether the process `pid` is gone (another user's process is not).
bool process_gone(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the named temporaries of `name` in the directory `dir_fd` that
// writers which died left behind: those whose process is gone and which
// no open file holds locked.  A writer that is still running keeps its own.
void remove_dead_temporaries(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> dead;
  while (const dirent* e = ::readdir(dir)) {
    const std::string entry = e->d_name;
    long pid = 0;
    unsigned n = 0;
    if (!parse_temporary(entry, name, pid, n) || !process_gone(pid)) continue;
    const int f = ::openat(dir_fd, entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (f < 0) continue;
    struct stat st {};
    struct flock lock = whole_file_lock();
    const bool unlocked = ::fstat(f, &st) == 0 && S_ISREG(st.st_mode) &&
                          ::fcntl(f, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
    ::close(f);
    if (unlocked) dead.push_back(entry);
  }
  ::closedir(dir);
  for (const std::string& entry : dead) ::unlinkat(dir_fd, entry.c_str(), 0);
}

}  // namespace

OutputFile::OutputFile(const std::string& target, CancelFlag* cancel, bool named_temporary)
    : target_(target) {
  if (target == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw OutputError(target + ": is a directory");
    if (S_ISBLK(st.st_mode)) {
      throw OutputError(target + ": is a block device: it is neither written nor replaced");
    }
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      // Opened by the name given: the kernel follows every link, those of
      // /dev/stdout into /proc included.
      open_direct(target, st, cancel);
      return;
    }
    mode_ = st.st_mode & 07777;  // a replaced file keeps its permissions
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
  }
  // The file to replace, and the directory its replacement is made in.
  const std::string path = resolve_links(target);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir_.assign(1, '.');
  } else {
    dir_.assign(path, 0, slash == 0 ? 1 : slash);
  }
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.size() > NAME_MAX) {
    errno = ENAMETOOLONG;  // an unnamed file would find out only at the end
    fail("cannot create");
  }
  open_temporary(named_temporary);
}

void OutputFile::open_direct(const std::string& path, const struct stat& st, CancelFlag* cancel) {
  owned_ = true;
  if (S_ISSOCK(st.st_mode)) {
    // A socket the process already holds (/dev/stdout of a socket pair) is
    // written through its descriptor; a socket file is connected to.
    for (const int held : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat h {};
      if (::fstat(held, &h) == 0 && h.st_dev == st.st_dev && h.st_ino == st.st_ino) {
        fd_ = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) fail("cannot open");
        return;
      }
    }
  }
  for (;;) {
    check(cancel);
    {
      const CancelFlag::Blocking waiting(cancel);
      check(cancel);
      if (S_ISSOCK(st.st_mode)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ >= 0 && path.size() < sizeof addr.sun_path) {
          std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
          if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            const int e = errno;
            ::close(fd_);
            fd_ = -1;
            errno = e;
          }
        } else if (fd_ >= 0) {
          ::close(fd_);
          fd_ = -1;
          errno = ENAMETOOLONG;
        }
      } else {
        // A FIFO's open waits for its reader.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      }
    }
    if (fd_ >= 0) return;
    if (errno != EINTR) fail("cannot open");
  }
}

void OutputFile::open_temporary(bool named) {
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) fail("cannot create");
  owned_ = true;
  atomic_ = true;
  // An unnamed file leaves nothing behind whatever ends the run.
  if (!named) {
    fd_ = ::openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode_));
    if (fd_ >= 0) return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) fail("cannot create");
  }
  // A file system without unnamed files, or a writer that opens the file
  // by name: a named one beside the target, locked while it is written.
  // The temporaries of earlier writers of this target that were killed go
  // first.
  remove_dead_temporaries(dir_fd_, name_);
  for (unsigned n = 0;; ++n) {
    temp_name_ = temporary_name(name_, n);
    fd_ = ::openat(dir_fd_, temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // A file system without such locks keeps the temporary from a later
      // run's removal (it removes only files it finds unlocked).
      struct flock lock = whole_file_lock();
      ::fcntl(fd_, F_OFD_SETLK, &lock);
      return;
    }
    if (errno != EEXIST) {
      temp_name_.clear();
      fail("cannot create");
    }
  }
}

OutputFile::~OutputFile() {
  if (!temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  if (owned_ && fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

std::string OutputFile::shown_name() const { return target_ == "-" ? "standard output" : target_; }

void OutputFile::fail(const char* what) const {
  throw OutputError(shown_name() + ": " + what + ": " + std::strerror(errno));
}

void OutputFile::write(std::string_view s, CancelFlag* cancel) {
  while (!s.empty()) {
    check(cancel);
    ssize_t n = 0;
    {
      const CancelFlag::Blocking waiting(cancel);
      check(cancel);
      n = ::write(fd_, s.data(), s.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    s.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  // Start writing a file back to disk as it grows, so that the fsync of
  // commit() finds little left to do.
  if (atomic_ && written_ - flushed_ >= kWriteBackBytes) {
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
}

std::string OutputFile::temp_path() const {
  if (!atomic_ || temp_name_.empty()) {
    throw OutputError(shown_name() + ": NetCDF output needs a regular file");
  }
  return dir_ + "/" + temp_name_;
}

void OutputFile::commit() {
  if (!atomic_) return;
  if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0 || (::fsync(fd_) != 0 && errno != EINVAL)) {
    fail("cannot write");
  }
  if (temp_name_.empty()) {
    // Give the unnamed file a temporary name, then move it over the target
    // (a link cannot replace a file).
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    for (unsigned n = 0;; ++n) {
      const std::string name = temporary_name(name_, n);
      if (::linkat(AT_FDCWD, proc.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          (errno == ENOENT && ::linkat(fd_, "", dir_fd_, name.c_str(), AT_EMPTY_PATH) == 0)) {
        temp_name_ = name;
        break;
      }
      if (errno != EEXIST) fail("cannot replace");
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("cannot write");
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) fail("cannot replace");
  temp_name_.clear();
  atomic_ = false;
}

}  // namespace aod::pipeline
