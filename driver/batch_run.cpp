/*
 * Parses the command line and carries out a whole run: reads CSV text or a NetCDF granule,
 * retrieves its pixels and writes results and messages. run_batch chooses the path: a granule goes
 * to run_granule, while text is read whole and process_rows cuts it into chunks, which worker
 * threads turn into output text and the calling thread writes in input order. Both paths write
 * through Output, and its commit() must come last, because only then does a target file appear.
 * Errors and cancellation travel as exceptions up to run_batch, which turns them into a message
 * and an exit status.
 */
#include "driver/batch_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "driver/text_records.h"
#include "granule/granule_reader.h"
#include "granule/granule_run.h"
#include "granule/granule_writer.h"
#include "granule/provenance.h"

#ifndef AOD_VERSION
#define AOD_VERSION "unknown"
#endif

namespace aod::batch {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- command line

std::string usage_text() {
  return std::string("usage: ") + kProgramName +
         " --instrument MODIS|VIIRS [--data DIR] [-o FILE] [--format csv|netcdf]\n"
         "       [--threads N] [--quiet] INPUT\n"
         "\n"
         "Retrieves the aerosol optical depth of every pixel of INPUT, a CSV file\n"
         "('-': standard input) or a NetCDF granule, with the band tables, aerosol-type\n"
         "map and (MODIS) urban grid of DIR, exactly as the single-pixel program would\n"
         "for each one.\n"
         "\n"
         "  --instrument MODIS|VIIRS  instrument of the pixels and of the tables (required)\n"
         "  --data DIR                directory of the data files (default: .)\n"
         "  -o, --output FILE         output file ('-', the default: standard output); a\n"
         "                            file appears only once it is complete\n"
         "  --format csv|netcdf       output format (default: NetCDF-4/CF for a FILE\n"
         "                            ending in .nc, CSV otherwise)\n"
         "  --threads N               worker threads (default: one per hardware thread)\n"
         "  -q, --quiet               no summary on standard error\n"
         "  -h, --help                this text\n"
         "  --version                 the program's version\n"
         "\n"
         "INPUT columns, in any order: refw466, refw644, refw212, solar_zenith,\n"
         "solar_azimuth, view_zenith, view_azimuth, longitude, latitude, height_km,\n"
         "month, and optionally id.  A NetCDF INPUT (known by its first bytes) holds\n"
         "variables of these names on common dimensions (month and height_km may be\n"
         "scalars).\n"
         "\n"
         "Exit status: 0 when the output was written (rows that could not be read or\n"
         "inverted are reported in it), 1 when the run failed, 2 on a usage error.\n";
}

std::string version_text() { return std::string(kProgramName) + " " + AOD_VERSION + "\n"; }

// Reads the arguments from left to right; a repeated option keeps its last value. args must not
// contain the program name, which would be taken for the input file. --help and --version return
// at once, so later arguments and the checks after the loop are not looked at, but a mistake
// further left still throws.
CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine cl;
  bool have_instrument = false;
  bool have_input = false;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is an input, and after "--" so is every argument, even one that starts with '-'.
    // Testing a.empty() before a.front() keeps front() from being called on an empty view.
    if (options_done || a == "-" || a.empty() || a.front() != '-') {
      if (have_input) throw UsageError("more than one input file: " + std::string(a));
      if (a.empty()) throw UsageError("empty input file name");
      cl.options.input = std::string(a);
      have_input = true;
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      cl.command = Command::help;
      return cl;
    }
    if (a == "--version") {
      cl.command = Command::version;
      return cl;
    }
    if (a == "--quiet" || a == "-q") {
      cl.options.quiet = true;
      continue;
    }
    // Options with a value: "--name VALUE" or "--name=VALUE".
    std::string_view name = a;
    std::string_view value;
    bool inline_value = false;
    // Only names with two dashes are split, at the first '=': "--data=a=b" gives the value "a=b",
    // while "-o=x" stays whole and is refused below as unknown.
    if (const std::size_t eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    // The name is checked before a value is fetched, so a mistyped option at the end of the line
    // is reported as unknown and not as lacking a value.
    if (name != "--instrument" && name != "--data" && name != "-o" && name != "--output" &&
        name != "--threads" && name != "--format") {
      throw UsageError("unknown option " + std::string(a));
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) throw UsageError(std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like: "-o -" selects standard output, and "-o
      // --quiet" names a file "--quiet".
      value = args[++i];
    }
    if (name == "--instrument") {
      if (value == "MODIS") {
        cl.options.instrument = Instrument::modis;
      } else if (value == "VIIRS") {
        cl.options.instrument = Instrument::viirs;
      } else {
        throw UsageError("unknown instrument '" + std::string(value) +
                         "' (MODIS or VIIRS, in capitals)");
      }
      have_instrument = true;
    } else if (name == "--format") {
      if (value == "csv") {
        cl.options.format = Options::Format::csv;
      } else if (value == "netcdf") {
        cl.options.format = Options::Format::netcdf;
      } else {
        throw UsageError("unknown format '" + std::string(value) + "' (csv or netcdf)");
      }
    } else if (name == "--data") {
      if (value.empty()) throw UsageError("--data needs a directory");
      cl.options.data_dir = std::string(value);
    } else if (name == "-o" || name == "--output") {
      if (value.empty()) throw UsageError(std::string(name) + " needs a file name");
      cl.options.output = std::string(value);
    } else {
      unsigned n = 0;
      const auto res = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character that is not a digit, so the end pointer must be
      // compared too: "8x" parses as 8 but is refused. Signs and leading blanks fail as well, and
      // a number too large for unsigned sets res.ec.
      if (value.empty() || res.ec != std::errc() || res.ptr != value.data() + value.size() ||
          n < 1 || n > 1024) {
        throw UsageError("--threads needs a whole number from 1 to 1024, not '" +
                         std::string(value) + "'");
      }
      cl.options.threads = n;
    }
  }
  if (!have_instrument) throw UsageError("--instrument MODIS|VIIRS is required");
  if (!have_input) throw UsageError("no input file (use - for standard input)");
  // Checked after the loop because the answer depends on both -o and --format, which may come in
  // either order.
  if (netcdf_output(cl.options) && cl.options.output == "-") {
    throw UsageError("NetCDF output needs a file name (-o FILE.nc)");
  }
  return cl;
}

