/*
 * Tests the head of an input for signs that it is not CSV and words the reason for a message. The
 * tests run from the most specific to the least: signatures come before the control byte count,
 * which would otherwise report such files merely as binary data. The first test that matches gives
 * the answer.
 */
#include "pipeline/input_kind.h"

#include <algorithm>
#include <span>

#include "pipeline/file_signature.h"

namespace aod::pipeline {

namespace {

constexpr std::string_view kHdf5Signature{"\x89HDF\r\n\x1a\n", 8};
// HDF5 looks for its signature after a user block at these offsets (and
// further doublings).
constexpr std::size_t kFirstUserBlock = 512;

// Bytes from 0x80 up are not counted, so UTF-8 names in a header pass.
bool is_control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

}  // namespace

std::optional<std::string> not_csv_reason(std::string_view head) {
  if (pipeline::has_netcdf_signature(std::span<const char>(head.data(), head.size()))) {
    return std::string(
        "is a NetCDF file, which is read as a granule only from a regular file, not from a pipe, "
        "a FIFO or standard input");
  }
  // A head of 4096 bytes is searched at 512, 1024 and 2048.
  for (std::size_t at = kFirstUserBlock; at + kHdf5Signature.size() <= head.size(); at *= 2) {
    if (head.substr(at, kHdf5Signature.size()) == kHdf5Signature) {
      return "is an HDF5 file with a user block (its signature at byte " + std::to_string(at) +
             "), not CSV; a granule must begin with its NetCDF or HDF5 signature";
    }
  }
  // Only the header line: a control byte in a row makes that row bad.
  const std::string_view header = head.substr(0, std::min(head.find('\n'), head.size()));
  const std::size_t controls =
      static_cast<std::size_t>(std::count_if(header.begin(), header.end(), [](char c) {
        return is_control(static_cast<unsigned char>(c));
      }));
  if (controls > 0) {
    return "is binary data, not CSV text: its first line holds " + std::to_string(controls) +
           " control bytes (NUL and the like)";
  }
  const std::size_t nl = head.find('\n');
  const std::size_t cr = head.find('\r');
  // A carriage return as the last byte of the head proves nothing, since its line feed may follow.
  // "a\rb\n" is refused; "a\r\nb" passes.
  if (cr != std::string_view::npos && cr + 1 < head.size() && head[cr + 1] != '\n' &&
      (nl == std::string_view::npos || cr < nl)) {
    return std::string(
        "has lines ending in carriage returns only (old Mac line ends): save it with line feeds "
        "(or CR LF)");
  }
  return std::nullopt;
}

}  // namespace aod::pipeline
