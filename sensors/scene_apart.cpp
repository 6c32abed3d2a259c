/*
 * Starts the reader program as a child process and turns its answers, or the lack of them, into
 * scenes, rows and errors. A ReaderProcess spawns the child with a socket and a memory file, and
 * its receive is the single way in for messages: cancellation, a stall, a crash and a reported
 * failure all surface there as exceptions. PendingScene keeps the process while the files are
 * being opened, then hands it to the L1bScene, which asks it for rows through RowFeed. The first
 * failure ends the child for good, and its message is kept for every later read.
 */
#include "sensors/scene_apart.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "granule/granule_error.h"
#include "pipeline/file_signature.h"
#include "sensors/reader_protocol.h"
#include "sensors/scene_image.h"

extern char** environ;

namespace aod::sensors {

namespace {

using granule::GranuleError;
namespace protocol = reader_protocol;

// The longest description of a scene the reader may send: its strings and
// the scan times of a granule, with room to spare.
constexpr std::uint64_t kMaxMessageBytes = std::uint64_t{64} << 20;
// How often a wait for the reader looks at the run's cancel flag.
constexpr int kPollMs = 100;

// Joins the names for messages: "a.nc" and "b.nc" give "a.nc, b.nc"; an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& files) {
  std::string s;
  for (const std::string& f : files) s += (s.empty() ? "" : ", ") + f;
  return s;
}

std::string signal_name(int sig) {
  const char* d = ::strsignal(sig);
  return d != nullptr ? std::string(d) : "signal " + std::to_string(sig);
}

// A whole positive number of the environment variable `name`, or `otherwise`.
std::size_t positive_setting(const char* name, std::size_t otherwise) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return otherwise;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  // strtoull takes a minus sign and wraps the value, so the sign is refused by itself; text such
  // as "60s" leaves *end at 's'. The cap of 2^40 keeps the callers' arithmetic within 64 bits:
  // 1000 * 2^40 milliseconds fits, and so does 2^40 MiB, which is 2^60 bytes.
  if (errno != 0 || *end != '\0' || n == 0 || *v == '-' || n > (std::size_t{1} << 40)) {
    throw GranuleError(std::string(name) + "=" + v + ": not a positive whole number");
  }
  return static_cast<std::size_t>(n);
}

