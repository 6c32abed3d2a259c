/*
 * Builds the text of one progress line from the totals and elapsed seconds it is given, keeping no
 * state between calls.
 */
#include "pipeline/progress.h"

#include <algorithm>
#include <cstdio>

namespace aod::pipeline {

namespace {

// Rounds before choosing the form, so 3599.6 s reads 1:00:00 and not 60:00.
std::string clock_text(double seconds) {
  const auto s = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

std::string progress_line(const Progress& p, double seconds) {
  constexpr int kBar = 30;
  std::string line;
  char buf[128];
  const bool sized = p.total_bytes > 0;
  const double fraction =
      sized ? std::min(1.0, static_cast<double>(p.bytes) / static_cast<double>(p.total_bytes))
            : 0.0;
  if (sized) {
    const int filled = std::clamp(static_cast<int>(fraction * kBar), 0, kBar);
    line += '[';
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(kBar - filled), '.');
    // The percentage is truncated, not rounded: 99.9 % done still reads 99%.
    std::snprintf(buf, sizeof buf, "] %3d%% ", static_cast<int>(fraction * 100.0));
    line += buf;
  }
  std::snprintf(buf, sizeof buf, "%llu rows", static_cast<unsigned long long>(p.rows));
  line += buf;
  if (seconds > 0.25 && p.rows > 0) {
    const double rate = static_cast<double>(p.rows) / seconds;
    std::snprintf(buf, sizeof buf, "  %.0f rows/s", rate);
    line += buf;
    if (sized && fraction > 0.0) {
      line += "  ";
      // Assumes the rest goes at the average pace so far: a quarter done after 30 s leaves 30 *
      // 0.75 / 0.25 = 90 s, shown as 1:30.
      line += clock_text(seconds * (1.0 - fraction) / fraction);
      line += " left";
    }
  }
  return line;
}

}  // namespace aod::pipeline
