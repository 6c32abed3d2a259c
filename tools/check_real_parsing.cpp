// Checks the free-format real reader (text::parse_real) against the C
// library's correctly rounded strtof on seeded random tokens of every form
// the input files and CSV rows may hold, on THREADS threads, and prints
// how many tokens of each kind were compared and how many differed, with
// the first few differences.
//
//   check_real_parsing [THREADS [MILLIONS [SEED]]]
//
// MILLIONS (default 20, a fraction too) is the number of base tokens in
// millions; each is also read with its exponent letter made D or d, and
// without a letter where a sign follows it, against strtof of the E form.  The kinds:
//   printed     random float bit patterns (subnormals, the ends of the
//               range) as printf writes them, in ten formats;
//   retrieval   values of the retrieval's ranges in the same formats;
//   digits      random digit strings, 1 to 24 digits, a point anywhere or
//               none, an exponent or none;
//   near half   the points halfway between two adjacent floats, written
//               with 15 to 18 significant digits and exactly, and the
//               doubles next to them: the tokens whose double nearest may
//               fall on a halfway point;
//   exact half  halfway points that are integers below 2^53, written as
//               integers and in scientific notation: exactly halfway, so
//               read by ties to even.
//
// Then the tables' row reader (text::read_fixed_reals, which reads a row of
// up to 16 e11.5 fields at once) against the field-by-field reader
// (read_fixed_real) and, for a field the latter reads, strtof: MILLIONS / 20
// million seeded random rows of 16 fields (every exponent from -99 to +99,
// one row in three with a byte changed, put in or taken out), and, with
// --tables DATA_DIR..., every row of every band table there (the
// transmission rows' 15 fields from column 4, the path reflectance rows'
// 16 from column 1, and both layouts on every other line long enough).
//
//   check_real_parsing [THREADS [MILLIONS [SEED]]] [--tables DATA_DIR...]
//
// Then the field reader (read_fixed_real) against strtof on MILLIONS / 2
// million seeded random fields of the tables' five layouts (F8.3, F8.5,
// F9.4, E11.4, E11.5): points or implied decimals, E, D or bare exponents,
// signs, negative zero, blanks anywhere, empty fields; a field strtof
// cannot read under the rules must be refused.
//
// Exit status 0 when every token reads to strtof's bits and every row as
// its fields do, 1 otherwise.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/text/text_records.h"
#include "tools/splitmix64.h"
#include "tools/usable_cpus.h"

