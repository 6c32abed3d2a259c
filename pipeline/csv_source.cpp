#include "pipeline/csv_source.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "pipeline/csv.h"

namespace aod::pipeline {

namespace {

// Input bytes per block: some hundreds of rows, enough that a block's
// retrieval (milliseconds) dwarfs the cost of passing it between stages.
constexpr std::size_t kBlockBytes = 64 * 1024;

// A block's lines, and each row's fields once parsed.
struct CsvRows : BlockData {
  std::uint64_t first_row = 0;    // 1-based number of its first line
  std::uint64_t input_end = 0;    // input bytes up to its end
  std::string text;               // its records, each but perhaps the last ending in '\n'
  std::vector<std::size_t> ends;  // where each record of `text` ends (its '\n', or the end)
  std::vector<csv::Record> fields;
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

// Cuts the input into blocks of whole lines.
class BlockReader {
 public:
  explicit BlockReader(ByteSource& source) : source_(source) {}

  // Fills `b` with the next block; false at the end of the input.
  bool next(CsvRows& b) {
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

// Field `c` of the row of pixel i (empty where the row is short).
std::string_view field_of(const PixelBlock& b, std::size_t i, std::size_t c) {
  const csv::Record& f = static_cast<const CsvRows&>(*b.source_data).fields[i];
  return c < f.size() ? f[c] : std::string_view{};
}

}  // namespace

class CsvSource::Reader : public BlockReader {
 public:
  using BlockReader::BlockReader;
};

CsvSource::CsvSource(ByteSource& body, const Layout& layout)
    : body_(body), layout_(layout), reader_(std::make_unique<Reader>(body)) {}
CsvSource::~CsvSource() = default;

std::uint64_t CsvSource::total() const { return body_.size(); }

bool CsvSource::read(PixelBlock& b) {
  if (!b.source_data) b.source_data = std::make_unique<CsvRows>();
  auto& rows = static_cast<CsvRows&>(*b.source_data);
  if (!reader_->next(rows)) return false;
  b.first = rows.first_row - 1;
  b.position = rows.input_end;
  return true;
}

void CsvSource::decode(PixelBlock& b) const {
  auto& rows = static_cast<CsvRows&>(*b.source_data);
  const std::size_t n = rows.ends.size();
  b.pixels.assign(n, PixelInput{});
  b.results.assign(n, PixelRetrieval{});
  b.given.assign(n, 0);
  b.reasons.resize(n);
  if (rows.fields.size() < n) rows.fields.resize(n);
  const std::string_view text = rows.text;
  std::size_t pos = 0;
  RowResult r;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t end = rows.ends[k];
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    b.reasons[k].clear();
    if (!parse_row(line, layout_, rows.fields[k], b.pixels[k], r)) {
      b.given[k] = 1;
      b.results[k].outcome = Outcome::bad_row;
      b.reasons[k] = r.reason;
      b.counts.add(r.bad);
    } else if (layout_.uncertainty) {
      if (b.given_sigma.size() < n) b.given_sigma.resize(n);
      b.given_sigma[k] = r.given;
    }
  }
}

const std::vector<std::string>& CsvSource::pass_through() const { return layout_.extra_names; }

std::string_view CsvSource::id(const PixelBlock& b, std::size_t i, std::string& scratch) const {
  if (layout_.id != Layout::kNone) return field_of(b, i, layout_.id);
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, b.first + i + 1);
  scratch.assign(buf, res.ptr);
  return scratch;
}

std::string_view CsvSource::field(const PixelBlock& b, std::size_t i, std::size_t k) const {
  return field_of(b, i, layout_.extra[k]);
}

}  // namespace aod::pipeline
