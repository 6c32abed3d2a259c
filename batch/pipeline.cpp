#include "batch/pipeline.h"

#include <tbb/info.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/csv.h"

namespace aod::batch {

namespace {

// Input bytes per block: some hundreds of rows, enough that a block's
// retrieval (milliseconds) dwarfs the cost of passing it between stages.
constexpr std::size_t kBlockBytes = 64 * 1024;

// A block of whole input lines on its way through the pipeline.
struct Block {
  std::uint64_t first_row = 0;    // 1-based number of its first line
  std::uint64_t input_end = 0;    // input bytes up to its end
  std::string text;               // its records, each but perhaps the last ending in '\n'
  std::vector<std::size_t> ends;  // where each record of `text` ends (its '\n', or the end)
  std::string out;                // their output rows
  Counts counts;
};

// Blank lines (blanks, tabs and carriage returns only) seen after the last
// line that holds something else.  They are rows if another such line
// follows, and are dropped at the end of the input.  Lines of blanks and
// tabs alone, with perhaps a carriage return at the end, all give the
// same row ("the line is empty"), so a run of them is only counted.
class PendingBlanks {
 public:
  // `lines`: whole lines, each ending in '\n'.
  void add(std::string_view lines) {
    while (!lines.empty()) {
      const std::size_t nl = lines.find('\n');
      const std::size_t len = nl == std::string_view::npos ? lines.size() : nl + 1;
      const std::string_view line = lines.substr(0, len);
      if (text_.empty() && plain(line)) {
        ++plain_;
      } else {
        text_ += line;
      }
      lines.remove_prefix(len);
    }
  }
  bool empty() const { return plain_ == 0 && text_.empty(); }
  // Appends the held lines to `dst` and forgets them.
  void move_to(std::string& dst) {
    dst.append(plain_, '\n');
    dst += text_;
    plain_ = 0;
    text_.clear();
  }

 private:
  static bool plain(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::all_of(line.begin(), line.end(), is_blank);
  }
  std::uint64_t plain_ = 0;
  std::string text_;
};

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The serial first stage: cuts the input into blocks of whole lines.
class BlockReader {
 public:
  explicit BlockReader(ByteSource& source) : source_(source) {}

  // Fills `b` with the next block; false at the end of the input.
  bool next(Block& b) {
    std::string& text = b.text;
    std::vector<std::size_t>& ends = b.ends;
    while (!done_) {
      text.swap(carry_);  // the start of a record, without its end
      carry_.clear();
      ends.clear();
      // Read until the block holds kBlockBytes and a whole record, or the
      // end.  A line end inside a quoted field belongs to its record; the
      // records are found once, here, so that every stage agrees on them.
      std::size_t scan = 0;  // the start of the first record not yet ended
      scanner_.start(0);
      for (;;) {
        while (scan < text.size()) {
          const std::size_t end = scanner_.find(text);
          if (end == std::string::npos) break;
          ends.push_back(end);
          scan = end + 1;
          scanner_.start(scan);
        }
        if (done_ || (!ends.empty() && text.size() >= kBlockBytes)) break;
        const std::size_t old = text.size();
        text.resize(old + kBlockBytes);
        const std::size_t n = source_.read(text.data() + old, kBlockBytes);
        text.resize(old + n);
        consumed_ += n;
        done_ = n == 0;
      }
      if (!done_) {
        carry_.assign(text, ends.back() + 1);
        text.resize(ends.back() + 1);
      } else {
        // At the end of the input a quote still open is unclosed: its
        // record ends at its line end, and the records after it follow.
        while (scan < text.size()) {
          const std::size_t end = csv::record_end_final(text, scan, kMaxQuotedBytes);
          ends.push_back(end);  // text.size(): the last record, without a line end
          scan = end + 1;
        }
      }
      // Blank lines at the end of what was read wait for what follows them
      // (at the end of the input they are dropped).
      const std::size_t last = last_not_blank(text);
      if (last == std::string::npos) {
        if (!done_) pending_.add(text);
        continue;
      }
      const std::size_t nl = text.find('\n', last);
      std::string tail;
      if (nl != std::string::npos) {
        tail.assign(text, nl + 1);
        text.resize(nl + 1);
        while (!ends.empty() && ends.back() > nl) ends.pop_back();
        if (ends.empty() || ends.back() < nl) ends.push_back(nl);
      }
      if (!pending_.empty()) {
        std::string before;
        pending_.move_to(before);
        text.insert(0, before);
        for (std::size_t& e : ends) e += before.size();
        std::vector<std::size_t> blank_ends;
        for (std::size_t k = 0; k < before.size(); ++k) {
          if (before[k] == '\n') blank_ends.push_back(k);
        }
        ends.insert(ends.begin(), blank_ends.begin(), blank_ends.end());
      }
      pending_.add(tail);
      b.first_row = next_row_;
      next_row_ += ends.size();
      b.input_end = consumed_ - carry_.size();
      return true;
    }
    return false;
  }