bool netcdf_output(const Options& options) {
  if (options.format != Options::Format::automatic)
    return options.format == Options::Format::netcdf;
  // An explicit --format has been dealt with above; here only the name counts, and case matters.
  // The size test makes a file called just ".nc" a CSV output.
  return options.output.size() > 3 && options.output.ends_with(".nc");
}

// ---------------------------------------------------------------- counts and messages

std::uint64_t Counts::rows() const {
  std::uint64_t n = 0;
  for (const std::uint64_t c : by_outcome) n += c;
  return n;
}

Counts& Counts::operator+=(const Counts& other) {
  for (std::size_t i = 0; i < kNumOutcomes; ++i) by_outcome[i] += other.by_outcome[i];
  return *this;
}

// The three numbers of the first line add up to the row count, since whatever is neither ok nor
// bad_row counts as not inverted: 7 ok and 1 bad_row out of 10 leave 2. A second line splits those
// 2 by outcome code and is left out when there are none. The plural is formed with "s", so item
// must be a word that allows it.
std::string summary_text(const Counts& counts, std::string_view item) {
  const std::uint64_t ok = counts.count(Outcome::ok);
  const std::uint64_t bad = counts.count(Outcome::bad_row);
  const std::uint64_t rows = counts.rows();
  const std::string one(item);
  const std::string many = one + "s";
  std::string s = std::string(kProgramName) + ": " + std::to_string(rows) + " " +
                  (rows == 1 ? one : many) + ": " + std::to_string(ok) + " inverted, " +
                  std::to_string(rows - ok - bad) + " not inverted, " + std::to_string(bad) +
                  " bad " + (bad == 1 ? one : many) + "\n";
  std::string reasons;
  for (std::size_t i = 0; i < kNumOutcomes; ++i) {
    const auto o = static_cast<Outcome>(i);
    if (o == Outcome::ok || o == Outcome::bad_row || counts.by_outcome[i] == 0) continue;
    reasons += reasons.empty() ? "  not inverted: " : ", ";
    reasons += std::string(outcome_code(o)) + " " + std::to_string(counts.by_outcome[i]);
  }
  if (!reasons.empty()) s += reasons + "\n";
  return s;
}