namespace {

enum Kind { printed, retrieval, digits, near_half, exact_half, kNumKinds };
const char* const kKindNames[kNumKinds] = {"printed", "retrieval", "digits", "near half",
                                           "exact half"};

const char* const kFormats[] = {"%.9g", "%.6g",  "%.3g",  "%.12e", "%.17g",
                                "%.6f", "%+.9e", "%.15g", "%.16g", "%.8E"};
constexpr int kNumFormats = sizeof kFormats / sizeof kFormats[0];

// One base token of `kind`, into `text`.
void make_token(aod::SplitMix64& rng, Kind kind, char* text, std::size_t room) {
  const auto d = [](float v) { return static_cast<double>(v); };
  switch (kind) {
    case printed: {
      float v = 0.0f;
      do {
        v = std::bit_cast<float>(static_cast<std::uint32_t>(rng.next()));
      } while (!std::isfinite(v));
      std::snprintf(text, room, kFormats[rng.below(kNumFormats)], d(v));
      return;
    }
    case retrieval: {
      static constexpr float kRanges[][2] = {
          {0.0f, 1.0f}, {-0.1f, 1.2f}, {0.0f, 90.0f}, {-180.0f, 360.0f}, {-0.5f, 5.0f}};
      const auto& r = kRanges[rng.below(5)];
      std::snprintf(text, room, kFormats[rng.below(kNumFormats)], d(rng.uniform(r[0], r[1])));
      return;
    }
    case digits: {
      std::size_t n = 0;
      if (rng.below(4) == 0) text[n++] = rng.below(2) == 0 ? '-' : '+';
      const int count = rng.integer(1, 24);
      const int point = rng.integer(-1, count);  // -1: none
      for (int k = 0; k < count; ++k) {
        if (k == point) text[n++] = '.';
        // Leading and trailing zeros now and then.
        text[n++] = static_cast<char>('0' + (rng.below(5) == 0 ? 0 : rng.below(10)));
      }
      if (point == count) text[n++] = '.';
      text[n] = '\0';
      if (rng.below(3) != 0) {
        std::snprintf(text + n, room - n, "%c%+d", rng.below(2) == 0 ? 'E' : 'e',
                      rng.integer(-50, 45));
      }
      return;
    }
    case near_half: {
      float v = 0.0f;
      do {
        v = std::bit_cast<float>(static_cast<std::uint32_t>(rng.next() & 0x7fffffff));
      } while (!std::isfinite(v) || v == std::numeric_limits<float>::max());
      const float up = std::nextafter(v, std::numeric_limits<float>::infinity());
      // Exact: two floats and their mean are doubles.
      double half = (d(v) + d(up)) / 2.0;
      const int step = rng.integer(-2, 2);
      for (int k = 0; k < step; ++k) half = std::nextafter(half, 1e300);
      for (int k = 0; k > step; --k) half = std::nextafter(half, 0.0);
      static const char* const kHalfFormats[] = {"%.15g", "%.16g", "%.17g", "%.18g", "%.60e"};
      std::snprintf(text, room, kHalfFormats[rng.below(5)], half);
      if (rng.below(2) == 0) {
        std::memmove(text + 1, text, std::strlen(text) + 1);
        text[0] = '-';
      }
      return;
    }
    case exact_half: {
      // (2M + 1) * 2^(s-1) halfway between M * 2^s and (M + 1) * 2^s, for a
      // 24-bit M and s from 1 to 29: an integer below 2^53.
      const std::uint64_t m = (std::uint64_t{1} << 23) | (rng.next() & 0x7fffff);
      const int s = rng.integer(1, 29);
      const std::uint64_t half = (2 * m + 1) << (s - 1);
      char integer[32];
      const int len =
          std::snprintf(integer, sizeof integer, "%llu", static_cast<unsigned long long>(half));
      switch (rng.below(3)) {
        case 0:
          std::snprintf(text, room, "%s", integer);
          break;
        case 1:
          std::snprintf(text, room, "%s.0", integer);
          break;
        default:  // d.ddd...E+xx, every digit kept
          std::snprintf(text, room, "%c.%sE+%02d", integer[0], integer + 1, len - 1);
          break;
      }
      return;
    }
    case kNumKinds:
      break;
  }
}

bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

// ------------------------------------------------------- fixed fields

// The field layouts of the tables' readers: width and implied decimals
// (F8.3 axes, F8.5 cosines, F9.4 properties, E11.4 and E11.5 values).
constexpr int kFieldLayouts[][2] = {{8, 3}, {8, 5}, {9, 4}, {11, 4}, {11, 5}};
constexpr int kNumFieldLayouts = sizeof kFieldLayouts / sizeof kFieldLayouts[0];

// A random field of `width` columns in one of the forms the fixed-column
// rules accept: F with a point, digits with implied decimals, a mantissa
// with an E, e, D, d or bare signed exponent, a sign or none, zero of
// either sign, blanks before, inside or after, an empty field.
std::string make_field(aod::SplitMix64& rng, int width) {
  std::string body;
  const auto form = rng.below(8);
  if (form != 7 && rng.below(3) == 0) body += rng.below(2) == 0 ? '-' : '+';
  const auto digit_run = [&](int n) {
    for (int k = 0; k < n; ++k) {
      body += static_cast<char>('0' + (rng.below(6) == 0 ? 0 : rng.below(10)));
    }
  };
  const int room = width - static_cast<int>(body.size());
  switch (form) {
    case 0:
    case 1: {  // F: digits, a point, digits
      const int before = rng.integer(0, std::max(0, room - 2));
      digit_run(before);
      body += '.';
      digit_run(rng.integer(before == 0 ? 1 : 0, std::max(1, room - 1 - before)));
      break;
    }
    case 2:  // digits alone: the last `decimals` are decimals
      digit_run(rng.integer(1, std::max(1, room)));
      break;
    case 3:
    case 4:
    case 5: {                            // a mantissa and an exponent
      const auto letter = rng.below(5);  // 4: none before the sign
      const int mant = std::max(1, room - (letter == 4 ? 3 : 4));
      const bool point = mant >= 2 && rng.below(5) != 0;
      const int lead = point ? rng.integer(0, mant - 2) : mant;
      digit_run(lead);
      if (point) {
        body += '.';
        digit_run(std::max(1, mant - 1 - lead));
      }
      if (letter < 4) body += "EeDd"[letter];
      const int e = rng.integer(-45, 45);
      char exp_text[8];
      std::snprintf(exp_text, sizeof exp_text, "%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
      body += exp_text;
      break;
    }
    case 6: {  // negative zero, in three spellings
      static const char* const kZeros[] = {"-0.000", "-0", "-.0E+00"};
      body = kZeros[rng.below(3)];
      break;
    }
    default:  // all blank
      break;
  }
  if (static_cast<int>(body.size()) > width) body.resize(static_cast<std::size_t>(width));
  // A blank inside now and then: blanks are ignored wherever they are.
  if (!body.empty() && static_cast<int>(body.size()) < width && rng.below(6) == 0) {
    body.insert(static_cast<std::size_t>(rng.below(static_cast<int>(body.size()) + 1)), 1, ' ');
  }
  const int pad = width - static_cast<int>(body.size());
  const int left = rng.below(4) == 0 ? rng.integer(0, pad) : pad;  // right-aligned mostly
  std::string text(static_cast<std::size_t>(left), ' ');
  text += body;
  text.append(static_cast<std::size_t>(pad - left), ' ');
  return text;
}

// What strtof reads for a field under the fixed-column rules: its blanks
// removed, an empty field 0, a D or bare exponent as an E one, and without
// a point the last `decimals` mantissa digits as decimals (the exponent
// lowered by as many).  False for text that is no number, which the reader
// must refuse.
bool strtof_of_field(const std::string& field, int decimals, float& want) {
  std::string t;
  for (const char c : field) {
    if (c != ' ') t += c;
  }
  want = 0.0f;
  if (t.empty()) return true;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const std::size_t mant_begin = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  std::size_t i = mant_begin;
  while (i < t.size() && (digit(t[i]) || t[i] == '.')) ++i;
  const std::string mant = t.substr(mant_begin, i - mant_begin);
  if (std::count(mant.begin(), mant.end(), '.') > 1 ||
      std::none_of(mant.begin(), mant.end(), digit)) {
    return false;
  }
  long exponent = 0;
  if (i < t.size()) {
    std::size_t k = i;
    const char letter = static_cast<char>(t[k] | 0x20);
    if (letter == 'e' || letter == 'd') ++k;
    const std::size_t sign = k;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (k == i || k == t.size() || !std::all_of(t.begin() + static_cast<long>(k), t.end(), digit)) {
      return false;
    }
    exponent = std::strtol(t.c_str() + sign, nullptr, 10);
  }
  if (mant.find('.') == std::string::npos) exponent -= decimals;
  const std::string e_form = t.substr(0, i) + "e" + std::to_string(exponent);
  want = std::strtof(e_form.c_str(), nullptr);
  return true;
}

// Whether read_fixed_real reads the field `text` (`width` columns, after
// two others) as strtof_of_field says, refusing it when that refuses it;
// says why not in `why`.
bool field_reads_as_strtof(const std::string& text, int width, int decimals, std::string& why) {
  const aod::text::LineReader in("field", std::string_view{});
  const std::string line = "xx" + text + "yy";
  float want = 0.0f;
  const bool number = strtof_of_field(text, decimals, want);
  float got = 0.0f;
  bool read = true;
  try {
    got = aod::text::read_fixed_real(in, line, 3, width, decimals);
  } catch (const std::exception&) {
    read = false;
  }
  if (read == number && (!read || same(got, want))) return true;
  char buf[200];
  std::snprintf(buf, sizeof buf, "\"%s\" (width %d, %d decimals): %s %a, strtof %s %a",
                text.c_str(), width, decimals, read ? "reads as" : "refused,",
                static_cast<double>(got), number ? "gives" : "refuses,", static_cast<double>(want));
  why = buf;
  return false;
}

// ------------------------------------------------------------ table rows

constexpr int kE11 = 11;

// Whether read_fixed_reals reads `count` fields of `line` from column `col`
// as read_fixed_real reads each (the same bits, or both refusing the row),
// and each field read as strtof reads its text; says why not in `why`.
bool row_reads_as_its_fields(std::string_view line, int col, int count, std::string& why) {
  const aod::text::LineReader in("row", std::string_view{});
  float row[16];
  float fields[16];
  bool row_read = true;
  bool fields_read = true;
  try {
    aod::text::read_fixed_reals(in, line, col, kE11, 5, count, row);
  } catch (const std::exception&) {
    row_read = false;
  }
  for (int k = 0; k < count; ++k) {
    try {
      fields[k] = aod::text::read_fixed_real(in, line, col + k * kE11, kE11, 5);
    } catch (const std::exception&) {
      fields_read = false;
    }
  }
  if (row_read != fields_read) {
    why = row_read ? "the row reads, a field does not" : "a field reads, the row does not";
    return false;
  }
  for (int k = 0; k < count && row_read; ++k) {
    const auto start = static_cast<std::size_t>(col - 1 + k * kE11);
    const std::string text(line.substr(std::min(start, line.size()), kE11));
    // strtof reads the E form of the layout (d.dddddE+dd), not the others.
    const bool filled = text.size() == kE11 && text.find(' ') == std::string::npos &&
                        text[1] == '.' && (text[7] == 'E' || text[7] == 'e') &&
                        (text[8] == '+' || text[8] == '-');
    const float want = std::strtof(text.c_str(), nullptr);
    if (!same(row[k], fields[k]) || (filled && !same(row[k], want))) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "field %d \"%s\": row %a, field %a, strtof %a", k + 1,
                    text.c_str(), static_cast<double>(row[k]), static_cast<double>(fields[k]),
                    static_cast<double>(want));
      why = buf;
      return false;
    }
  }
  return true;
}

