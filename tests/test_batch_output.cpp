// Where the batch program's output goes, and how a run ends when stopped:
// every kind of output target, no debris after SIGKILL, and a prompt end
// on SIGTERM while the output pipe is blocked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "program_paths.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Starts `argv` with standard input from /dev/null, standard output on
// `out_fd` and standard error into `err_file`.
pid_t start(const std::vector<std::string>& argv, int out_fd, const fs::path& err_file) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string err = err_file.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || e < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out_fd, 1);
    ::dup2(e, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// A guard against a hang, not a time limit: the runs here take a second or
// two at most, under the sanitizers and on a loaded machine included.
constexpr std::chrono::seconds kHangGuard{300};

// The exit status, or 128 + the signal that ended the process; a process
// still running after `limit` is killed, the test fails saying so, and -2
// is returned.
int wait_for(pid_t pid, std::chrono::seconds limit = kHangGuard) {
  const Clock::time_point end = Clock::now() + limit;
  int ws = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (r < 0) return -1;
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      ADD_FAILURE() << "process " << pid << " still running " << limit.count()
                    << " s after it was started or signalled: killed (hang guard)";
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Everything written into a FIFO already open for reading (non-blocking)
// until its writer closes it; fails the test when the writer has not closed
// it within the hang guard.
std::string read_fifo(int fd) {
  const Clock::time_point end = Clock::now() + kHangGuard;
  std::string got;
  char buf[1 << 16];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      return got;
    }
  }
  ADD_FAILURE() << "the FIFO's writer had not closed it after " << kHangGuard.count()
                << " s (hang guard)";
  return got;
}

class BatchOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new e2e::TempDir("batch_output_data");
    // The shared demo data of seed 5 (e2e_harness.h), linked in beside the
    // inputs and the captured standard errors of the runs.
    for (const auto& e : fs::directory_iterator(e2e::shared_demo_data("VIIRS", 5))) {
      fs::create_symlink(e.path(), data_->path() / e.path().filename());
    }
    // A small input, and one long enough that a one-thread run lasts a
    // second or more.
    const std::string header =
        "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
        "longitude,latitude,height_km,month\n";
    const std::string row = "0.11475,0.08620,0.12000,35.0,150.0,20.0,30.0,-60.30,-10.20,0.20,8\n";
    std::string small = header;
    for (int i = 0; i < 10; ++i) small += row;
    write_bytes(data_->path() / "small.csv", small);
    std::string big = header;
    big.reserve(header.size() + 400000 * row.size());
    for (int i = 0; i < 400000; ++i) big += row;
    write_bytes(data_->path() / "big.csv", big);
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }

  static std::vector<std::string> batch(const std::string& input, const std::string& output,
                                        const char* threads = "2") {
    return {e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"),
            "--instrument",
            "VIIRS",
            "--data",
            data_->path().string(),
            "--threads",
            threads,
            "-q",
            "-o",
            output,
            (data_->path() / input).string()};
  }

  // Runs to the end with standard output discarded.
  static int run(const std::vector<std::string>& argv, const fs::path& err) {
    const int out = ::open("/dev/null", O_WRONLY);
    const pid_t pid = start(argv, out, err);
    ::close(out);
    return wait_for(pid);
  }

  static e2e::TempDir* data_;
};

e2e::TempDir* BatchOutput::data_ = nullptr;

// Each kind of output target gets the same bytes; only a regular file (or
// a new name) is replaced, and through a symbolic link the file it points
// to; no temporary file is left.
TEST_F(BatchOutput, EveryKindOfTarget) {
  e2e::TempDir ref_dir;
  ASSERT_EQ(run(batch("small.csv", (ref_dir.path() / "ref.csv").string()), ref_dir.path() / "e"),
            0);
  const std::string want = read_bytes(ref_dir.path() / "ref.csv");
  ASSERT_FALSE(want.empty());

  enum class Kind { regular, link, fifo, device, long_name, stdout_pipe };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"regular file, replaced", Kind::regular}, {"symbolic link, kept", Kind::link},
      {"FIFO read by a child", Kind::fifo},      {"character device", Kind::device},
      {"254-character name", Kind::long_name},   {"/dev/stdout, a pipe", Kind::stdout_pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir;
    const fs::path err = ref_dir.path() / "err.txt";
    fs::path target = dir.path() / "out.csv";
    fs::path written = target;  // where the output is to be read
    std::string got;
    std::thread reader;
    int fifo = -1;
    switch (c.kind) {
      case Kind::regular:
        write_bytes(target, "older contents\n");
        ::chmod(target.c_str(), 0640);
        break;
      case Kind::link:
        written = dir.path() / "real.csv";
        write_bytes(written, "older contents\n");
        fs::create_symlink("real.csv", target);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << std::strerror(errno);
        fifo = ::open(target.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fifo, 0) << std::strerror(errno);
        reader = std::thread([&] { got = read_fifo(fifo); });
        break;
      case Kind::device:
        // The null device, made here rather than touching /dev/null.
        if (::mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
          std::cout << "device case not run: mknod: " << std::strerror(errno) << '\n';
          continue;
        }
        break;
      case Kind::long_name:
        target = written = dir.path() / (std::string(250, 'n') + ".csv");
        break;
      case Kind::stdout_pipe:
        target = "/dev/stdout";
        break;
    }
    const std::vector<std::string> before = names_in(dir.path());
    if (c.kind == Kind::stdout_pipe) {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      const pid_t pid = start(batch("small.csv", target.string()), p[1], err);
      ::close(p[1]);
      reader = std::thread([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) {
          got.append(buf, static_cast<std::size_t>(n));
        }
      });
      EXPECT_EQ(wait_for(pid), 0) << read_bytes(err);
      reader.join();
      ::close(p[0]);
    } else {
      EXPECT_EQ(run(batch("small.csv", target.string()), err), 0) << read_bytes(err);
    }
    if (reader.joinable()) reader.join();
    if (fifo >= 0) ::close(fifo);

    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    switch (c.kind) {
      case Kind::regular:
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0640U) << "a replaced file keeps its permissions";
        EXPECT_EQ(read_bytes(written), want);
        break;
      case Kind::link:
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        EXPECT_EQ(read_bytes(written), want);
        break;
      case Kind::fifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
        EXPECT_EQ(got, want);
        break;
      case Kind::device:
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
        break;
      case Kind::long_name:
        EXPECT_EQ(read_bytes(written), want);
        break;
      case Kind::stdout_pipe:
        EXPECT_EQ(got, want);
        break;
    }
    std::vector<std::string> after = names_in(dir.path());
    if (c.kind == Kind::long_name)
      after.erase(std::find(after.begin(), after.end(), written.filename().string()));
    EXPECT_EQ(after, before) << "no other file appears";
  }
}