// Moves a descriptor above those the reader is given, so that placing it
// there is a copy that clears its close-on-exec flag.
int above_reader_fds(int fd) {
  // The lowest free descriptor from 10 up, or -1 on failure; the one passed in is closed either
  // way, so the caller must go on with the result alone.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

// Owns the child's pid, this end of the socket and the memory file. Requests carry no number: one
// is sent at a time and its answer is awaited before the next, so calls must not overlap. Once
// failure_ is set, the child has been reaped and both descriptors are closed.
class ReaderProcess final : public RowFeed {
 public:
  ReaderProcess(const std::vector<std::string>& args, const std::vector<std::string>& files,
                const ReaderLimits& limits, pipeline::CancelFlag* cancel)
      : files_(files), limits_(limits), cancel_(cancel) {
    start(args);
  }
  ~ReaderProcess() override { stop(); }
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  // The flag is kept as a bare pointer and looked at in each later wait, so it must outlive those
  // waits or be replaced here; null means no cancelling.
  void watch(pipeline::CancelFlag* cancel) { cancel_ = cancel; }

  // Whether the reader described something (a probe's answer), or failed.
  bool described() {
    // A kFailed answer does not come back as a kind: receive throws it as a GranuleError, which
    // the callers turn into false.
    const auto [kind, payload] = receive();
    return kind == protocol::kScene;
  }

  // The scene's description, or the reader's error.
  SceneImage scene() {
    // The reader may name several files before the scene comes; the last one named is what a crash
    // or stall is blamed on.
    for (;;) {
      const auto [kind, payload] = receive();
      if (kind == protocol::kOpening) {
        opening_ = payload;
      } else if (kind == protocol::kScene) {
        // All files are open now, so a later failure while reading rows is reported against the
        // whole list.
        opening_.clear();
        return decode_scene_image(payload, files_.front());
      } else {
        malformed();
      }
    }
  }

  void read(std::size_t first, std::size_t count, granule::RawRows& raw) override {
    // A reader that has failed has gone: each later block fails as it did.
    if (!failure_.empty()) throw GranuleError(failure_);
    // The payload is two 64-bit numbers in the machine's own byte order, first row then count,
    // just as the reader copies them out.
    std::string ask(2 * sizeof(std::uint64_t), '\0');
    const std::uint64_t span[2] = {first, count};
    std::memcpy(ask.data(), span, sizeof span);
    // A reader that has ended has said why first: its answer is read
    // whether the request reached it or not.
    protocol::send_message(sock_, protocol::kAskRows, ask);
    const auto [kind, payload] = receive();
    if (kind != protocol::kBlock) malformed();
    // The first two numbers are the block's first row and row count; the buffer sizes follow from
    // index 2, so 5 numbers describe 3 buffers.
    const std::vector<std::size_t> sizes = decode_block_sizes(payload, files_.front());
    struct stat st {};
    // The memory file starts empty and grows as the reader writes. Its real size bounds what the
    // answer may claim, before anything is allocated on the strength of it.
    if (::fstat(shared_, &st) != 0) malformed();
    const auto available = static_cast<std::size_t>(st.st_size);
    std::size_t at = 0;
    for (std::size_t k = 2; k < sizes.size(); ++k) {
      // Comparing with what is left, instead of adding first, cannot overflow, as at never exceeds
      // available. With 100 bytes available and sizes 60 and 50, the second is refused because 50
      // > 100 - 60.
      if (sizes[k] > available - at) malformed();
      at += sizes[k];
    }
    raw.first = sizes[0];
    raw.count = sizes[1];
    raw.values.resize(sizes.size() - 2);
    // raw may come from an earlier block, so nothing of its former contents may stay beside the
    // new buffers.
    raw.chunks.clear();
    at = 0;
    for (std::size_t k = 2; k < sizes.size(); ++k) {
      std::vector<unsigned char>& v = raw.values[k - 2];
      v.resize(sizes[k]);
      for (std::size_t done = 0; done < v.size();) {
        // The reader's descriptor is a duplicate of this one and shares its file offset, so both
        // sides use positioned calls. The bytes stay as they are during the copy, because the
        // reader writes a block only in answer to a request.
        const ssize_t r =
            ::pread(shared_, v.data() + done, v.size() - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) malformed();
        done += static_cast<std::size_t>(r);
      }
      at += v.size();
    }
  }

 private:
  void start(const std::vector<std::string>& args) {
    // Looked up before any descriptor is made, so a missing program throws with nothing opened.
    const std::string program = reader_program();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) cannot_start(errno);
    sock_ = pair[0];
    // This process must close its copy of the reader's end after the spawn: while one stayed open
    // here, recv would not see the end of the stream when the reader dies.
    const int theirs = above_reader_fds(pair[1]);
    shared_ = ::memfd_create("landaod-l1b-blocks", MFD_CLOEXEC);
    const int shared_theirs = shared_ >= 0 ? ::fcntl(shared_, F_DUPFD_CLOEXEC, 10) : -1;
    if (theirs < 0 || shared_theirs < 0) {
      const int e = errno;
      if (theirs >= 0) ::close(theirs);
      cannot_start(e);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both sources are numbered 10 or higher, so placing the socket on 3 cannot overwrite the
    // memory file's descriptor before it is placed on 4.
    posix_spawn_file_actions_adddup2(&actions, theirs, protocol::kSocketFd);
    posix_spawn_file_actions_adddup2(&actions, shared_theirs, protocol::kSharedFd);
    // The libraries' own diagnostics are not the run's.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own: an interrupt at the terminal is the
    // run's to handle, which then ends the reader.
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask and an ignored signal both survive exec, so the child would inherit
    // them from the run; the mask is emptied and SIGPIPE set back to its default.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // posix_spawn returns its error as a number and need not set errno, which is why e is used for
    // the message.
    const int e = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(theirs);
    ::close(shared_theirs);
    if (e != 0) {
      pid_ = -1;
      throw GranuleError(joined(files_) + ": cannot start the reader program " + program + ": " +
                         std::strerror(e));
    }
  }

  [[noreturn]] void cannot_start(int e) {
    throw GranuleError(joined(files_) + ": cannot start the reader process: " + std::strerror(e));
  }

  // Ends the reader (at once: it keeps nothing) and returns its status.
  int stop() {
    // Can be called again: whatever was released is set to -1, so the destructor finds nothing to
    // do after a failure. A second call returns 0, so only the first one tells how the child
    // ended.
    if (sock_ >= 0) ::close(sock_);
    if (shared_ >= 0) ::close(shared_);
    sock_ = shared_ = -1;
    int status = 0;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Reaping the child keeps it from staying a zombie and yields its status; a child that had
      // already ended keeps its own status despite the SIGKILL.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return status;
  }

  // Waits for `n` bytes into `out`; ends the reader and throws when it
  // fails, stalls or the run is cancelled.
  void receive_exact(char* out, std::size_t n) {
    if (sock_ < 0)
      failed(failure_.empty() ? joined(files_) + ": the reader process has ended" : failure_);
    // The limit applies to silence, not to the whole message: each piece that arrives starts it
    // afresh, so a long description may take longer than stall in all.
    auto deadline = std::chrono::steady_clock::now() + limits_.stall;
    while (n > 0) {
      // Checked before each poll, so an idle wait notices the flag within about kPollMs. The
      // failure text is set here and not through failed, because the caller must get Cancelled
      // with its signal, while later reads get a GranuleError.
      if (cancel_ != nullptr && cancel_->requested() != 0) {
        const int sig = cancel_->requested();
        stop();
        failure_ = joined(files_) + ": interrupted";
        throw pipeline::Cancelled(sig);
      }
      if (std::chrono::steady_clock::now() > deadline) stalled();
      pollfd p{sock_, POLLIN, 0};
      // Neither a timeout nor an interrupted poll is an error: the loop goes round to look at the
      // flag and the deadline again.
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      const ssize_t r = ::recv(sock_, out, n, 0);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) ended();
      out += r;
      n -= static_cast<std::size_t>(r);
      deadline = std::chrono::steady_clock::now() + limits_.stall;
    }
  }

  std::pair<char, std::string> receive() {
    char header[protocol::kHeaderBytes];
    receive_exact(header, sizeof header);
    std::uint64_t n = 0;
    std::memcpy(&n, header + 1, sizeof n);
    // The length comes from the reader, so it is checked before the payload is allocated: a claim
    // of 2^40 bytes ends the reader instead of asking for that memory.
    if (n > kMaxMessageBytes) malformed();
    std::string payload(static_cast<std::size_t>(n), '\0');
    receive_exact(payload.data(), payload.size());
    // Every caller is spared this case: the reader's own message becomes the exception's text
    // unchanged.
    if (header[0] == protocol::kFailed) failed(payload);
    return {header[0], std::move(payload)};
  }

  // What failed, named by the file being opened, or by all of them.
  std::string failing() const {
    // Both forms end in a comma, for the caller to add a verb: "g.nc: the file libraries, opening
    // it, crashed (Segmentation fault): the file is damaged".
    return opening_.empty() ? joined(files_) + ": the file libraries, reading these files,"
                            : opening_ + ": the file libraries, opening it,";
  }
  const char* damaged() const {
    return opening_.empty() ? "a file is damaged" : "the file is damaged";
  }

  // Ends the reader, and this and every later block fail with `message`.
  [[noreturn]] void failed(const std::string& message) {
    stop();
    failure_ = message;
    throw GranuleError(message);
  }

  [[noreturn]] void ended() {
    // The stream ended without a kFailed message, so the exit status is all there is to tell a
    // crash from an ordinary exit.
    const int status = stop();
    if (WIFSIGNALED(status)) {
      failed(failing() + " crashed (" + signal_name(WTERMSIG(status)) + "): " + damaged());
    }
    failed(failing() + " ended with status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " in the reader process");
  }

  [[noreturn]] void stalled() {
    failed(failing() + " stopped making progress (no answer in " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.stall).count()) +
           " s, LANDAOD_READ_TIMEOUT): " + damaged());
  }

  [[noreturn]] void malformed() {
    failed(joined(files_) + ": the reader process sent a malformed answer");
  }

  // The scene's files, then the cloud mask if any; must not be empty, as decoding names the first
  // one.
  std::vector<std::string> files_;
  ReaderLimits limits_;
  pipeline::CancelFlag* cancel_;
  std::string opening_;  // the file the reader said it opens, until it has opened them all
  std::string failure_;  // how the reader failed, once it has
  pid_t pid_ = -1;
  int sock_ = -1;
  int shared_ = -1;
};

