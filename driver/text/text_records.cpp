#include "driver/text/text_records.h"

#include "driver/text/float_format.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

namespace aod::text {

// ---------------------------------------------------------------- errors

namespace {
std::string located(const std::string& file, int line, std::string_view what) {
  std::string m = file;
  if (line > 0) m += ", line " + std::to_string(line);
  m += ": ";
  m += what;
  return m;
}
}  // namespace

InputError::InputError(std::string file, int line, std::string_view what)
    : Error(located(file, line, what)), file_(std::move(file)), line_(line) {}

// ---------------------------------------------------------------- files

namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor open_for_reading(const std::string& path, bool missing_ok) {
  // Without waiting: a FIFO would otherwise block the open until some
  // process writes to it, beyond the reach of an interrupt.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (missing_ok && errno == ENOENT) return fd;
    throw InputError(path, 0, "cannot open: " + errno_text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw InputError(path, 0, "cannot open: " + errno_text());
  if (S_ISDIR(st.st_mode)) throw InputError(path, 0, "is a directory, not a file");
  // A pipe or a device (/dev/zero) may never end: the files read whole are
  // regular files.
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)   ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    throw InputError(path, 0,
                     std::string("is ") + kind + ", not a regular file: it is read whole, so it "
                                                 "must be a file of fixed size");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads until `size` bytes, the end of the file or an error: `read_some`
// is read(2) or pread(2) at the offset reached.
template <class ReadSome>
std::size_t read_all(const std::string& path, std::size_t size, ReadSome read_some) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read_some(got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InputError(path, 0, "cannot read: " + errno_text());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::size_t read_up_to(const FileDescriptor& fd, const std::string& path, char* dst,
                       std::size_t size) {
  return read_all(path, size,
                  [&](std::size_t got) { return ::read(fd.get(), dst + got, size - got); });
}

std::size_t read_up_to_at(const FileDescriptor& fd, const std::string& path, char* dst,
                          std::size_t size, std::size_t offset) {
  return read_all(path, size, [&](std::size_t got) {
    return ::pread(fd.get(), dst + got, size - got, static_cast<off_t>(offset + got));
  });
}

FileBytes::FileBytes(std::string_view text)
    : data_(std::make_unique_for_overwrite<char[]>(text.size())), size_(text.size()) {
  if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
}

FileBytes read_whole_file(const std::string& path) {
  const FileDescriptor fd = open_for_reading(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw InputError(path, 0, "cannot read: " + errno_text());
  // Room for the size the file has now and one byte more, so that its end
  // is seen without a second buffer; a file that grew meanwhile, or one
  // without a size (a pipe), grows the buffer by doubling.
  std::size_t room = (S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0) + 1;
  room = std::max<std::size_t>(room, S_ISREG(st.st_mode) ? 1 : std::size_t{1} << 16);
  FileBytes out;
  out.data_ = std::make_unique_for_overwrite<char[]>(room);
  for (;;) {
    out.size_ += read_up_to(fd, path, out.data_.get() + out.size_, room - out.size_);
    if (out.size_ < room) break;
    auto bigger = std::make_unique_for_overwrite<char[]>(2 * room);
    std::memcpy(bigger.get(), out.data_.get(), out.size_);
    out.data_ = std::move(bigger);
    room *= 2;
  }
  return out;
}

MemoryMap& MemoryMap::operator=(MemoryMap&& o) noexcept {
  if (this != &o) {
    if (base_ != nullptr) ::munmap(base_, length_);
    base_ = o.base_;
    length_ = o.length_;
    o.base_ = nullptr;
  }
  return *this;
}

MemoryMap::~MemoryMap() {
  if (base_ != nullptr) ::munmap(base_, length_);
}

MemoryMap MemoryMap::anonymous(std::size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return {p, length};
}

// ---------------------------------------------------------------- lines

LineReader LineReader::open(const std::string& path) {
  return LineReader(path, read_whole_file(path));
}

LineReader LineReader::stream(const std::string& path) {
  LineReader in(path, FileBytes());
  in.fd_ = open_for_reading(path);
  struct stat st {};
  if (::fstat(in.fd_.get(), &st) != 0) throw InputError(path, 0, "cannot read: " + errno_text());
  // A file far larger than any layout is given the room a whole read
  // takes (see read_whole_file), so that one too large for memory fails
  // here as it always did; only the window's pages of it are touched,
  // unless a line is longer.  Any other file has room for its window
  // alone, which costs no mapping of its own.
  const std::size_t whole = static_cast<std::size_t>(st.st_size) + 1;
  in.room_ = whole > kWholeRoomAbove ? whole : std::min(whole, kStreamWindow);
  in.bytes_ = std::make_unique_for_overwrite<char[]>(in.room_);
  in.window_ = std::min(in.room_, kStreamWindow);
  in.at_end_ = false;
  return in;
}

LineReader::LineReader(std::string name, std::string_view contents)
    : LineReader(std::move(name), FileBytes(contents)) {}

LineReader::LineReader(std::string name, FileBytes contents)
    : name_(std::move(name)),
      bytes_(std::move(contents.data_)),
      room_(contents.size_),
      window_(contents.size_),
      end_(contents.size_) {}

void LineReader::refill() {
  try {
    const std::size_t left = end_ - pos_;
    if (pos_ > 0) {
      std::memmove(bytes_.get(), bytes_.get() + pos_, left);
      pos_ = 0;
      end_ = left;
    }
    if (end_ == window_) {     // a line longer than the window
      if (window_ == room_) {  // and than the file was when it was opened
        auto bigger = std::make_unique_for_overwrite<char[]>(2 * room_);
        std::memcpy(bigger.get(), bytes_.get(), end_);
        bytes_ = std::move(bigger);
        room_ *= 2;
      }
      window_ = std::min(2 * window_, room_);
    }
    const std::size_t want = window_ - end_;
    const std::size_t got = read_up_to(fd_, name_, bytes_.get() + end_, want);
    end_ += got;
    if (got < want) {
      at_end_ = true;
      fd_ = FileDescriptor();
    }
  } catch (...) {
    read_error_ = std::current_exception();
    throw;
  }
}

void LineReader::read_to_end() {
  if (read_error_) std::rethrow_exception(read_error_);
  while (!at_end_) {
    pos_ = end_;
    refill();
  }
  pos_ = end_;
}

bool LineReader::next(std::string_view& line) {
  for (;;) {
    const char* begin = bytes_.get() + pos_;
    const std::size_t left = end_ - pos_;
    const void* nl = left > 0 ? std::memchr(begin, '\n', left) : nullptr;
    if (nl == nullptr && !at_end_) {
      refill();
      continue;
    }
    if (left == 0) return false;
    std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) : left;
    pos_ += nl ? len + 1 : len;
    unterminated_ = nl == nullptr;
    if (len > 0 && begin[len - 1] == '\r') --len;
    line = std::string_view(begin, len);
    ++line_number_;
    return true;
  }
}

std::string_view LineReader::read_line() {
  std::string_view line;
  if (!next(line)) {
    throw InputError(name_, 0, "ends early, after line " + std::to_string(line_number_));
  }
  return line;
}

void note_if_truncated(const LineReader& in, std::string_view line, std::size_t layout,
                       std::vector<std::string>* warnings) {
  if (warnings == nullptr || !in.at_unterminated_end() || line.size() >= layout) return;
  warnings->push_back(in.name() + ", line " + std::to_string(in.line_number()) +
                      ": the last line has no line end and holds " + std::to_string(line.size()) +
                      " of the " + std::to_string(layout) +
                      " characters of its layout; the file looks truncated (the missing "
                      "columns are read as blanks)");
}

void LineReader::fail(std::string_view what) const { throw InputError(name_, line_number_, what); }

// ---------------------------------------------------------------- input

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads "NaN", "NaN(...)", "Inf" or "Infinity" in any case.
bool parse_special(std::string_view s, bool negative, float& out) {
  if (iequals(s, "nan") || (s.size() > 4 && iequals(s.substr(0, 4), "nan(") && s.back() == ')')) {
    out = std::numeric_limits<float>::quiet_NaN();
    return true;
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    out =
        negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return true;
  }
  return false;
}

// Largest mantissa and power of ten that are exact floats: one correctly
// rounded multiplication or division of the two is the nearest float to
// their exact product or quotient.
constexpr std::uint64_t kExactMantissa = std::uint64_t{1} << 24;
constexpr int kMaxExactPow10 = 10;
constexpr float kPow10[kMaxExactPow10 + 1] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                              1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// m * 10^exp10 for m <= kExactMantissa and |exp10| <= kMaxExactPow10.
float scale_exact(std::uint64_t m, long exp10) {
  const auto fm = static_cast<float>(m);
  return exp10 >= 0 ? fm * kPow10[exp10] : fm / kPow10[-exp10];
}

// Largest mantissa and power of ten that are exact doubles.
constexpr std::uint64_t kExactDoubleMantissa = std::uint64_t{1} << 53;
constexpr int kMaxExactDoublePow10 = 22;
constexpr double kPow10Double[kMaxExactDoublePow10 + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The float nearest to m * 10^exp10, for m <= kExactDoubleMantissa and
// |exp10| <= kMaxExactDoublePow10, through one double operation: both
// operands are exact doubles, so their correctly rounded product or
// quotient d is the double nearest to the decimal value x.  Every point
// halfway between two floats is a double too, so d lies on the same side of
// each such point as x, and rounding d to float gives the float nearest to
// x, unless d falls on a halfway point itself: then x may lie on either
// side of it, and false leaves the value to the exact converter.  d lies
// within [1e-22, 2^53 * 1e22], inside the normal floats, where rounding to
// float drops the low 29 of the double's 52 fraction bits; halfway means
// that they are a one followed by zeros.
bool nearest_float_through_double(std::uint64_t m, long exp10, float& out) {
  const auto dm = static_cast<double>(m);
  const double d = exp10 >= 0 ? dm * kPow10Double[exp10] : dm / kPow10Double[-exp10];
  constexpr std::uint64_t kDropped = (std::uint64_t{1} << 29) - 1;
  constexpr std::uint64_t kHalfway = std::uint64_t{1} << 28;
  if ((std::bit_cast<std::uint64_t>(d) & kDropped) == kHalfway) return false;
  out = static_cast<float>(d);
  return true;
}

// Converts sign, mantissa digits and a decimal exponent to the nearest
// float.  Out-of-range values become an infinity or a zero of their sign.
float digits_to_float(bool negative, std::string_view digits, long exp10) {
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return negative ? -0.0f : 0.0f;
  digits.remove_prefix(first);
  std::string text = negative ? "-" : "";
  text += digits;
  text += 'e';
  text += std::to_string(exp10);
  float v = 0.0f;
  const auto res =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::scientific);
  if (res.ec == std::errc::result_out_of_range) {
    // The magnitude is about 10^(number of digits + exponent).
    const bool huge = static_cast<long>(digits.size()) + exp10 > 0;
    const float m = huge ? std::numeric_limits<float>::infinity() : 0.0f;
    return negative ? -m : m;
  }
  return v;
}

// The decimal value of a mantissa s[mant_begin, mant_end) (digits and
// perhaps a point) times 10^exp10, to the nearest float, when the one-step
// paths cannot: more than 19 significant digits, powers of ten beyond the
// exact ones, or a double on a halfway point.  `s` from `mant_begin` is
// the whole token after its sign; `as_written` says that the correctly
// rounding converter may read it as it stands (the same decimal value).
[[gnu::noinline]] float nearest_float_exactly(std::string_view s, std::size_t mant_begin,
                                              std::size_t mant_end, bool as_written, long exp10,
                                              bool negative) {
  // A token the converter reads as it stands (digits with a point, or
  // without implied decimals, and an E exponent if any) goes to it
  // directly.  What it does not read to the end (a D exponent, one without
  // a letter) or finds out of range takes the digits below.
  if (as_written) {
    float v = 0.0f;
    const char* const end = s.data() + s.size();
    const auto res = std::from_chars(s.data() + mant_begin, end, v, std::chars_format::general);
    if (res.ec == std::errc() && res.ptr == end) return negative ? -v : v;
  }
  std::string digits;
  digits.reserve(mant_end - mant_begin);
  for (std::size_t k = mant_begin; k < mant_end; ++k) {
    if (s[k] != '.') digits += s[k];
  }
  return digits_to_float(negative, digits, exp10);
}

// The first 19 significant digits of the mantissa s[mant_begin, mant_end)
// (digits and perhaps a point) as an integer; `whole` says whether they
// are all of them.
[[gnu::noinline]] std::uint64_t leading_significant_digits(std::string_view s,
                                                           std::size_t mant_begin,
                                                           std::size_t mant_end, bool& whole) {
  std::uint64_t m = 0;
  int significant = 0;
  for (std::size_t k = mant_begin; k < mant_end; ++k) {
    const char c = s[k];
    if (c == '.' || (m == 0 && c == '0')) continue;
    if (++significant <= 19) m = m * 10 + static_cast<std::uint64_t>(c - '0');
  }
  whole = significant <= 19;
  return m;
}

// Takes the digits from p on into m (m * 10 + digit each) and returns where
// they end.  Four at a time where four bytes remain: a byte is a digit
// when adding 0x46 leaves its high bit clear (it is below '9' + 1) and so
// does subtracting 0x30 (it is '0' or above); the four digits are then
// combined in pairs and the pairs in one multiplication each.
const char* take_digits(const char* p, const char* end, std::uint64_t& m) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 4) {
      std::uint32_t w = 0;
      std::memcpy(&w, p, 4);
      if ((((w + 0x46464646U) | (w - 0x30303030U)) & 0x80808080U) != 0) break;
      w -= 0x30303030U;       // d0 d1 d2 d3, the first lowest
      w = w * 10 + (w >> 8);  // d0 d1 and d2 d3 in bytes 0 and 2
      m = m * 10000 + (w & 0xff) * 100 + ((w >> 16) & 0xff);
      p += 4;
    }
  }
  for (; p != end; ++p) {
    const auto d = static_cast<unsigned>(*p - '0');
    if (d > 9) break;
    m = m * 10 + d;
  }
  return p;
}

}  // namespace

