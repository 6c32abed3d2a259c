// The band table reader on whole files.  Byte 0 chooses how the rest
// becomes the four band files:
//   0: the same bytes for all four bands;
//   1: four files cut at form feeds ('\f'), missing ones empty;
//   2: the lines repeated in turn to the full 7,045 lines of a table file,
//      the same for all four bands, so that short inputs reach the end of
//      the read and the normalised extinction.
// A read either fills the tables or throws text::InputError.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/text_records.h"
#include "fuzz/fuzz_util.h"
#include "tables/lut.h"
#include "tables/lut_reader.h"

namespace {

using aod::NLTABLE;
using aod::NLTAU;
using aod::NLWAV;
using aod::text::LineReader;

constexpr int kTableLines = NLTABLE * (2 + NLTAU * (3 + aod::NLTHET0 * (3 + aod::NLTHE)));

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the reader promises after a complete read.
void check_tables(const aod::LookupTables& t) {
  for (int itab = 1; itab <= NLTABLE; ++itab) {
    for (int iwav = 1; iwav <= NLWAV; ++iwav) {
      if (!same_bits(t.qext_nl0(1, iwav, itab), t.qext_nl0(2, iwav, itab)) ||
          !same_bits(t.masscoef_nl0(1, iwav, itab), t.masscoef_nl0(2, iwav, itab))) {
        aod::fuzz::property_failed();
      }
    }
    for (int itau = 1; itau <= NLTAU; ++itau) {
      const float q = t.qext_nl0(itau, 2, itab);
      if (std::isfinite(q) && q != 0.0f && t.extnorm_nl0(itau, 2, itab) != 1.0f) {
        aod::fuzz::property_failed();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto tables = std::make_unique<aod::LookupTables>();
  static auto three = std::make_unique<aod::Three>();
  const std::string text = aod::fuzz::as_text(data + 1, size - 1);
  std::array<std::string, NLWAV> files;
  switch (data[0] % 3) {
    case 0:
      files.fill(text);
      break;
    case 1: {
      std::size_t pos = 0;
      for (std::size_t b = 0; b < files.size() && pos <= text.size(); ++b) {
        const std::size_t ff = b + 1 < files.size() ? text.find('\f', pos) : std::string::npos;
        const std::size_t end = ff == std::string::npos ? text.size() : ff;
        files[b] = text.substr(pos, end - pos);
        pos = end + 1;
      }
      break;
    }
    default:
      files.fill(aod::fuzz::repeat_lines(text, kTableLines));
      break;
  }
  std::array<std::optional<LineReader>, NLWAV> readers;
  const std::array<const char*, NLWAV> names{"lookup_land_w0466.v4", "lookup_land_w0554.v4",
                                             "lookup_land_w0645.v4", "lookup_land_w2113.v4"};
  for (std::size_t b = 0; b < readers.size(); ++b) readers[b].emplace(names[b], files[b]);
  try {
    aod::rnlookup({&*readers[0], &*readers[1], &*readers[2], &*readers[3]}, *tables, *three);
  } catch (const aod::text::InputError&) {
    return 0;
  }
  check_tables(*tables);
  return 0;
}
