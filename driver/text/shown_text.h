// Text from a file (a name, an attribute, a field) as a message shows it:
// in single quotes, with control characters, invalid UTF-8 and a quote
// escaped, and cut after a bound, so that a hostile file cannot move the
// terminal's cursor, start a new line, hide text behind a NUL byte or fill
// the screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace aod {

// Bytes of `text` shown at most; a longer text is cut there and says how
// long it was.
inline constexpr std::size_t kShownTextBytes = 120;

// `text` in single quotes: printable ASCII and valid UTF-8 of printable
// characters as they are, other bytes as \xNN (\n, \r, \t, \\ and \'
// by their letters), cut after `max_bytes` bytes of `text` with
// "... (N bytes)".
std::string shown_text(std::string_view text, std::size_t max_bytes = kShownTextBytes);

// `text` (a file name, or a message line that names files) as a terminal
// may show it: control characters, invalid UTF-8, C1 controls and
// bidirectional overrides as shown_text escapes them, nothing else changed
// (no quotes, nothing cut; a text without them is returned as it is).  The
// batch program prints every message through it, so that a file's name
// cannot move the cursor, change the colours or start a line of its own.
std::string escape_name(std::string_view text);

}  // namespace aod