namespace {

// Rounds to the nearest second, then shows hours only when there are some: 59.6 gives "1:00" and
// 3725 gives "1:02:05".
std::string clock_text(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

std::string progress_line(std::uint64_t done, std::uint64_t total, double seconds) {
  constexpr int kBar = 30;
  const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  const int filled = std::clamp(static_cast<int>(fraction * kBar), 0, kBar);
  std::string line = "[";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kBar - filled), '.');
  line += "] ";
  char buf[128];
  std::snprintf(buf, sizeof buf, "%3d%% %llu/%llu rows", static_cast<int>(fraction * 100.0),
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
  line += buf;
  // done > 0 keeps the rate, a divisor below, from being zero. total - done is unsigned, so done
  // must not exceed total.
  if (seconds > 0.25 && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    std::snprintf(buf, sizeof buf, "  %.0f rows/s  %s left", rate,
                  clock_text(static_cast<double>(total - done) / rate).c_str());
    line += buf;
  }
  return line;
}

// ---------------------------------------------------------------- the pass over the rows

namespace {

// Rows handed to a worker at a time; each chunk costs a few lock operations, shared among its
// rows.
constexpr std::size_t kChunkRows = 256;

// A run of whole rows that one worker handles alone. Chunks follow each other without gaps, and
// first_row counts from 1 over the whole body, so a row's number does not depend on which thread
// meets it.
struct Chunk {
  std::size_t begin = 0;  // offset of its first line in the body
  std::size_t end = 0;    // offset just past its last line end
  std::uint64_t first_row = 0;
  std::uint64_t rows = 0;
};

// The body without its trailing blank lines, cut into chunks of whole rows.
std::vector<Chunk> split_chunks(std::string_view body) {
  // The cut falls after the line of the last character that is not blank: in "a\nb\n\n" that is
  // 'b' at offset 2, so size is 4 and two rows remain. Blank lines between rows are kept and
  // numbered.
  const std::size_t last = body.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) return {};
  const std::size_t nl = body.find('\n', last);
  const std::size_t size = nl == std::string_view::npos ? body.size() : nl + 1;

  std::vector<Chunk> chunks;
  Chunk c;
  c.first_row = 1;
  std::size_t pos = 0;
  while (pos < size) {
    const void* hit = std::memchr(body.data() + pos, '\n', size - pos);
    const std::size_t line_end =
        hit == nullptr ? size
                       : static_cast<std::size_t>(static_cast<const char*>(hit) - body.data()) + 1;
    pos = line_end;
    // A chunk closes when it is full or the body ends, so 600 rows give chunks of 256, 256 and 88
    // that start at rows 1, 257 and 513.
    if (++c.rows == kChunkRows || pos == size) {
      c.end = pos;
      chunks.push_back(c);
      c = Chunk{pos, pos, c.first_row + c.rows, 0};
    }
  }
  return chunks;
}

// Appends one output record per row to text and adds its outcome to counts. Both belong to the
// calling worker, so no lock is needed here.
void process_chunk(const DataSet& data, std::string_view body, const Chunk& chunk,
                   const Layout& layout, std::string& text, Counts& counts) {
  RowResult r;
  std::size_t pos = chunk.begin;
  for (std::uint64_t row = chunk.first_row; pos < chunk.end; ++row) {
    std::size_t stop = body.find('\n', pos);
    // A last line without a newline ends at the chunk's end; pos then becomes chunk.end + 1, which
    // also ends the loop.
    if (stop == std::string_view::npos || stop >= chunk.end) stop = chunk.end;
    std::string_view line = body.substr(pos, stop - pos);
    pos = stop + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    PixelInput px;
    std::string_view id;
    if (parse_row(line, layout, px, id, r.reason)) {
      retrieve(data, px, r);
    } else {
      // r is reused from row to row and retrieve() is not called here, so without these two lines
      // a bad row would be reported with the outcome and iproce of the row before it.
      r.outcome = Outcome::bad_row;
      r.iproce = -1;
    }
    ++counts.by_outcome[static_cast<std::size_t>(r.outcome)];
    if (layout.id == Layout::kNone) {
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, row);
      append_row(text, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), r);
    } else {
      append_row(text, id, r);
    }
  }
}

}  // namespace