bool parse_real(std::string_view s, int decimals, float& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i < s.size() && !is_digit(s[i]) && s[i] != '.') {
    return parse_special(s.substr(i), negative, out);
  }

  // Mantissa: the digits before the point, then those after it, taken into
  // m as they are scanned (leading zeros leave it 0).  More than 19 digits
  // may overflow it: they are taken again, the significant ones while they
  // fit.
  const char* const base = s.data();
  const char* const end = base + s.size();
  std::uint64_t m = 0;
  const std::size_t mant_begin = i;
  i = static_cast<std::size_t>(take_digits(base + i, end, m) - base);
  const std::size_t int_digits = i - mant_begin;
  const bool point = i < s.size() && s[i] == '.';
  std::size_t frac_begin = i;
  if (point) {
    frac_begin = ++i;
    i = static_cast<std::size_t>(take_digits(base + i, end, m) - base);
  }
  const std::size_t mant_end = i;
  const long frac_digits = static_cast<long>(mant_end - frac_begin);
  const std::size_t ndigits = int_digits + static_cast<std::size_t>(frac_digits);
  if (ndigits == 0) return false;
  bool m_whole = true;  // m holds every significant digit
  if (ndigits > 19) m = leading_significant_digits(s, mant_begin, mant_end, m_whole);

  // Exponent: E or D (either case) with an optionally signed integer, or a
  // signed integer directly after the digits.  No other letter makes an
  // exponent: 1.2Q-01 is not a number.
  long exponent = 0;
  if (i < s.size()) {
    const char c = lower(s[i]);
    if (c == 'e' || c == 'd')
      ++i;
    else if (c != '+' && c != '-')
      return false;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return false;
      if (exponent < 1000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  const long exp10 = exponent - (point ? frac_digits : static_cast<long>(decimals));

  // Exact fast path: a mantissa below 2^24 and a power of ten up to 10^10
  // are both exact floats, so one multiplication or division rounds
  // correctly.
  if (m == 0) {
    out = negative ? -0.0f : 0.0f;
    return true;
  }
  if (m_whole && m <= kExactMantissa && exp10 >= -kMaxExactPow10 && exp10 <= kMaxExactPow10) {
    const float v = scale_exact(m, exp10);
    out = negative ? -v : v;
    return true;
  }
  // The same one step in double precision takes the nine-digit reals that
  // the batch rows hold; the rare exact halfway case goes on below.
  if (m_whole && m <= kExactDoubleMantissa && exp10 >= -kMaxExactDoublePow10 &&
      exp10 <= kMaxExactDoublePow10) {
    float v = 0.0f;
    if (nearest_float_through_double(m, exp10, v)) {
      out = negative ? -v : v;
      return true;
    }
  }
  out = nearest_float_exactly(s, mant_begin, mant_end, point || decimals == 0, exp10, negative);
  return true;
}

bool parse_int(std::string_view s, int& out) {
  // One optional sign: after a '+' another sign makes it no integer.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return false;
  int v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

namespace {

// The characters of columns col .. col+width-1 (1-based) without their
// blanks; columns beyond the end of the line are blanks.  A field without
// inner blanks, the usual case, is returned in place.
std::string_view compact_field(std::string_view line, int col, int width, std::array<char, 64>& buf,
                               bool& too_long) {
  too_long = false;
  std::size_t start = static_cast<std::size_t>(col - 1);
  std::size_t stop = std::min(line.size(), start + static_cast<std::size_t>(width));
  while (start < stop && line[start] == ' ') ++start;
  while (stop > start && line[stop - 1] == ' ') --stop;
  const std::string_view trimmed =
      start < stop ? line.substr(start, stop - start) : std::string_view{};
  bool inner_blank = false;
  for (const char c : trimmed) inner_blank |= c == ' ';  // fields are short: no memchr call
  if (!inner_blank) return trimmed;
  std::size_t n = 0;
  for (const char c : trimmed) {
    if (c == ' ') continue;
    if (n == buf.size()) {
      too_long = true;
      break;
    }
    buf[n++] = c;
  }
  return {buf.data(), n};
}

[[noreturn]] void field_error(const LineReader& in, int col, int width, std::string_view kind,
                              std::string_view line) {
  const std::size_t start = std::min(line.size(), static_cast<std::size_t>(col - 1));
  const std::string_view raw = line.substr(start, static_cast<std::size_t>(width));
  std::string shown;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    shown += (u >= 32 && u < 127) ? c : '?';
  }
  in.fail("columns " + std::to_string(col) + "-" + std::to_string(col + width - 1) +
          ": cannot read \"" + shown + "\" as " + std::string(kind));
}

}  // namespace

namespace {

// The layout of nearly every table field, a field filled by
// d.ddddE+dd (one digit, a point, up to six more digits, an exponent
// letter E or D in either case, a sign and two digits), read without
// trimming or scanning: the same mantissa and single multiplication or
// division as parse_real's exact path, so the same bits.  False for any
// other text, which then takes the general reader.
bool parse_filled_scientific(const char* p, int width, float& out) {
  const int frac = width - 6;  // digits after the point
  if (frac < 1 || frac > 6) return false;
  const auto digit = [](char c) { return static_cast<unsigned>(c - '0'); };
  if (digit(p[0]) > 9 || p[1] != '.') return false;
  std::uint64_t m = digit(p[0]);
  for (int k = 0; k < frac; ++k) {
    const unsigned d = digit(p[2 + k]);
    if (d > 9) return false;
    m = m * 10 + d;
  }
  const char* e = p + 2 + frac;
  const char letter = static_cast<char>(e[0] | 0x20);  // lower case of a letter
  if (letter != 'e' && letter != 'd') return false;
  if (e[1] != '+' && e[1] != '-') return false;
  const unsigned e1 = digit(e[2]);
  const unsigned e2 = digit(e[3]);
  if (e1 > 9 || e2 > 9) return false;
  const long exponent = static_cast<long>(e1 * 10 + e2);
  const long exp10 = (e[1] == '-' ? -exponent : exponent) - frac;
  if (m == 0) {
    out = 0.0f;
    return true;
  }
  if (exp10 < -kMaxExactPow10 || exp10 > kMaxExactPow10) return false;
  out = scale_exact(m, exp10);
  return true;
}

}  // namespace

float read_fixed_real(const LineReader& in, std::string_view line, int col, int width,
                      int decimals) {
  const auto start = static_cast<std::size_t>(col - 1);
  if (start + static_cast<std::size_t>(width) <= line.size()) {
    float v = 0.0f;
    if (parse_filled_scientific(line.data() + start, width, v)) return v;
  }
  std::array<char, 64> buf;
  bool too_long = false;
  const std::string_view f = compact_field(line, col, width, buf, too_long);
  float v = 0.0f;
  if (f.empty()) return v;
  if (too_long || !parse_real(f, decimals, v)) field_error(in, col, width, "a real", line);
  return v;
}

namespace {

// The tables' transmission and path reflectance rows: up to 16 adjacent
// e11.5 fields, each filled as d.dddddE+dd.  A row of such fields is read
// with the same checks, mantissas and single multiplication or division
// as parse_filled_scientific at width 11, so to the same bits, but in
// passes that the compiler turns into vector code: every byte against its
// place in the layout, then the fields' values, then their scaling.
constexpr int kE11Width = 11;
constexpr int kE11MaxFields = 16;
constexpr int kE11Decimals = kE11Width - 6;  // digits after the point

// Per byte of a row: the byte c, with `set` or-ed in, must lie in lo ..
// lo + span, and c - sign_lo must have no bit of sign_mask.  Digits are
// '0' .. '9', the point itself, the exponent letter one of E, e, D and d
// (each of which is 'e' with 0x21 set), the exponent sign + or - (0 and 2
// above '+').
struct E11Layout {
  std::array<unsigned char, kE11Width * kE11MaxFields> set, lo, span, sign_lo, sign_mask;
};
constexpr E11Layout make_e11_layout() {
  E11Layout l{};
  for (std::size_t i = 0; i < l.set.size(); ++i) {
    switch (i % kE11Width) {
      case 1:  // the point
        l.lo[i] = '.';
        break;
      case 7:  // the exponent letter
        l.set[i] = 0x21;
        l.lo[i] = 'e';
        break;
      case 8:  // the exponent sign
        l.span[i] = 0xFF;
        l.sign_lo[i] = '+';
        l.sign_mask[i] = static_cast<unsigned char>(~('-' - '+'));
        break;
      default:  // a digit
        l.lo[i] = '0';
        l.span[i] = 9;
    }
  }
  return l;
}
constexpr E11Layout kE11Layout = make_e11_layout();

// How the mantissa of a field with exponent sign s and digits ee is scaled,
// by index 100 s + ee (s = 1 for '-'): multiplied by `up` then divided by
// `down`, one of which is 1, as scale_exact scales it.  `inexact` is set
// for a power of ten beyond the exact range: such a field is read by the
// general reader.
struct E11Scale {
  float up = 1.0f;
  float down = 1.0f;
  unsigned inexact = 0;
};
constexpr std::array<E11Scale, 200> make_e11_scales() {
  std::array<E11Scale, 200> t{};
  for (int i = 0; i < 200; ++i) {
    const int exp10 = (i < 100 ? i : -(i - 100)) - kE11Decimals;
    E11Scale& s = t[static_cast<std::size_t>(i)];
    if (exp10 < -kMaxExactPow10 || exp10 > kMaxExactPow10) {
      s.inexact = 1;
    } else if (exp10 >= 0) {
      s.up = kPow10[exp10];
    } else {
      s.down = kPow10[-exp10];
    }
  }
  return t;
}
constexpr std::array<E11Scale, 200> kE11Scales = make_e11_scales();

// Reads `count` (1 to 16) fields from p[0 .. 11 count) into out[]; false
// when one of them is not a filled field or its power of ten lies beyond
// the exact range (out[] then holds no meaning): the caller reads the row
// field by field instead.
bool read_filled_e11_row(const char* p, int count, float* out) {
  const auto bytes = static_cast<std::size_t>(count * kE11Width);
  unsigned char misfit = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const auto in_range = static_cast<unsigned char>((c | kE11Layout.set[i]) - kE11Layout.lo[i]);
    misfit |= static_cast<unsigned char>(in_range > kE11Layout.span[i]);
    misfit |= static_cast<unsigned char>((c - kE11Layout.sign_lo[i]) & kE11Layout.sign_mask[i]);
  }
  if (misfit != 0) return false;

  unsigned inexact = 0;
  for (int k = 0; k < count; ++k, p += kE11Width) {
    std::uint64_t w = 0;  // bytes 0 to 7: d . d d d d d E
    std::memcpy(&w, p, sizeof w);
    // The five digits after the point as the last of eight bytes 0 0 0 d d
    // d d d, combined pairwise into their value.
    std::uint64_t v = ((w << 8) & 0xFFFFFFFFFF000000) & 0x0F0F0F0F0F0F0F0F;
    v = (v * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
    v = ((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
    const auto m = static_cast<std::int32_t>(((w & 0x0F) * 100000) + v);

    const int minus = p[8] == '-';
    const E11Scale& scale =
        kE11Scales[static_cast<std::size_t>(minus * 100 + (p[9] - '0') * 10 + (p[10] - '0'))];
    inexact |= scale.inexact;
    out[k] = (static_cast<float>(m) * scale.up) / scale.down;
  }
  return inexact == 0;
}

}  // namespace

void read_fixed_reals(const LineReader& in, std::string_view line, int col, int width, int decimals,
                      int count, float* out) {
  if constexpr (std::endian::native == std::endian::little) {
    const auto first = static_cast<std::size_t>(col - 1);
    if (width == kE11Width && count >= 1 && count <= kE11MaxFields &&
        first + static_cast<std::size_t>(count * width) <= line.size() &&
        read_filled_e11_row(line.data() + first, count, out)) {
      return;
    }
  }
  for (int k = 0; k < count; ++k, col += width) {
    out[k] = read_fixed_real(in, line, col, width, decimals);
  }
}

int read_fixed_int(const LineReader& in, std::string_view line, int col, int width) {
  std::array<char, 64> buf;
  bool too_long = false;
  const std::string_view f = compact_field(line, col, width, buf, too_long);
  int v = 0;
  if (f.empty()) return v;
  if (too_long || !parse_int(f, v)) field_error(in, col, width, "an integer", line);
  return v;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 40)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 32 && u < 127) ? c : '?';
  }
  if (s.size() > 40) out += "...";
  return out;
}

}  // namespace