ReaderLimits reader_limits_from_environment() {
  ReaderLimits limits;
  // The default goes in as whole seconds and comes back as milliseconds: 60000 ms is offered as
  // 60, and a setting of 5 gives 5000 ms. The memory limit makes the same round trip in MiB.
  limits.stall = std::chrono::milliseconds(
      1000 * positive_setting("LANDAOD_READ_TIMEOUT",
                              static_cast<std::size_t>(limits.stall.count() / 1000)));
  limits.memory = positive_setting("LANDAOD_READER_MEMORY_MB", limits.memory >> 20) << 20;
  return limits;
}

bool trusted_input_from_environment() {
  const char* v = std::getenv("LANDAOD_TRUSTED_INPUT");
  // Only an empty value and exactly "0" count as no; "false" or "no" would count as yes.
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::string reader_program() {
  const char* named = std::getenv("LANDAOD_READER");
  if (named != nullptr && *named != '\0') {
    // A program named by the environment is used or refused, with no falling back to the installed
    // places.
    if (::access(named, X_OK) != 0) {
      throw GranuleError(std::string("the reader program ") + named +
                         " (LANDAOD_READER), which reads L1B files apart from the run, cannot be "
                         "run: " +
                         std::strerror(errno));
    }
    return named;
  }
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs;
  // The Python module's folder (a shared object), or the program's.
  Dl_info info{};
  // dladdr finds the object file this very function was loaded from. A relative name is passed
  // over, since it would depend on the current directory.
  if (::dladdr(reinterpret_cast<void*>(&reader_program), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    dirs.push_back(fs::path(info.dli_fname).parent_path());
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(self.parent_path());
  // The first executable match wins, and both places of one folder are tried before the next
  // folder. From /usr/bin these are /usr/bin itself, then /usr/libexec/land-aod once the ".." is
  // normalized away.
  for (const fs::path& d : dirs) {
    for (const fs::path& p :
         {d / kReaderProgramName, d / ".." / "libexec" / "land-aod" / kReaderProgramName}) {
      if (::access(p.c_str(), X_OK) == 0) return p.lexically_normal().string();
    }
  }
  throw GranuleError(std::string("the reader program ") + kReaderProgramName +
                     ", which reads L1B files apart from the run, is not installed beside " +
                     (dirs.empty() ? std::string("this program") : dirs.front().string()) +
                     " (LANDAOD_READER may name it)");
}

namespace {

std::vector<std::string> reader_arguments(const std::vector<std::string>& files,
                                          const std::optional<std::string>& cloud_mask,
                                          std::optional<Instrument> instrument,
                                          bool own_uncertainty, const ReaderLimits& limits,
                                          bool probe_first) {
  std::vector<std::string> args;
  if (probe_first) args.emplace_back("--probe-first");
  if (own_uncertainty) args.emplace_back("--uncertainty");
  if (instrument) {
    args.insert(args.end(), {"--instrument", std::string(instrument_name(*instrument))});
  }
  if (cloud_mask) args.insert(args.end(), {"--cloud-mask", *cloud_mask});
  // The "--" ends the options, so a file whose name begins with a dash is still taken as a file.
  // The limit is passed in whole MiB: 4 GiB becomes 4096.
  args.insert(args.end(), {"--memory-mb", std::to_string(limits.memory >> 20), "--"});
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

std::vector<std::string> named(std::vector<std::string> files,
                               const std::optional<std::string>& cloud_mask) {
  if (cloud_mask) files.push_back(*cloud_mask);
  return files;
}

}  // namespace

PendingScene::PendingScene(const std::vector<std::string>& files,
                           const std::optional<std::string>& cloud_mask,
                           std::optional<Instrument> instrument, bool own_uncertainty,
                           const ReaderLimits& limits, pipeline::CancelFlag* cancel,
                           bool probe_first)
    : reader_(std::make_unique<ReaderProcess>(
          reader_arguments(files, cloud_mask, instrument, own_uncertainty, limits, probe_first),
          named(files, cloud_mask), limits, cancel)) {}

// With probe_first the reader sends an empty description ahead of the real one. This call takes it
// off the socket, so it must come before open, which would otherwise try to decode it as the
// scene.
bool PendingScene::first_is_viirs() {
  try {
    return reader_->described();
  } catch (const GranuleError&) {
    return false;
  }
}

void PendingScene::watch(pipeline::CancelFlag* cancel) { reader_->watch(cancel); }

// Defaulted here, not in the header, because destroying or moving the unique_ptr needs the
// complete ReaderProcess, which only this file defines.
PendingScene::~PendingScene() = default;
PendingScene::PendingScene(PendingScene&&) noexcept = default;
PendingScene& PendingScene::operator=(PendingScene&&) noexcept = default;

std::unique_ptr<L1bScene> PendingScene::open() {
  // The description must be received before the reader is moved into the scene. Afterwards reader_
  // is null, so no other member that uses it may be called.
  const SceneImage image = reader_->scene();
  return std::make_unique<L1bScene>(image, std::move(reader_));
}

std::unique_ptr<L1bScene> open_scene_apart(const std::vector<std::string>& files,
                                           const std::optional<std::string>& cloud_mask,
                                           std::optional<Instrument> instrument,
                                           bool own_uncertainty, const ReaderLimits& limits,
                                           pipeline::CancelFlag* cancel) {
  // The temporary PendingScene dies with this statement, but the reader lives on in the scene it
  // was moved into.
  return PendingScene(files, cloud_mask, instrument, own_uncertainty, limits, cancel).open();
}

bool is_viirs_file_apart(const std::string& path) {
  // The signature check comes first, so no process is started for a file that is not netCDF.
  if (!pipeline::is_netcdf_file(path)) return false;
  if (trusted_input_from_environment()) return is_viirs_file(path);
  // A reader that cannot be started is an error, not an answer.
  (void)reader_program();
  try {
    const ReaderLimits limits = reader_limits_from_environment();
    // No cancel flag is given, so a reader that hangs holds this call until the stall limit; the
    // probe's destructor ends the process on every way out.
    ReaderProcess probe({"--probe", "--memory-mb", std::to_string(limits.memory >> 20), "--", path},
                        {path}, limits, nullptr);
    return probe.described();
  } catch (const GranuleError&) {
    return false;
  }
}

}  // namespace aod::sensors