// Workers draw chunk numbers from next and leave finished text in texts; the calling thread alone
// calls sink and progress, and takes the texts in chunk order, so the output order is that of the
// input for any number of threads. The mutex m guards texts, ready, written, error and the
// workers' additions to counts, while next and rows_done are atomic. The first error is kept and
// thrown again here once all workers have been joined.
Counts process_rows(const DataSet& data, std::string_view body, const Layout& layout,
                    unsigned threads, const SinkFn& sink, const ProgressFn& progress,
                    const CancelFlag* cancel) {
  using Clock = std::chrono::steady_clock;
  const std::vector<Chunk> chunks = split_chunks(body);
  // The number of the last row: with a last chunk of 88 rows starting at row 513, 513 + 88 - 1 =
  // 600.
  const std::uint64_t total = chunks.empty() ? 0 : chunks.back().first_row + chunks.back().rows - 1;
  // hardware_concurrency() may return 0 when the number is not known; max() keeps the upper bound
  // of the clamp below at 1 or more.
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  const auto workers = static_cast<unsigned>(
      std::clamp<std::size_t>(chunks.size(), 1, static_cast<std::size_t>(threads)));
  // Chunks done but not yet written are held in memory: at most this many.
  const std::size_t window = 4 * static_cast<std::size_t>(workers) + 2;

  std::mutex m;
  std::condition_variable to_writer;
  std::condition_variable to_workers;
  std::vector<std::string> texts(chunks.size());
  std::vector<char> ready(chunks.size(), 0);
  std::size_t written = 0;
  bool stop = false;
  std::exception_ptr error;
  Counts counts;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> rows_done{0};

  // Keeps the first error, as later ones are often only its consequences, and wakes both sides so
  // that no thread stays asleep waiting for a chunk or for room.
  auto fail = [&](std::exception_ptr e) {
    {
      const std::lock_guard<std::mutex> lock(m);
      if (!error) error = std::move(e);
      stop = true;
    }
    to_workers.notify_all();
    to_writer.notify_all();
  };

  auto work = [&] {
    Counts local;
    try {
      for (;;) {
        const std::size_t c = next.fetch_add(1);
        if (c >= chunks.size()) break;
        {
          std::unique_lock<std::mutex> lock(m);
          // This cannot deadlock: chunk numbers are drawn in rising order, so the chunk the writer
          // waits for already belongs to a worker or will be drawn next, and c == written passes
          // the test.
          to_workers.wait(lock, [&] { return stop || c < written + window; });
          if (stop) break;
        }
        std::string text;
        // A guess of 320 bytes per row that saves regrowing the string; longer rows still fit.
        text.reserve(chunks[c].rows * 320);
        process_chunk(data, body, chunks[c], layout, text, local);
        rows_done.fetch_add(chunks[c].rows, std::memory_order_relaxed);
        {
          const std::lock_guard<std::mutex> lock(m);
          // Text and flag change under one lock, so a writer that sees ready[c] also sees the
          // finished text.
          texts[c] = std::move(text);
          ready[c] = 1;
        }
        to_writer.notify_one();
      }
    } catch (...) {
      fail(std::current_exception());
    }
    // Each worker adds its own counts once, on its way out, which keeps the row loop free of
    // shared counters. The total is complete only after the joins.
    const std::lock_guard<std::mutex> lock(m);
    counts += local;
  };

  std::vector<std::thread> pool;
  pool.reserve(workers);
  int cancelled = 0;
  try {
    // Starting threads is inside the try because it can throw: those already running must still be
    // stopped and joined below, since destroying a joinable std::thread ends the program.
    for (unsigned t = 0; t < workers; ++t) pool.emplace_back(work);

    const Clock::time_point start = Clock::now();
    Clock::time_point shown = start;
    // Calls progress at most every 250 ms unless forced. It shows rows retrieved, which may be
    // ahead of the rows written.
    auto report = [&](bool force) {
      if (!progress) return;
      const Clock::time_point now = Clock::now();
      if (!force && now - shown < std::chrono::milliseconds(250)) return;
      shown = now;
      progress(rows_done.load(std::memory_order_relaxed), total);
    };
    for (std::size_t w = 0; w < chunks.size(); ++w) {
      std::string text;
      {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
          // Looked at before ready[w], so a cancel request is seen even when finished chunks are
          // already waiting. The workers learn of it through stop.
          if (cancel != nullptr && cancel->load() != 0) {
            cancelled = cancel->load();
            stop = true;
          }
          if (ready[w] || stop) break;
          // The wait has a time limit because to_writer is local: whoever sets the cancel flag
          // cannot notify it.
          to_writer.wait_for(lock, std::chrono::milliseconds(100));
          if (progress) {
            // The lock is released while progress runs, so that workers can go on delivering
            // chunks.
            lock.unlock();
            report(false);
            lock.lock();
          }
        }
        if (stop) break;
        text = std::move(texts[w]);
      }
      // Called without the lock, so a slow write does not block workers that are still inside the
      // window. An exception from it goes through fail() and is rethrown after the joins.
      sink(text);
      {
        const std::lock_guard<std::mutex> lock(m);
        // Moves the window on by one chunk; the notify that follows wakes workers waiting for
        // room.
        written = w + 1;
      }
      to_workers.notify_all();
      report(false);
    }
    if (!stop) report(true);
  } catch (...) {
    fail(std::current_exception());
  }
  {
    const std::lock_guard<std::mutex> lock(m);
    // Needed after a cancel, when workers may be waiting for a window that will no longer move.
    // After a full pass they have run out of chunks anyway.
    stop = true;
  }
  to_workers.notify_all();
  // The workers use this function's locals by reference, so they must all have ended before it
  // returns or throws.
  for (std::thread& t : pool) t.join();
  // An error takes precedence over a cancel request that arrived in the same run.
  if (error) std::rethrow_exception(error);
  if (cancelled != 0) throw Cancelled(cancelled);
  return counts;
}

