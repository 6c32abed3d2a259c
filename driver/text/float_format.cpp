#include "driver/text/float_format.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace aod::text {

namespace {

// A GCC and Clang extension; every float below 2^128 is an integer or a
// fraction whose scaled value fits in it.
__extension__ typedef unsigned __int128 u128;

// 10^k for k = 0 .. 38 (10^38 < 2^128).
constexpr auto kPow10 = [] {
  struct Table {
    u128 v[39];
  } t{};
  u128 p = 1;
  for (int k = 0; k <= 38; ++k) {
    t.v[k] = p;
    p *= 10;
  }
  return t;
}();

// 10^k for k = 0 .. 12, in 64 bits.
constexpr std::uint64_t kPow10Small[13] = {
    1,        10,        100,        1000,        10000,        100000,       1000000,
    10000000, 100000000, 1000000000, 10000000000, 100000000000, 1000000000000};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of v, exactly `n` of them (leading zeros included).
void put_digits(char* out, std::uint64_t v, int n) {
  while (n >= 2) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    n -= 2;
    out[n] = kDigitPairs[pair];
    out[n + 1] = kDigitPairs[pair + 1];
  }
  if (n == 1) out[0] = static_cast<char>('0' + v % 10);
}

// Number of decimal digits of v > 0.
int digit_count(u128 v) {
  int n = 1;
  while (n < 39 && v >= kPow10.v[n]) ++n;
  return n;
}

// Rounds q + r / 2^s (0 <= r < 2^s) to nearest, ties to even.
std::uint64_t round_shifted(std::uint64_t q, u128 r, int s) {
  const u128 half = u128{1} << (s - 1);
  return (r > half || (r == half && (q & 1) != 0)) ? q + 1 : q;
}

// The same for s < 64.
std::uint64_t round_shifted64(std::uint64_t q, std::uint64_t r, int s) {
  const std::uint64_t half = std::uint64_t{1} << (s - 1);
  return (r > half || (r == half && (q & 1) != 0)) ? q + 1 : q;
}

// Rounds q + r / d to nearest, ties to even.
std::uint64_t round_divided(std::uint64_t q, u128 r, u128 d) {
  const u128 twice = 2 * r;
  return (twice > d || (twice == d && (q & 1) != 0)) ? q + 1 : q;
}

// A finite, nonzero float as m * 2^e with m < 2^24.
struct Binary {
  std::uint32_t m;
  int e;
};
Binary decompose(std::uint32_t bits) {
  const std::uint32_t biased = (bits >> 23) & 0xff;
  const std::uint32_t frac = bits & 0x7fffff;
  if (biased == 0) return {frac, -149};
  return {frac | 0x800000, static_cast<int>(biased) - 150};
}

char* with_to_chars(char* first, float v, std::chars_format fmt, int precision) {
  return std::to_chars(first, first + kFloatFormatRoom, v, fmt, precision).ptr;
}

// The eight decimal digits of r < 10^8, leading zeros included, one a byte,
// the first in the lowest: two halves of four digits in 32-bit lanes,
// then four pairs in 16-bit lanes, then digits.  Each split divides every
// lane at once by a multiplication and a shift, exact in its range
// (y * 10486 >> 20 is y / 100 for y < 10^4, z * 103 >> 10 is z / 10 for
// z < 100), and no product reaches the next lane.
std::uint64_t eight_digits(std::uint64_t r) {
  std::uint64_t x = (r / 10000) | ((r % 10000) << 32);
  std::uint64_t q = ((x * 10486) >> 20) & 0x0000007F0000007F;
  x = ((x - q * 100) << 16) | q;
  q = ((x * 103) >> 10) & 0x000F000F000F000F;
  return ((x - q * 10) << 8) | q;
}

// The digits of eight_digits as text at d[0 .. 7].
void put_eight(char* d, std::uint64_t x) {
  const std::uint64_t text = x | 0x3030303030303030;  // '0' in every byte
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(d, &text, 8);
  } else {
    for (int k = 0; k < 8; ++k) d[k] = static_cast<char>((text >> (8 * k)) & 0xff);
  }
}

