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

}  // namespace

char* format_general9(char* first, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  if ((bits & 0x7fffffff) == 0 || (bits & 0x7f800000) == 0x7f800000) {
    return with_to_chars(first, v, std::chars_format::general, 9);
  }
  const Binary b = decompose(bits);

  // digits: the value rounded to nine significant digits, 10^8 <= digits
  // < 10^9; x10: the decimal exponent of its first digit.
  constexpr std::uint64_t kLow = 100000000;  // 10^8
  constexpr std::uint64_t kHigh = 10 * kLow;
  std::uint64_t digits = 0;
  int x10 = 0;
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
  } else {
    // m / 2^s: scale by 10^p so that nine digits stand before the point.
    const int s = -b.e;
    const int log2v = 31 - std::countl_zero(b.m) - s;  // floor(log2 v)
    // floor(log2v * log10(2)), the first digit's exponent or one below.
    x10 = (log2v * 78913) >> 18;
    std::uint64_t q = 0;
    u128 r = 0;
    for (;;) {
      const int p = 8 - x10;
      if (p < 0 || p > 29 || s >= 128)
        return with_to_chars(first, v, std::chars_format::general, 9);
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
      q = static_cast<std::uint64_t>(qq);
      r = n - (qq << s);
      break;
    }
    digits = round_shifted(q, r, s);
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
  put_digits(d, digits, 9);
  int last = 8;  // the last digit kept: trailing zeros go
  while (last > 0 && d[last] == '0') --last;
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
  if ((bits & 0x7fffffff) == 0 || (bits & 0x7f800000) == 0x7f800000 || decimals < 0 ||
      decimals > 9) {
    return with_to_chars(first, v, std::chars_format::fixed, decimals);
  }
  const Binary b = decompose(bits);
  // The value times 10^decimals, rounded to an integer.
  const u128 n = u128{b.m} * kPow10.v[decimals];  // below 2^54
  std::uint64_t q = 0;
  if (b.e >= 0) {
    if (b.e > 9) return with_to_chars(first, v, std::chars_format::fixed, decimals);
    q = static_cast<std::uint64_t>(n << b.e);  // below 2^63
  } else if (-b.e >= 64) {
    q = 0;  // n < 2^54 is below half of 2^s
  } else {
    const int s = -b.e;
    q = round_shifted(static_cast<std::uint64_t>(n >> s), n & ((u128{1} << s) - 1), s);
  }

  char* p = first;
  if ((bits >> 31) != 0) *p++ = '-';
  // At least one digit before the point.
  int n_digits = 1;
  while (n_digits < 20 && q >= static_cast<std::uint64_t>(kPow10.v[n_digits])) ++n_digits;
  if (n_digits < decimals + 1) n_digits = decimals + 1;
  char d[24];
  put_digits(d, q, n_digits);
  const int int_digits = n_digits - decimals;
  std::memcpy(p, d, static_cast<std::size_t>(int_digits));
  p += int_digits;
  if (decimals > 0) {
    *p++ = '.';
    std::memcpy(p, d + int_digits, static_cast<std::size_t>(decimals));
    p += decimals;
  }
  return p;
}

}  // namespace aod::text