// ---------------------------------------------------------------- files

namespace {

std::string errno_text() { return std::strerror(errno); }

// The whole input: a file, or standard input for "-".  Waits on a pipe or
// terminal in short steps so that a cancel request is seen.
std::string read_input(const std::string& name, const CancelFlag* cancel) {
  const bool is_stdin = name == "-";
  const std::string shown_name = is_stdin ? "standard input" : name;
  const int fd = is_stdin ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw BatchError(shown_name + ": cannot open: " + errno_text());
  // Closes the file on every way out, including the throws below, but leaves standard input open
  // because it was not opened here.
  struct Closer {
    int fd;
    bool owned;
    ~Closer() {
      if (owned) ::close(fd);
    }
  } closer{fd, !is_stdin};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw BatchError(shown_name + ": cannot read: " + errno_text());
  if (S_ISDIR(st.st_mode)) throw BatchError(shown_name + ": is a directory, not a file");

  std::string contents;
  // The size is only a hint for the allocation: the loop reads until read() returns 0, so a file
  // that has grown since is still read to its end.
  if (S_ISREG(st.st_mode)) contents.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<char> buf(1 << 16);
  for (;;) {
    // A pipe or terminal can block without limit in read(), so it is polled for 100 ms at a time
    // and the flag is checked after each poll. Poll errors other than EINTR fall through to
    // read(), which reports its own error.
    if (!S_ISREG(st.st_mode)) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (cancel != nullptr && cancel->load() != 0) throw Cancelled(cancel->load());
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw BatchError(shown_name + ": cannot read: " + errno_text());
    }
    if (n == 0) break;
    contents.append(buf.data(), static_cast<std::size_t>(n));
  }
  return contents;
}

