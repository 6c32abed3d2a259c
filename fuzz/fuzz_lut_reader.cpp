// The band table reader on a model block of the full shape built from a
// compact input, so that mutations hit the fields and the line structure
// rather than the size of a 1.2 MB file.
//
// Input: byte 0, then text whose lines are templates, one per kind of
// table line in this order:
//   0 view zenith axis, 1 relative azimuth axis, 2 the skipped line before
//   an optical depth block, 3 optical properties, 4 wavelength, 5 solar
//   zenith, 6 upward transmission, 7 the skipped line before the path
//   reflectances, 8 and after: path reflectance lines, used in turn.
// The expansion writes one model block of a band file (its 1,409 lines:
// the two axis lines, then seven optical depth blocks of three lines and
// eleven solar zenith blocks of 18), every line from the template of its
// kind, an empty line where the input has none.  A band file is five such
// blocks in a row and the four-file reader reads them with the same block
// reader, on four threads; one block on this thread reaches the same code
// about twenty times faster, without libFuzzer's counters contended.
//
// Byte 0: bits 0-1 the band (1 + value), bit 2 CRLF line ends, bits 4-6
// the model (1 + value modulo 5), bit 3 the block is cut after the line
// count in bytes 1-2 (the text then starts at byte 3).
//
// A read either fills the block or throws text::InputError; after a
// complete read node 1 carries node 2's extinction and mass properties,
// and path reflectances without a template read as +0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/text/text_records.h"
#include "fuzz/fuzz_util.h"
#include "tables/lut.h"
#include "tables/lut_reader.h"

namespace {

using aod::NLTABLE;
using aod::NLTAU;
using aod::NLTHE;
using aod::NLTHET0;

enum Kind { kViewAxis, kAzimuthAxis, kTauSkip, kProps, kWave, kSolar, kTrans, kPathSkip, kPath };

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The model block of the templates: 2 + 7 x (3 + 11 x (3 + 15)) lines.
std::string expand(const std::vector<std::string_view>& t, bool crlf, std::size_t cut_after) {
  const std::string_view eol = crlf ? "\r\n" : "\n";
  std::string out;
  out.reserve(1u << 18);
  std::size_t lines = 0;
  std::size_t next_path = kPath;
  const auto put = [&](std::size_t kind) {
    if (lines++ >= cut_after) return;
    if (kind == kPath) {
      if (next_path >= t.size()) next_path = kPath;
      kind = next_path++;
    }
    if (kind < t.size()) out.append(t[kind]);
    out.append(eol);
  };
  put(kViewAxis);
  put(kAzimuthAxis);
  for (int itau = 1; itau <= NLTAU; ++itau) {
    put(kTauSkip);
    put(kProps);
    put(kWave);
    for (int ithet0 = 1; ithet0 <= NLTHET0; ++ithet0) {
      put(kSolar);
      put(kTrans);
      put(kPathSkip);
      for (int ithe = 1; ithe <= NLTHE; ++ithe) put(kPath);
    }
  }
  return out;
}

void check_block(const aod::LookupTables& t, int iwav, int itab, bool has_path_lines) {
  if (!same_bits(t.qext_nl0(1, iwav, itab), t.qext_nl0(2, iwav, itab)) ||
      !same_bits(t.masscoef_nl0(1, iwav, itab), t.masscoef_nl0(2, iwav, itab))) {
    aod::fuzz::property_failed();
  }
  if (has_path_lines) return;
  // Blank fields read as 0: without path lines every path value is +0.
  for (int itau = 1; itau <= NLTAU; ++itau) {
    const float* row = t.int_nl0.at(1, 1, 1, itau, iwav, itab);
    for (int k = 0; k < aod::NLPHI * NLTHE * NLTHET0; ++k) {
      if (!same_bits(row[k], 0.0f)) aod::fuzz::property_failed();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto tables = std::make_unique<aod::LookupTables>();
  static auto axes = std::make_unique<aod::Three>();
  const int iwav = 1 + (data[0] & 3);
  const bool crlf = (data[0] & 4) != 0;
  const int itab = 1 + ((data[0] >> 4) & 7) % NLTABLE;
  std::size_t cut_after = SIZE_MAX;
  std::size_t start = 1;
  if ((data[0] & 8) != 0) {
    if (size < 3) return 0;
    cut_after = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8;
    start = 3;
  }
  const std::string text = aod::fuzz::as_text(data + start, size - start);
  std::vector<std::string_view> templates;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    templates.emplace_back(text.data() + pos, end - pos);
    pos = end + 1;
  }
  aod::text::LineReader in("lookup_land_w0466.v4", expand(templates, crlf, cut_after));
  try {
    aod::read_model_block(in, iwav, itab, *tables, *axes);
  } catch (const aod::text::InputError&) {
    return 0;
  }
  check_block(*tables, iwav, itab, templates.size() > kPath);
  return 0;
}