// Killed in the middle of the run, the program leaves nothing in the
// output's directory.
TEST_F(BatchOutput, SigkillLeavesNoFile) {
  e2e::TempDir dir;
  const int out = ::open("/dev/null", O_WRONLY);
  const pid_t pid = start(batch("big.csv", (dir.path() / "out.csv").string(), "1"), out,
                          data_->path() / "kill.err");
  ::close(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, WNOHANG), 0) << "the run ended before it was killed";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_for(pid), 128 + SIGKILL);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// SIGTERM ends a run even while its output, a pipe whose reader has
// stopped reading, is full (a write blocked for good would hang it).
TEST_F(BatchOutput, SigtermEndsARunBlockedOnItsOutput) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const fs::path err = data_->path() / "term.err";
  const pid_t pid = start(batch("big.csv", "-", "2"), pipe_fds[1], err);
  ::close(pipe_fds[1]);
  // Let the pipe fill; nothing reads it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, WNOHANG), 0) << "the run ended on its own";
  ::kill(pid, SIGTERM);
  const int status = wait_for(pid, std::chrono::seconds(60));
  ::close(pipe_fds[0]);
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_NE(read_bytes(err).find("interrupted: the output is incomplete"), std::string::npos)
      << read_bytes(err);
}

// A NetCDF output is written to a named temporary file beside it, which
// SIGKILL leaves behind; the next run on that target removes it, and the
// temporaries of writers still at work (a process alive, a lock held)
// and those of other targets stay.
TEST_F(BatchOutput, TheNextRunRemovesTheTemporaryOfAKilledOne) {
  e2e::TempDir dir;
  const std::string out = (dir.path() / "out.nc").string();
  const int devnull = ::open("/dev/null", O_WRONLY);
  const pid_t pid = start(batch("big.csv", out, "1"), devnull, data_->path() / "kill.err");
  ::close(devnull);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, WNOHANG), 0) << "the run ended before it was killed";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_for(pid), 128 + SIGKILL);
  const std::string left = ".out.nc.tmp-" + std::to_string(pid) + "-0";
  ASSERT_EQ(names_in(dir.path()), std::vector<std::string>{left});

  // A temporary whose process number is this one's (alive), one of a gone
  // process that an open file holds locked, and one of another target.
  const std::string alive = ".out.nc.tmp-" + std::to_string(::getpid()) + "-0";
  const std::string locked = ".out.nc.tmp-" + std::to_string(pid) + "-1";
  const std::string other = ".other.nc.tmp-" + std::to_string(pid) + "-0";
  for (const std::string& name : {alive, locked, other}) write_bytes(dir.path() / name, "x");
  const int held = ::open((dir.path() / locked).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
  EXPECT_EQ(run(batch("small.csv", out), data_->path() / "again.err"), 0)
      << read_bytes(data_->path() / "again.err");
  ::close(held);
  std::vector<std::string> kept{alive, locked, other, "out.nc"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir.path()), kept);
}

// A file system that fills up under the output (a file-size limit, with
// its signal ignored, makes every write past it fail as on a full disk):
// the run says so in one line of its own, none of the file libraries'
// diagnostics, exits with status 1 and leaves nothing behind.
TEST_F(BatchOutput, AFullFileSystemIsOneLine) {
  const fs::path granule = e2e::shared_demo_data_with_granule("VIIRS") / "granule.nc";
  for (const char* name : {"out.nc", "out.csv"}) {
    SCOPED_TRACE(name);
    e2e::TempDir dir;
    const fs::path err = data_->path() / "full.err";
    std::vector<std::string> argv = batch("small.csv", (dir.path() / name).string());
    argv.back() = granule.string();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string err_name = err.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const rlimit limit{256 * 1024, 256 * 1024};  // bytes: a fraction of either output
      const int in = ::open("/dev/null", O_RDONLY);
      const int e = ::open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || e < 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
      ::signal(SIGXFSZ, SIG_IGN);
      ::dup2(in, 0);
      ::dup2(in, 1);
      ::dup2(e, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    EXPECT_EQ(wait_for(pid), 1);
    const std::string said = read_bytes(err);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("retrieve_land_aod_batch: " + (dir.path() / name).string() + ": ", 0), 0U)
        << said;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