 private:
  // The last byte that is not a blank, tab, carriage return or line end;
  // npos if there is none.
  static std::size_t last_not_blank(const std::string& s) {
    for (std::size_t i = s.size(); i > 0; --i) {
      if (!is_blank_byte(s[i - 1])) return i - 1;
    }
    return std::string::npos;
  }

  ByteSource& source_;
  csv::RecordScanner scanner_{kMaxQuotedBytes};
  std::string carry_;  // bytes after the last line end read
  PendingBlanks pending_;
  std::uint64_t next_row_ = 1;
  std::uint64_t consumed_ = 0;
  bool done_ = false;
};

void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The parallel middle stage: every row of a block.
void retrieve_block(const DataSet& data, const Layout& layout, Block& b) {
  b.out.clear();
  b.counts = {};
  RowResult r;
  csv::Record fields;
  const std::string_view text = b.text;
  std::string number;
  std::size_t pos = 0;
  std::uint64_t row = b.first_row;
  for (const std::size_t end : b.ends) {
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    PixelInput px;
    if (parse_row(line, layout, fields, px, r)) {
      retrieve(data, px, r);
    } else {
      r.outcome = Outcome::bad_row;
      r.iproce = -1;
      r.qa_flags = 0;
    }
    b.counts.add(r);
    number.clear();
    if (layout.id == Layout::kNone) append_number(number, row);
    append_row(b.out, layout, fields, number, r);
    ++row;
  }
}

}  // namespace

Counts process_rows(const DataSet& data, ByteSource& body, const Layout& layout, unsigned threads,
                    const SinkFn& sink, const ProgressFn& progress, const CancelFlag* cancel) {
  using Clock = std::chrono::steady_clock;
  // More threads than the machine runs at once would only take turns.
  const int hardware = tbb::info::default_concurrency();
  tbb::task_arena arena(threads == 0 ? hardware : std::min(static_cast<int>(threads), hardware));
  arena.initialize();
  const auto slots = static_cast<std::size_t>(arena.max_concurrency());
  // Two blocks per thread keep every thread busy while the output stage
  // waits for the block next in order.
  const std::size_t tokens = 2 * slots + 2;

  // The blocks, reused: a block's buffers keep their capacity.
  std::vector<std::unique_ptr<Block>> blocks;
  std::vector<Block*> free_blocks;
  std::mutex free_mutex;
  for (std::size_t i = 0; i < tokens; ++i) {
    blocks.push_back(std::make_unique<Block>());
    free_blocks.push_back(blocks.back().get());
  }

  BlockReader reader(body);
  Counts counts;
  Progress done;
  done.total_bytes = body.size();
  const Clock::time_point start = Clock::now();
  Clock::time_point shown = start;
  auto report = [&](bool force) {
    if (!progress) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - shown < std::chrono::milliseconds(250)) return;
    shown = now;
    progress(done);
  };

  arena.execute([&] {
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, Block*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Block* {
                                         Block* b = nullptr;
                                         {
                                           const std::lock_guard<std::mutex> lock(free_mutex);
                                           b = free_blocks.back();
                                           free_blocks.pop_back();
                                         }
                                         if (cancel != nullptr && cancel->requested() != 0) {
                                           fc.stop();
                                         } else if (reader.next(*b)) {
                                           return b;
                                         } else {
                                           fc.stop();
                                         }
                                         const std::lock_guard<std::mutex> lock(free_mutex);
                                         free_blocks.push_back(b);
                                         return nullptr;
                                       }) &
            tbb::make_filter<Block*, Block*>(tbb::filter_mode::parallel,
                                             [&](Block* b) {
                                               retrieve_block(data, layout, *b);
                                               return b;
                                             }) &
            tbb::make_filter<Block*, void>(tbb::filter_mode::serial_in_order, [&](Block* b) {
              check(cancel);
              sink(b->out);
              counts += b->counts;
              done.rows += b->counts.rows();
              done.bytes = b->input_end;
              report(false);
              const std::lock_guard<std::mutex> lock(free_mutex);
              free_blocks.push_back(b);
            }));
  });
  check(cancel);
  report(true);
  return counts;
}

Counts process_rows(const DataSet& data, std::string_view body, const Layout& layout,
                    unsigned threads, const SinkFn& sink, const ProgressFn& progress,
                    const CancelFlag* cancel) {
  StringSource source(body);
  return process_rows(data, source, layout, threads, sink, progress, cancel);
}

}  // namespace aod::batch