void read_free(LineReader& in, std::initializer_list<FreeTarget> targets,
               std::initializer_list<std::string_view> names) {
  std::string_view line = in.read_line();
  const int first_line = in.line_number();
  std::size_t index = 0;  // of the target being read
  // A failure on the record's first line names that line.  Once the record
  // has run short and gone on to later lines, the message names the record,
  // the line where it began and the value that was sought, so that a value
  // missing on one line is not blamed on the text of the next.
  const auto short_record = [&] {
    std::string record;
    for (const std::string_view n : names) record += (record.empty() ? "" : ", ") + std::string(n);
    const std::string value = index < names.size() ? std::string(names.begin()[index])
                                                   : "value " + std::to_string(index + 1);
    return "the record" + (record.empty() ? "" : " of " + record) + " runs short: " + value + " (" +
           std::to_string(index + 1) + " of " + std::to_string(targets.size()) + ") is missing";
  };
  const auto fail = [&](const std::string& what) {
    if (in.line_number() == first_line) in.fail(what);
    throw InputError(in.name(), first_line,
                     short_record() + "; it was sought on line " +
                         std::to_string(in.line_number()) + ": " + what);
  };
  std::size_t pos = 0;
  bool comma_allowed = false;  // a comma may follow a value, once
  for (const FreeTarget& t : targets) {
    // Move to the start of the next value.
    for (;;) {
      while (pos < line.size() && is_blank(line[pos])) ++pos;
      if (pos == line.size()) {
        if (!in.next(line)) {
          throw InputError(
              in.name(), first_line,
              short_record() + "; the file ends after line " + std::to_string(in.line_number()));
        }
        pos = 0;
        continue;
      }
      if (line[pos] == ',') {
        if (!comma_allowed) fail("empty value between separators");
        comma_allowed = false;
        ++pos;
        continue;
      }
      break;
    }

    if (t.kind_ == FreeTarget::Kind::text) {
      std::string value;
      const char q = line[pos];
      if (q == '\'' || q == '"') {
        ++pos;
        bool closed = false;
        while (pos < line.size()) {
          if (line[pos] == q) {
            if (pos + 1 < line.size() && line[pos + 1] == q) {
              value += q;
              pos += 2;
              continue;
            }
            ++pos;
            closed = true;
            break;
          }
          value += line[pos++];
        }
        if (!closed) fail("quoted text without its closing quote");
      } else {
        while (pos < line.size() && !is_blank(line[pos]) && line[pos] != ',') {
          value += line[pos++];
        }
      }
      value.resize(t.length_, ' ');
      *t.text_ = std::move(value);
    } else {
      const std::size_t start = pos;
      while (pos < line.size() && !is_blank(line[pos]) && line[pos] != ',') ++pos;
      const std::string_view token = line.substr(start, pos - start);
      if (t.kind_ == FreeTarget::Kind::real) {
        if (!parse_real(token, 0, *t.real_)) {
          fail("cannot read \"" + printable(token) + "\" as a real");
        }
      } else if (!parse_int(token, *t.int_)) {
        fail("cannot read \"" + printable(token) + "\" as an integer");
      }
    }
    comma_allowed = true;
    ++index;
  }
}