// The output: standard output, or a temporary file beside the target that
// is renamed into place by commit() and removed if the run ends without it.
class Output {
 public:
  explicit Output(const std::string& target) : target_(target) {
    if (target == "-") {
      fd_ = STDOUT_FILENO;
      return;
    }
    std::error_code ec;
    if (fs::is_directory(target, ec)) throw BatchError(target + ": is a directory");
    struct stat st {};
    // mkstemp creates a file that only its owner can use, so the mode meant for the target is
    // worked out here and applied in commit().
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode_ = st.st_mode & 07777;  // a replaced file keeps its permissions
    } else {
      // The mask can be read only by setting it, hence the second call to restore it. It belongs
      // to the whole process, so no other thread should create files meanwhile. A mask of 022
      // gives 0644.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode_ = 0666 & ~mask;
    }
    // The temporary file lies in the target's directory and so normally on the same file system,
    // as rename() requires.
    std::string pattern = target + ".tmp-XXXXXX";
    fd_ = ::mkstemp(pattern.data());
    if (fd_ < 0) throw BatchError(target + ": cannot create: " + errno_text());
    // mkstemp has replaced the X's in pattern with the real name. temp_ is set only on success, so
    // a non-empty temp_ means there is a file to rename or remove.
    temp_ = pattern;
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (temp_.empty()) return;
    if (fd_ >= 0) ::close(fd_);
    ::unlink(temp_.c_str());
  }

  // write() may take only part of the data, so the loop goes on with the rest until the view is
  // empty.
  void write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw BatchError(shown() + ": cannot write: " + errno_text());
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The temporary file that commit() renames (empty for standard output),
  // for a writer that opens the file by name.
  const std::string& temp_path() const { return temp_; }

  // The order matters: mode and contents are settled and the file is closed before the rename, so
  // the target name leads to either the old file or the finished new one. If a step throws, temp_
  // is still set and the destructor removes the temporary file. Standard output needs none of
  // this.
  void commit() {
    if (temp_.empty()) return;
    // EINVAL from fsync means that this kind of file cannot be synced, which is not a write error.
    if (::fchmod(fd_, mode_) != 0 || (::fsync(fd_) != 0 && errno != EINVAL)) {
      throw BatchError(target_ + ": cannot write: " + errno_text());
    }
    const int fd = fd_;
    // Cleared before close(), so the destructor does not close the same descriptor number again if
    // close() reports an error.
    fd_ = -1;
    if (::close(fd) != 0) throw BatchError(target_ + ": cannot write: " + errno_text());
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      throw BatchError(target_ + ": cannot replace: " + errno_text());
    }
    // Tells the destructor that nothing is left to remove, and makes a second commit() do nothing.
    temp_.clear();
  }

 private:
  std::string shown() const { return target_ == "-" ? "standard output" : target_; }
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  mode_t mode_ = 0644;
};

}  // namespace

// ---------------------------------------------------------------- granules

