#include "pipeline/csv.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace aod::csv {

std::size_t record_end(std::string_view text, std::size_t pos, std::size_t max_quoted) {
  RecordScanner scanner(max_quoted);
  scanner.start(pos);
  return scanner.find(text);
}

std::size_t record_end_final(std::string_view text, std::size_t pos, std::size_t max_quoted) {
  RecordScanner scanner(max_quoted);
  scanner.start(pos);
  std::size_t end = scanner.find(text);
  if (end == std::string_view::npos) end = scanner.end_at_input_end(text);
  return end == std::string_view::npos ? text.size() : end;
}

void RecordScanner::start(std::size_t pos) {
  pos_ = pos;
  scanned_ = pos;
  in_quotes_ = false;
  field_start_ = true;
}

namespace {

// The first line feed or double quote of p[from, n), or n: sixteen bytes
// at a time, each compared with the two at once.
std::size_t first_line_feed_or_quote(const char* p, std::size_t from, std::size_t n) {
  std::size_t i = from;
#if defined(__SSE2__)
  if (n - from >= 16) {
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i quote = _mm_set1_epi8('"');
    // The mask of the line feeds and quotes of the 16 bytes from `at`.
    const auto stops = [&](std::size_t at) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      return static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(chunk, line_feed), _mm_cmpeq_epi8(chunk, quote))));
    };
    for (; i + 16 <= n; i += 16) {
      const unsigned m = stops(i);
      if (m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
    }
    if (i == n) return n;
    // The last 16 bytes, of which the first were seen already.
    const unsigned m = stops(n - 16) >> (16 - (n - i));
    return m != 0 ? i + static_cast<std::size_t>(std::countr_zero(m)) : n;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' || p[i] == '"') return i;
  }
  return n;
}

// Whether a field begins at p[at], after blanks only: the last byte before
// it that is not a blank or a tab is a comma, or, when p[from, at) holds
// only blanks and tabs, `field_start` (what was known at `from`).
bool field_starts_at(const char* p, std::size_t from, std::size_t at, bool field_start) {
  while (at > from && (p[at - 1] == ' ' || p[at - 1] == '\t')) --at;
  return at == from ? field_start : p[at - 1] == ',';
}

}  // namespace

std::size_t RecordScanner::find(std::string_view text) {
  constexpr std::size_t npos = std::string_view::npos;
  const char* const p = text.data();
  const std::size_t n = text.size();
  while (scanned_ < n) {
    if (in_quotes_) {
      // To the next quote: a doubled one stays inside the field.
      const std::size_t q = text.find('"', scanned_);
      const std::size_t reach = q == npos ? n - 1 : q;
      if (max_quoted_ != npos && reach - pos_ >= max_quoted_) {
        return text.find('\n', pos_);  // an unclosed quote: the line ends the record
      }
      if (q == npos) {
        scanned_ = n;
        return npos;
      }
      if (q + 1 >= n) {
        scanned_ = q;  // a doubled quote or the closing one: the next byte says
        return npos;
      }
      if (text[q + 1] == '"') {
        scanned_ = q + 2;
      } else {
        in_quotes_ = false;
        scanned_ = q + 1;
      }
      continue;
    }
    // Outside quotes only a line feed or a quote matters; whether a quote
    // opens a field is told by the bytes just before it, so the bytes
    // between are passed over sixteen at a time.
    const std::size_t stop = first_line_feed_or_quote(p, scanned_, n);
    if (stop == n) {
      field_start_ = field_starts_at(p, scanned_, n, field_start_);
      scanned_ = n;
      return npos;  // not ended yet
    }
    if (p[stop] == '\n') {
      scanned_ = stop;
      return stop;
    }
    // A quote opens a quoted field only where the field begins.
    in_quotes_ = field_starts_at(p, scanned_, stop, field_start_);
    field_start_ = false;
    scanned_ = stop + 1;
  }
  return npos;
}