// A random row of 16 e11.5 fields, d.dddddE+dd, one in three damaged.
std::string random_row(aod::SplitMix64& rng) {
  std::string line;
  char field[16];
  for (int k = 0; k < 16; ++k) {
    const auto digits = rng.next() % 1000000;
    const int exponent =
        static_cast<int>(rng.next() % 4 == 0 ? rng.next() % 199 : rng.next() % 31) -
        (rng.next() % 4 == 0 ? 99 : 15);
    std::snprintf(field, sizeof field, "%llu.%05llu%c%c%02d",
                  static_cast<unsigned long long>(digits / 100000),
                  static_cast<unsigned long long>(digits % 100000), "EeDd"[rng.next() % 4],
                  exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    line += field;
  }
  if (rng.next() % 3 == 0) {
    static constexpr char kBytes[] = " +-.eEdDxQ09/:\x80\xff\t";
    const std::size_t at = rng.next() % line.size();
    const char c = kBytes[rng.next() % (sizeof kBytes - 1)];
    switch (rng.next() % 3) {
      case 0:
        line[at] = c;
        break;
      case 1:
        line.insert(at, 1, c);
        break;
      default:
        line.erase(at, 1);
    }
  }
  return line;
}

// Every line of the band tables of `dir`, in both row layouts where it is
// long enough; returns the rows compared and counts those that differ.
std::uint64_t check_table_rows(const std::string& dir, std::uint64_t& wrong) {
  std::uint64_t rows = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("lookup_", 0) != 0) continue;
    std::ifstream file(entry.path());
    std::string line;
    std::uint64_t number = 0;
    while (std::getline(file, line)) {
      ++number;
      for (const auto& [col, count] : {std::pair{4, 15}, std::pair{1, 16}}) {
        if (line.size() < static_cast<std::size_t>(col - 1 + kE11 * count)) continue;
        ++rows;
        std::string why;
        if (row_reads_as_its_fields(line, col, count, why)) continue;
        if (wrong++ < 10) {
          std::printf("difference (%s line %llu, column %d): %s\n", name.c_str(),
                      static_cast<unsigned long long>(number), col, why.c_str());
        }
      }
    }
  }
  return rows;
}