namespace {

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Pixels per block of a CSV output from a granule.
constexpr std::size_t kCsvBlockPixels = 8192;

// A granule in, NetCDF or CSV out.
Counts run_granule(const Options& options, std::ostream& err, const ProgressFn& progress,
                   const CancelFlag* cancel, bool& output_started) {
  const std::string prefix = std::string(kProgramName) + ": ";
  // Opened before the tables are loaded and the output is created, so an unusable granule fails
  // early and leaves no file behind.
  const granule::GranuleReader reader(options.input);
  const DataSet data = load_data_set(options.data_dir, options.instrument);
  if (data.urban_missing) {
    err << prefix << "warning: " << data_file_path(options.data_dir, kUrbanFile)
        << " not found: every urban percentage is 0, as in the single-pixel program\n";
  }
  if (cancel != nullptr && cancel->load() != 0) throw Cancelled(cancel->load());
  const auto stop = [cancel] { return cancel != nullptr && cancel->load() != 0; };

  Output out(options.output);
  // Lets run_batch tell an interrupted output from one that was never begun.
  output_started = true;
  granule::GranuleRun run;
  if (netcdf_output(options)) {
    granule::OutputMetadata meta;
    meta.source = std::string(kProgramName) + " " + AOD_VERSION;
    meta.history = utc_now() + ": " + options.command_line;
    meta.instrument = std::string(instrument_name(options.instrument));
    meta.input_file = options.input;
    for (int b = 1; b <= NLWAV; ++b) {
      // Bands count from 1 in the tables and from 0 in the metadata array.
      meta.band_centres_um[static_cast<std::size_t>(b - 1)] = data.tables->axes.wav_nl(b);
    }
    meta.data_files = granule::digest_files(data.files);
    // Writes to the temporary file by name; the target appears only with out.commit() below, after
    // the writer has been closed and destroyed.
    granule::GranuleWriter writer(out.temp_path(), reader, meta);
    run = granule::retrieve_granule(data, reader, writer, options.threads, stop, progress);
    if (!run.stopped) writer.close();
  } else {
    out.write(output_header() + "\n");
    std::string text;
    RowResult row;
    // Whole rows per block, at least one: rows of 3200 pixels give 2 per block, and rows longer
    // than 8192 pixels give 1.
    const std::size_t block_rows = std::max<std::size_t>(1, kCsvBlockPixels / reader.row_pixels());
    // The callback reuses text and row from outside, so it must be called for one block at a time,
    // and records land in the file in the order of the calls.
    run = granule::retrieve_granule(
        data, reader, block_rows, false,
        [&](const granule::RetrievedBlock& b) {
          text.clear();
          // Ids number the pixels from 1 across all blocks: with 3200 pixels per row, a block with
          // first_row 2 starts at id 6401.
          const std::size_t first = b.out.first_row * reader.row_pixels();
          for (std::size_t i = 0; i < b.results.size(); ++i) {
            const PixelRetrieval& r = b.results[i];
            row.outcome = r.outcome;
            row.iproce = r.iproce;
            row.res = r.results;
            row.reason =
                r.outcome == Outcome::bad_row ? "month is not a whole number from 1 to 12" : "";
            char id[24];
            const auto res = std::to_chars(id, id + sizeof id, first + i + 1);
            append_row(text, std::string_view(id, static_cast<std::size_t>(res.ptr - id)), row);
          }
          out.write(text);
        },
        options.threads, stop, progress);
  }
  // Thrown before commit(), so a stopped run leaves the target untouched.
  if (run.stopped) throw Cancelled(cancel != nullptr ? cancel->load() : 1);
  out.commit();
  Counts counts;
  counts.by_outcome = run.counts;
  return counts;
}

}  // namespace

// ---------------------------------------------------------------- the run