// --------------------------------------------------------------- output

namespace {

std::string right_align(std::string_view s, std::size_t width) {
  std::string out;
  if (s.size() < width) out.assign(width - s.size(), ' ');
  out += s;
  return out;
}

}  // namespace

std::string free_real(float v) {
  if (std::isnan(v)) return right_align("NaN", 16);
  if (std::isinf(v)) return right_align(v < 0.0f ? "-Infinity" : "Infinity", 16);

  // Nine significant digits, correctly rounded: d.dddddddde+xx.
  std::array<char, 32> buf{};
  const float mag = std::fabs(v);
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), mag, std::chars_format::scientific, 8);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string digits;
  digits += sci[0];
  digits += sci.substr(2, 8);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(11);  // after "d.dddddddde"
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  std::string out = std::signbit(v) ? "-" : "";
  if (mag == 0.0f) {
    out += "0.00000000";
    return right_align(out, 12) + "    ";
  }
  if (exp10 >= -1 && exp10 <= 8) {
    if (exp10 == -1) {
      out += "0.";
      out += digits;
    } else {
      const auto int_len = static_cast<std::size_t>(exp10 + 1);
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
    return right_align(out, 12) + "    ";
  }
  out += digits[0];
  out += '.';
  out += digits.substr(1);
  out += 'E';
  out += exp10 < 0 ? '-' : '+';
  const int e = exp10 < 0 ? -exp10 : exp10;
  if (e < 10) out += '0';
  out += std::to_string(e);
  return right_align(out, 16);
}