// The nine digits of 10^8 <= digits < 10^9 as text in d[0 .. 8]; returns
// the index of the last digit that is not 0.
int nine_digits(char* d, std::uint64_t digits) {
  constexpr std::uint64_t kLow = 100000000;  // 10^8
  const std::uint64_t first = digits / kLow;
  const std::uint64_t x = eight_digits(digits - first * kLow);
  d[0] = static_cast<char>('0' + first);
  put_eight(d + 1, x);
  return x == 0 ? 0 : 1 + (63 - std::countl_zero(x)) / 8;
}

// The general case of format_general9's digits: the value m * 2^e rounded
// to nine significant digits, with 128-bit integers, for any finite
// nonzero float; false where the integer paths do not reach (p beyond 29).
bool general9_digits_wide(Binary b, std::uint64_t& digits, int& x10) {
  constexpr std::uint64_t kLow = 100000000;  // 10^8
  constexpr std::uint64_t kHigh = 10 * kLow;
  if (b.e >= 0) {
    // An integer below 2^128.
    const u128 n = u128{b.m} << b.e;
    x10 = digit_count(n) - 1;
    if (x10 <= 8) {
      digits = static_cast<std::uint64_t>(n * kPow10.v[8 - x10]);
    } else {
      const u128 d = kPow10.v[x10 - 8];
      digits = round_divided(static_cast<std::uint64_t>(n / d), n % d, d);
    }
    return true;
  }
  // m / 2^s: scale by 10^p so that nine digits stand before the point.
  const int s = -b.e;
  const int log2v = 31 - std::countl_zero(b.m) - s;  // floor(log2 v)
  // floor(log2v * log10(2)), the first digit's exponent or one below.
  x10 = (log2v * 78913) >> 18;
  for (;;) {
    const int p = 8 - x10;
    if (p < 0 || p > 29 || s >= 128) return false;
    const u128 n = u128{b.m} * kPow10.v[p];  // below 2^121
    const u128 qq = n >> s;
    if (qq >= kHigh) {
      ++x10;
      continue;
    }
    if (qq < kLow) {
      --x10;
      continue;
    }
    digits = round_shifted(static_cast<std::uint64_t>(qq), n - (qq << s), s);
    return true;
  }
}

}  // namespace

char* format_general9(char* first, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  if ((bits & 0x7fffffff) == 0) {  // "0" or "-0"
    char* p = first;
    if ((bits >> 31) != 0) *p++ = '-';
    *p++ = '0';
    return p;
  }
  if ((bits & 0x7f800000) == 0x7f800000) {
    return with_to_chars(first, v, std::chars_format::general, 9);
  }
  const Binary b = decompose(bits);

  // digits: the value rounded to nine significant digits, 10^8 <= digits
  // < 10^9; x10: the decimal exponent of its first digit.
  constexpr std::uint64_t kLow = 100000000;  // 10^8
  constexpr std::uint64_t kHigh = 10 * kLow;
  std::uint64_t digits = 0;
  int x10 = 0;
  // The values the fixed notation shows below 2^24 (10^-4 <= v < 2^24):
  // m * 10^p with p = 8 - x10 <= 12 stays below 2^64, and so does the
  // shift, in 64-bit arithmetic.
  const int s = -b.e;
  const int log2v = 31 - std::countl_zero(b.m) - s;  // floor(log2 v)
  int est = (log2v * 78913) >> 18;                   // floor(log2v * log10(2)): x10 or x10 - 1
  if (b.e < 0 && s < 64 && est >= -5) {
    if (est < -4) est = -4;  // below 10^-4: the rounding below still finds x10
    std::uint64_t n = b.m * kPow10Small[8 - est];
    if ((n >> s) >= kHigh) {
      ++est;
      n /= 10;  // exact: 10^(8 - est) still divides it
    }
    const std::uint64_t q = n >> s;
    if (q >= kLow) {
      x10 = est;
      digits = round_shifted64(q, n & ((std::uint64_t{1} << s) - 1), s);
    } else if (!general9_digits_wide(b, digits, x10)) {
      return with_to_chars(first, v, std::chars_format::general, 9);
    }
  } else if (!general9_digits_wide(b, digits, x10)) {
    return with_to_chars(first, v, std::chars_format::general, 9);
  }
  if (digits == kHigh) {
    digits = kLow;
    ++x10;
  }

  // The digits are copied nine at a time (the copies are of a fixed size,
  // so no library call) and the end is then set where the kept digits
  // end: what lies beyond it is within the room and is no part of the
  // result.  A copy ends at most 20 characters from `first` (a sign,
  // nine digits and the point, then nine more).
  char* p = first;
  if ((bits >> 31) != 0) *p++ = '-';
  char d[9 + 9] = {};  // nine digits, then room for a copy from any of them
  const int last = nine_digits(d, digits);  // the last digit kept: trailing zeros go
  static_assert(kFloatFormatRoom >= 1 + 9 + 1 + 9);

  if (x10 >= -4 && x10 < 9) {
    if (x10 >= 0) {
      std::memcpy(p, d, 9);
      p += x10 + 1;
      if (last > x10) {
        *p++ = '.';
        std::memcpy(p, d + x10 + 1, 9);
        p += last - x10;
      }
    } else {
      std::memcpy(p, "0.0000", 6);
      p += 1 - x10;  // "0." and -x10 - 1 zeros
      std::memcpy(p, d, 9);
      p += last + 1;
    }
    return p;
  }
  *p++ = d[0];
  if (last > 0) {
    *p++ = '.';
    std::memcpy(p, d + 1, 9);
    p += last;
  }
  *p++ = 'e';
  *p++ = x10 < 0 ? '-' : '+';
  const int ax = x10 < 0 ? -x10 : x10;
  put_digits(p, static_cast<std::uint64_t>(ax), 2);  // |x10| <= 45
  return p + 2;
}