int run_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
              const CancelFlag* cancel) {
  // Returns 0 once the output is written, 1 after an error and 128 plus the signal after a cancel.
  const std::string prefix = std::string(kProgramName) + ": ";
  bool bar_shown = false;
  bool output_started = false;
  // Goes to the start of the line and erases it, so that a message does not end up behind the
  // remains of the bar. It has to run before anything else is printed to err.
  auto clear_bar = [&] {
    if (bar_shown) err << "\r\033[K" << std::flush;
    bar_shown = false;
  };
  try {
    ProgressFn progress;
    if (stderr_is_terminal) {
      const auto start = std::chrono::steady_clock::now();
      // start is captured by value because it goes out of scope with this block, while progress
      // lives on. Without a terminal progress stays empty, and process_rows then skips its
      // reports.
      progress = [&err, &bar_shown, start](std::uint64_t done, std::uint64_t total) {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        err << '\r' << progress_line(done, total, s) << "\033[K" << std::flush;
        bar_shown = true;
      };
    }
    if (options.input != "-" && granule::is_netcdf_file(options.input)) {
      const Counts counts = run_granule(options, err, progress, cancel, output_started);
      clear_bar();
      if (!options.quiet) err << summary_text(counts, "pixel");
      return 0;
    }
    if (netcdf_output(options)) {
      const std::string name = options.input == "-" ? "standard input" : options.input;
      // Checked so that a file that cannot be read is reported as that and not as a file of the
      // wrong kind.
      if (options.input != "-" && ::access(options.input.c_str(), R_OK) != 0) {
        throw BatchError(name + ": cannot open: " + errno_text());
      }
      throw BatchError(name +
                       ": NetCDF output is written from a NetCDF granule input; this input is "
                       "not one (use CSV output for CSV input)");
    }
    const std::string input = read_input(options.input, cancel);
    const std::string input_name = options.input == "-" ? "standard input" : options.input;
    if (input.empty()) {
      throw BatchError(input_name + ": the input is empty: it needs at least a header line");
    }
    const std::string_view all(input);
    const std::size_t nl = all.find('\n');
    // Without a newline, nl is npos and the whole input is the header; the body is then empty and
    // the output holds only its own header line.
    std::string_view header = all.substr(0, nl);
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    const std::string_view body =
        nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    Layout layout;
    try {
      // Done before the tables are loaded and the output is created, so a wrong header fails
      // quickly. The error is thrown again with the input's name in front.
      layout = parse_header(header);
    } catch (const BatchError& e) {
      throw BatchError(input_name + ": " + e.what());
    }

    const DataSet data = load_data_set(options.data_dir, options.instrument);
    if (data.urban_missing) {
      err << prefix << "warning: " << data_file_path(options.data_dir, kUrbanFile)
          << " not found: every urban percentage is 0, as in the single-pixel program\n";
    }
    // Catches a cancel request made during loading, before an output file has been created.
    if (cancel != nullptr && cancel->load() != 0) throw Cancelled(cancel->load());

    Output out(options.output);
    output_started = true;
    out.write(output_header() + "\n");
    const Counts counts = process_rows(
        data, body, layout, options.threads, [&out](std::string_view t) { out.write(t); }, progress,
        cancel);
    // Committed before the summary is printed, so a failure here gives an error message and no
    // summary.
    out.commit();
    clear_bar();
    if (!options.quiet) err << summary_text(counts);
    return 0;
  } catch (const Cancelled& e) {
    clear_bar();
    // With a file as output, the stack has already been unwound and the temporary file removed; on
    // standard output, part of the text may already be out.
    err << prefix << "interrupted"
        << (options.output != "-" ? ": no output file written\n"
            : output_started      ? ": the output is incomplete\n"
                                  : "\n");
    // The shell convention for a run ended by a signal: an interrupt, signal 2, gives 130.
    return 128 + e.signal;
  } catch (const BatchError& e) {
    clear_bar();
    err << prefix << e.what() << '\n';
  } catch (const text::InputError& e) {
    clear_bar();
    err << prefix << e.what() << '\n';
  } catch (const granule::GranuleError& e) {
    clear_bar();
    err << prefix << e.what() << '\n';
  } catch (const std::bad_alloc&) {
    clear_bar();
    err << prefix << "out of memory\n";
  } catch (const std::system_error& e) {
    clear_bar();
    err << prefix << e.what() << '\n';
  }
  // Reached from every handler above except the one for Cancelled. Exceptions of other types pass
  // on to the caller.
  return 1;
}

}  // namespace aod::batch