std::string free_int(int v) { return right_align(std::to_string(v), 11); }

void FreeLine::separate(bool is_text) {
  if (!empty_ && !(is_text && last_text_)) line_ += ' ';
  empty_ = false;
  last_text_ = is_text;
}

FreeLine& FreeLine::text(std::string_view s) {
  separate(true);
  line_ += s;
  return *this;
}

FreeLine& FreeLine::integer(int v) {
  separate(false);
  line_ += free_int(v);
  return *this;
}

FreeLine& FreeLine::real(float v) {
  separate(false);
  line_ += free_real(v);
  return *this;
}

std::string fixed_int(int v, int width) {
  const std::string s = std::to_string(v);
  const auto w = static_cast<std::size_t>(width);
  if (s.size() > w) return std::string(w, '*');
  return right_align(s, w);
}

char* put_fixed_real(char* first, float v, int width, int decimals) {
  const auto w = static_cast<std::size_t>(width);
  const auto stars = [first, w] {
    static constexpr char kStars[] = "****************";
    if (w < sizeof kStars) {
      std::memcpy(first, kStars, sizeof kStars - 1);  // within the room; a fixed copy is no call
    } else {
      std::memset(first, '*', w);
    }
    return first + w;
  };
  const std::size_t sign = std::signbit(v) ? 1 : 0;
  // A magnitude below 1 may drop its leading 0 to fit.
  const auto drops_zero = [w, sign](std::string_view digits) {
    return digits.size() + sign > w && digits.size() > 1 && digits[0] == '0' && digits[1] == '.';
  };
  if ((std::bit_cast<std::uint32_t>(v) & 0x7f800000) != 0x7f800000 && decimals >= 0 &&
      decimals <= 9) {
    // The characters of to_chars, with the sign (of a negative zero too).
    char* const end = format_fixed(first, v, decimals);
    const auto size = static_cast<std::size_t>(end - first);
    if (size <= w) return end;
    char* const digits = first + sign;
    if (!drops_zero({digits, size - sign}) || size - 1 > w) return stars();
    std::memmove(digits, digits + 1, size - sign - 1);
    return end - 1;
  }
  const auto word = [first, w, &stars](std::string_view text) {
    if (text.size() > w) return stars();
    std::memcpy(first, text.data(), text.size());
    return first + text.size();
  };
  if (std::isnan(v)) return word("NaN");
  if (std::isinf(v)) return word(v < 0.0f ? "-Inf" : "Inf");
  std::array<char, kFloatFormatRoom> buf;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                                 std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) return stars();  // longer than any field
  std::string_view digits(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (drops_zero(digits)) digits.remove_prefix(1);
  if (digits.size() + sign > w) return stars();
  if (sign != 0) first[0] = '-';
  std::memcpy(first + sign, digits.data(), digits.size());
  return first + sign + digits.size();
}

void append_fixed_real(std::string& out, float v, int width, int decimals) {
  const std::size_t old = out.size();
  out.resize(old + std::max<std::size_t>(static_cast<std::size_t>(width), kFloatFormatRoom));
  char* const end = put_fixed_real(out.data() + old, v, width, decimals);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string fixed_real(float v, int width, int decimals) {
  std::string s;
  append_fixed_real(s, v, width, decimals);
  return right_align(s, static_cast<std::size_t>(width));
}

}  // namespace aod::text
