/*
 * Forks a child that reads a whole granule and sends one byte down a pipe after each step, while
 * the parent polls the pipe, gathers the bytes into a report and restarts a clock at each arrival.
 * The parent stops listening at end of file, on a stop request or after too long a silence. It
 * then reaps the child and turns the exit status and the report into a return value or a
 * GranuleError.
 */
#include "granule/isolated_check.h"

#include <fcntl.h>
#include <netcdf.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <vector>

#include "granule/granule_reader.h"

namespace aod::granule {

namespace {

// What the child writes to the pipe: one byte per block read, then either
// nothing (it read the whole granule) or kFailed and the reader's message.
constexpr char kBlockRead = '.';
constexpr char kFailed = 'E';
// The child's exit status when its reader threw.
constexpr int kReaderFailed = 3;

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // Any other error drops the rest of the data without telling the caller; the exit status still
    // reaches the parent.
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The child: reads everything, reports through `fd`, never returns.
[[noreturn]] void read_in_child(const std::string& path, int fd, pid_t parent) {
  // Killed with the run (also when it ended before this line); the
  // libraries' diagnostics are not the run's.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  std::string failure;
  try {
    const GranuleReader reader(path);
    write_all(fd, &kBlockRead, 1);
    for (const std::string& name : reader.coordinate_variables()) {
      int varid = -1;
      int dimid = -1;
      std::size_t len = 0;
      nc_inq_varid(reader.ncid(), name.c_str(), &varid);
      nc_inq_vardimid(reader.ncid(), varid, &dimid);
      nc_inq_dimlen(reader.ncid(), dimid, &len);
      std::vector<double> values(len);
      if (nc_get_var_double(reader.ncid(), varid, values.data()) != NC_NOERR) {
        throw GranuleError(path + ": cannot read a coordinate variable");
      }
      write_all(fd, &kBlockRead, 1);
    }
    // Whole rows per block: with 1354 pixels a row, 32768 / 1354 gives 24 rows. A row longer than
    // 32768 pixels would give 0 and the loop would never advance, hence the floor of 1.
    const std::size_t block = std::max<std::size_t>(1, kCheckBlockPixels / reader.row_pixels());
    RawRows raw;
    for (std::size_t first = 0; first < reader.rows(); first += block) {
      reader.read_raw(first, std::min(block, reader.rows() - first), raw);
      write_all(fd, &kBlockRead, 1);
    }
  } catch (const std::bad_alloc&) {
    failure = path + ": not enough memory to read it";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // The marker goes in front of the message. The bytes sent before it are all kBlockRead, so the
    // parent's first kFailed is this one even if the message contains that letter too.
    failure.insert(failure.begin(), kFailed);
    write_all(fd, failure.data(), failure.size());
    ::_exit(kReaderFailed);
  }
  // _exit: no library shutdown, no buffers of the parent flushed twice.
  ::_exit(0);
}

std::string signal_name(int sig) {
  const char* d = ::strsignal(sig);
  return d != nullptr ? std::string(d) : "signal " + std::to_string(sig);
}

}  // namespace

bool check_granule_in_child(const std::string& path, const std::function<bool()>& stop,
                            std::chrono::milliseconds no_progress) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw GranuleError(path + ": cannot start its check: " + std::strerror(errno));
  }
  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because the two closes may change errno.
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw GranuleError(path + ": cannot start its check: " + std::strerror(e));
  }
  if (pid == 0) {
    ::close(fds[0]);
    read_in_child(path, fds[1], parent);
  }
  ::close(fds[1]);
  // The parent's own write end had to be closed: while it stayed open, read would never report end
  // of file after the child ended.
  const int fd = fds[0];

  using Clock = std::chrono::steady_clock;
  auto last_progress = Clock::now();
  std::string report;
  bool hung = false;
  bool stopped = false;
  for (;;) {
    if (stop && stop()) {
      stopped = true;
      break;
    }
    // The limit is on silence, not on total time: a large file may take far longer as long as
    // bytes keep coming.
    if (Clock::now() - last_progress > no_progress) {
      hung = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The wait is cut at 100 ms so that a silent child cannot hold up the stop and hang tests
    // above.
    const int ready = ::poll(&p, 1, 100);
    if (ready <= 0) continue;  // a timeout, or a signal that the loop checks
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the child has ended
    // A long message may arrive over several reads, so it is searched only once the loop is over.
    report.append(buf, static_cast<std::size_t>(n));
    last_progress = Clock::now();
  }
  ::close(fd);
  // The kill must come before waitpid, which would otherwise block on a child that never ends.
  if (hung || stopped) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Stop and hang are settled before the signal test below, which would take the SIGKILL sent
  // above for a crash of the library.
  if (stopped) return false;
  if (hung) {
    throw GranuleError(
        path + ": the netCDF library stopped making progress reading it (no " + "block read in " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(no_progress).count()) +
        " s): the file is damaged");
  }
  if (WIFSIGNALED(status)) {
    throw GranuleError(path + ": the netCDF library crashed reading it (" +
                       signal_name(WTERMSIG(status)) + "): the file is damaged");
  }
  const std::size_t failed = report.find(kFailed);
  // Both signs are needed: a report of "..Emessage" with status 3 throws "message", while status 3
  // without the marker falls through to the plain status error.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kReaderFailed && failed != std::string::npos) {
    throw GranuleError(report.substr(failed + 1));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw GranuleError(path + ": its check ended with status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return true;
}

}  // namespace aod::granule