std::size_t RecordScanner::end_at_input_end(std::string_view text) const {
  return in_quotes_ ? text.find('\n', pos_) : std::string_view::npos;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

namespace {

// Splits a record at its commas into `fields`, when it holds no quote and
// no NUL byte (false otherwise, with `fields` to be refilled): sixteen
// bytes at a time, each compared with the three at once.
bool split_plain(std::string_view record, std::vector<std::string_view>& fields) {
  const char* const p = record.data();
  const std::size_t n = record.size();
  std::size_t start = 0;  // of the field being read
  const auto commas_at = [&](std::size_t base, unsigned mask) {
    while (mask != 0) {
      const std::size_t c = base + static_cast<std::size_t>(std::countr_zero(mask));
      fields.emplace_back(p + start, c - start);
      start = c + 1;
      mask &= mask - 1;
    }
  };
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i nul = _mm_setzero_si128();
    // The masks of the commas, and of the quotes and NUL bytes, of the 16
    // bytes from `at`.
    const auto scan = [&](std::size_t at, unsigned& commas) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, comma)));
      return static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, nul))));
    };
    std::size_t i = 0;
    unsigned commas = 0;
    for (; i + 16 <= n; i += 16) {
      if (scan(i, commas) != 0) return false;
      commas_at(i, commas);
    }
    if (i < n) {
      // The last 16 bytes, of which the first were seen already.
      const unsigned seen = static_cast<unsigned>(16 - (n - i));
      if ((scan(n - 16, commas) >> seen) != 0) return false;
      commas_at(i, commas >> seen);
    }
    fields.emplace_back(p + start, n - start);
    return true;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '"' || p[i] == '\0') return false;
    if (p[i] == ',') commas_at(i, 1);
  }
  fields.emplace_back(p + start, n - start);
  return true;
}

}  // namespace

bool Record::split(std::string_view record) {
  fields_.clear();
  quoted_.clear();
  any_quoted_ = false;
  if (!error_.empty()) error_.clear();
  if (split_plain(record, fields_)) return true;
  fields_.clear();
  if (std::memchr(record.data(), '\0', record.size()) != nullptr) {
    error_ = "a NUL byte in the row";
    return false;
  }
  any_quoted_ = true;
  storage_.clear();
  // Unquoted contents are never longer than the record: reserving it once
  // keeps the views into the storage valid.
  storage_.reserve(record.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = pos;
    while (start < record.size() && is_blank(record[start])) ++start;
    if (start < record.size() && record[start] == '"') {
      const std::size_t begin = storage_.size();
      std::size_t i = start + 1;
      bool closed = false;
      while (i < record.size()) {
        const char c = record[i];
        if (c == '"') {
          if (i + 1 < record.size() && record[i + 1] == '"') {
            storage_ += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        storage_ += c;
        ++i;
      }
      fields_.emplace_back(storage_.data() + begin, storage_.size() - begin);
      quoted_.push_back(1);
      if (!closed) {
        error_ = "field " + std::to_string(fields_.size()) + " has no closing quote";
        return false;
      }
      while (i < record.size() && is_blank(record[i])) ++i;
      if (i < record.size() && record[i] != ',') {
        error_ = "field " + std::to_string(fields_.size()) + " has text after its closing quote";
        return false;
      }
      if (i == record.size()) return true;
      pos = i + 1;
      continue;
    }
    const std::size_t comma = record.find(',', pos);
    const std::size_t stop = comma == std::string_view::npos ? record.size() : comma;
    fields_.push_back(record.substr(pos, stop - pos));
    quoted_.push_back(0);
    if (comma == std::string_view::npos) return true;
    pos = comma + 1;
  }
}

namespace {

// Whether `field` holds a comma, a double quote, a carriage return or a
// line feed: all four lie below '-', where one shift and mask tell them.
bool needs_quotes(std::string_view field) {
  constexpr std::uint64_t kNeedQuotes = (std::uint64_t{1} << ',') | (std::uint64_t{1} << '"') |
                                        (std::uint64_t{1} << '\r') | (std::uint64_t{1} << '\n');
  for (const char c : field) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 64 && ((kNeedQuotes >> u) & 1) != 0) return true;
  }
  return false;
}

}  // namespace

void append_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

namespace {

// Optimal string alignment distance, ignoring ASCII case.
std::size_t distance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::size_t> d((n + 1) * (m + 1));
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(n, m);
}

}  // namespace

std::string_view nearest_name(std::string_view name, std::span<const std::string> candidates) {
  std::string_view best;
  std::size_t best_d = 0;
  for (const std::string& c : candidates) {
    // Names far longer than any column are no misspelling of one.
    if (c.size() > 4 * name.size() + 8) continue;
    const std::size_t d = distance(name, c);
    const std::size_t limit = std::max<std::size_t>(1, std::max(name.size(), c.size()) / 4);
    if (d <= limit && (best.empty() || d < best_d)) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

}  // namespace aod::csv
