#include "driver/text/shown_text.h"

#include <algorithm>

namespace aod {

namespace {

// The length of the valid UTF-8 sequence of a printable character (U+00A0
// and above, no surrogate, no overlong form) at the start of `s`, or 0.
std::size_t printable_utf8(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t n = 0;
  unsigned cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  // Must precede the loop, which reads bytes up to n - 1.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (byte(i) & 0x3Fu);
  }
  // Indexed by n: E0 80 AF decodes to 0x2F, below 0x800, and is refused as overlong.
  const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  // Bidirectional overrides and isolates reorder what follows them.
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return 0;
  return n;
}

// Appends `text` up to `max_bytes` to `out`, escaped; quoted: the quote and
// the backslash escaped too.  Returns the bytes of `text` taken.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t max_bytes,
                           bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size() && i < max_bytes) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (quoted && (c == '\'' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else if (const std::size_t n = u >= 0x80 ? printable_utf8(text.substr(i)) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0x0Fu];
    }
    ++i;
  }
  return i;
}

}  // namespace

std::string shown_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 2);
  out += '\'';
  const std::size_t i = append_escaped(out, text, max_bytes, true);
  out += '\'';
  if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string escape_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, text.size(), false);
  return out;
}

}  // namespace aod
