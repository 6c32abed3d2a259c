// Exact decimal output of single-precision values with integer arithmetic:
// the same characters std::to_chars writes, in less time.
//
// Both formats round the exact binary value to nearest, ties to even, as
// to_chars does; values outside the ranges the integer paths cover (and
// zero, infinities and not-a-number) are handed to to_chars itself.  The
// tool check_float_format compares them with to_chars over all 2^32 bit
// patterns.
#pragma once

namespace aod::text {

// Room enough for any result of the two formatters.
inline constexpr int kFloatFormatRoom = 64;

// std::to_chars(first, last, v, std::chars_format::general, 9): nine
// significant digits, fixed or scientific as %.9g chooses, trailing zeros
// dropped.  Writes at most kFloatFormatRoom characters from `first` and
// returns the end.
char* format_general9(char* first, float v);

// std::to_chars(first, last, v, std::chars_format::fixed, decimals) for
// 0 <= decimals <= 9.  Writes at most kFloatFormatRoom characters for
// values below 1e50 (every float below 2^128 writes at most 39 digits
// before the point); returns the end.
char* format_fixed(char* first, float v, int decimals);

}  // namespace aod::text