int main(int argc, char** argv) {
  std::vector<std::string> table_dirs;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--tables") continue;
    table_dirs.assign(argv + i + 1, argv + argc);
    argc = i;
    break;
  }
  const unsigned threads =
      argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : aod::usable_cpus();
  const double millions = argc > 2 ? std::strtod(argv[2], nullptr) : 20.0;
  const auto count = static_cast<std::uint64_t>(std::llround(millions * 1e6));
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;

  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> compared[kNumKinds] = {};
  std::atomic<std::uint64_t> differed[kNumKinds] = {};
  std::mutex report;
  int reported = 0;
  constexpr std::uint64_t kBlock = 1 << 14;
  const auto t0 = std::chrono::steady_clock::now();

  const auto work = [&] {
    std::uint64_t n[kNumKinds] = {};
    std::uint64_t bad[kNumKinds] = {};
    char text[128];
    for (;;) {
      const std::uint64_t begin = next.fetch_add(kBlock);
      if (begin >= count) break;
      const std::uint64_t end = std::min(count, begin + kBlock);
      // A generator per block: the tokens do not depend on the threads.
      aod::SplitMix64 rng(seed * 0x9E3779B97F4A7C15ULL + begin);
      for (std::uint64_t i = begin; i < end; ++i) {
        const auto kind = static_cast<Kind>(i % kNumKinds);
        make_token(rng, kind, text, sizeof text);
        const float want = std::strtof(text, nullptr);
        std::string forms[4] = {text};
        std::size_t nforms = 1;
        const std::string& base = forms[0];
        const std::size_t e = base.find_first_of("eE");
        if (e != std::string::npos) {
          forms[nforms] = base;
          forms[nforms++][e] = 'D';
          forms[nforms] = base;
          forms[nforms++][e] = 'd';
          if (e + 1 < base.size() && (base[e + 1] == '+' || base[e + 1] == '-')) {
            forms[nforms] = base;
            forms[nforms++].erase(e, 1);
          }
        }
        for (std::size_t f = 0; f < nforms; ++f) {
          float got = 0.0f;
          const bool read = aod::text::parse_real(forms[f], 0, got);
          ++n[kind];
          if (read && same(got, want)) continue;
          ++bad[kind];
          const std::lock_guard<std::mutex> lock(report);
          if (reported++ < 10) {
            std::printf("difference (%s): \"%s\" reads as %a, strtof gives %a%s\n",
                        kKindNames[kind], forms[f].c_str(), static_cast<double>(got),
                        static_cast<double>(want), read ? "" : " (not read)");
          }
        }
      }
    }
    for (int k = 0; k < kNumKinds; ++k) {
      compared[k] += n[k];
      differed[k] += bad[k];
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uint64_t all = 0;
  std::uint64_t wrong = 0;
  for (int k = 0; k < kNumKinds; ++k) {
    std::printf("%-10s %12llu tokens compared, %llu differ\n", kKindNames[k],
                static_cast<unsigned long long>(compared[k].load()),
                static_cast<unsigned long long>(differed[k].load()));
    all += compared[k];
    wrong += differed[k];
  }
  std::printf("all        %12llu tokens compared, %llu differ; %.1f s on %u threads\n",
              static_cast<unsigned long long>(all), static_cast<unsigned long long>(wrong), s,
              threads);

  // The row reader, on random rows (one thread each block of them).
  const std::uint64_t random_rows = count / 20;
  std::atomic<std::uint64_t> next_row{0};
  std::atomic<std::uint64_t> rows_differ{0};
  const auto rows_work = [&] {
    for (;;) {
      const std::uint64_t begin = next_row.fetch_add(kBlock);
      if (begin >= random_rows) break;
      aod::SplitMix64 rng(seed * 0xD1B54A32D192ED03ULL + begin);
      for (std::uint64_t i = begin; i < std::min(random_rows, begin + kBlock); ++i) {
        const std::string line = random_row(rng);
        std::string why;
        if (row_reads_as_its_fields(line, 1, 16, why)) continue;
        ++rows_differ;
        const std::lock_guard<std::mutex> lock(report);
        if (reported++ < 20)
          std::printf("difference (row \"%s\"): %s\n", line.c_str(), why.c_str());
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(rows_work);
  }
  std::printf("rows       %12llu random rows of 16 fields compared, %llu differ\n",
              static_cast<unsigned long long>(random_rows),
              static_cast<unsigned long long>(rows_differ.load()));
  // The field reader, on random fields of every layout the tables use.
  const std::uint64_t random_fields = count / 2;
  std::atomic<std::uint64_t> next_field{0};
  std::atomic<std::uint64_t> fields_differ{0};
  const auto fields_work = [&] {
    for (;;) {
      const std::uint64_t begin = next_field.fetch_add(kBlock);
      if (begin >= random_fields) break;
      aod::SplitMix64 rng(seed * 0x8CB92BA72F3D8DD7ULL + begin);
      for (std::uint64_t i = begin; i < std::min(random_fields, begin + kBlock); ++i) {
        const auto& [width, decimals] = kFieldLayouts[i % kNumFieldLayouts];
        const std::string text = make_field(rng, width);
        std::string why;
        if (field_reads_as_strtof(text, width, decimals, why)) continue;
        ++fields_differ;
        const std::lock_guard<std::mutex> lock(report);
        if (reported++ < 30) std::printf("difference (field %s)\n", why.c_str());
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(fields_work);
  }
  std::printf("fields     %12llu random fixed fields compared, %llu differ\n",
              static_cast<unsigned long long>(random_fields),
              static_cast<unsigned long long>(fields_differ.load()));
  std::uint64_t table_wrong = 0;
  for (const std::string& dir : table_dirs) {
    const std::uint64_t rows = check_table_rows(dir, table_wrong);
    // A directory without band tables compares nothing: a check that must fail.
    if (rows == 0) {
      std::printf("tables     no band table rows in %s\n", dir.c_str());
      ++table_wrong;
    }
    std::printf("tables     %12llu rows of %s compared\n", static_cast<unsigned long long>(rows),
                dir.c_str());
  }
  if (!table_dirs.empty()) {
    std::printf("tables     %llu rows differ\n", static_cast<unsigned long long>(table_wrong));
  }
  return wrong == 0 && rows_differ == 0 && fields_differ == 0 && table_wrong == 0 ? 0 : 1;
}