char* format_fixed(char* first, float v, int decimals) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  if ((bits & 0x7f800000) == 0x7f800000 || decimals < 0 || decimals > 9) {
    return with_to_chars(first, v, std::chars_format::fixed, decimals);
  }
  const Binary b = decompose(bits);
  // The value times 10^decimals, rounded to an integer.
  const std::uint64_t n = b.m * kPow10Small[decimals];  // below 2^54
  std::uint64_t q = 0;
  if (b.e >= 0) {
    if (b.e > 9) return with_to_chars(first, v, std::chars_format::fixed, decimals);
    q = n << b.e;  // below 2^63
  } else if (-b.e >= 64) {
    q = 0;  // n < 2^54 is below half of 2^s
  } else {
    const int s = -b.e;
    q = round_shifted64(n >> s, n & ((std::uint64_t{1} << s) - 1), s);
  }

  char* p = first;
  if ((bits >> 31) != 0) *p++ = '-';
  if (q < 100000000 && decimals <= 7) {
    // Up to eight digits from one word: the integer digits (at least one)
    // and the decimals, each part copied as eight bytes from where it
    // starts; what a copy brings beyond it is overwritten or lies beyond
    // the end, within the room.
    const std::uint64_t x = eight_digits(q);
    char d[16] = {};
    put_eight(d, x);
    const int shown = x == 0 ? 0 : 8 - std::countr_zero(x) / 8;  // q's digits
    const int written = shown > decimals + 1 ? shown : decimals + 1;
    std::memcpy(p, d + 8 - written, 8);
    p += written - decimals;
    if (decimals > 0) {
      *p++ = '.';
      std::memcpy(p, d + 8 - decimals, 8);
      p += decimals;
    }
    return p;
  }

  // Otherwise the characters are written backwards from the middle of a
  // buffer, the decimals first, then the point and at least one integer
  // digit, and copied after the sign in one piece of a fixed size: q < 2^63
  // has at most 19 digits, so with the point they fill at most 20 of the 32.
  constexpr int kPiece = 32;
  static_assert(kFloatFormatRoom >= 1 + kPiece);
  char buf[2 * kPiece];
  char* const end = buf + kPiece;
  char* w = end;
  const auto pair = [&w, &q] {
    w -= 2;
    std::memcpy(w, kDigitPairs + 2 * (q % 100), 2);
    q /= 100;
  };
  int k = decimals;
  for (; k >= 2; k -= 2) pair();
  if (k == 1) {
    *--w = static_cast<char>('0' + q % 10);
    q /= 10;
  }
  if (decimals > 0) *--w = '.';
  while (q >= 100) pair();
  if (q >= 10) {
    pair();
  } else {
    *--w = static_cast<char>('0' + q);
  }
  std::memcpy(p, w, kPiece);
  return p + (end - w);
}

}  // namespace aod::text
