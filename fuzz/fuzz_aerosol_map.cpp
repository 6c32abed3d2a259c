// The seasonal aerosol-type map reader.  Byte 0: bit 0 set repeats the
// lines of the rest in turn to the full 724 lines of a map file (so short
// inputs reach the season choice); the other bits give the month, -2 to
// 13.  A read either fills the map with digits 0 to 9 and prints one
// season line, or throws text::InputError.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "driver/text_records.h"
#include "fuzz/fuzz_util.h"
#include "tables/aerosol_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto aerosol = std::make_unique<aod::AerosolMap>();
  const bool repeat = (data[0] & 1) != 0;
  const int month = (data[0] >> 1) % 16 - 2;
  std::string text = aod::fuzz::as_text(data + 1, size - 1);
  if (repeat) text = aod::fuzz::repeat_lines(text, aod::kSeasons * (1 + aod::kMapRows));
  aod::text::LineReader in("aerosol_land_map.v3", std::move(text));
  std::ostringstream out;
  try {
    aod::aerosol_map(in, month, *aerosol, out);
  } catch (const aod::text::InputError&) {
    return 0;
  }
  if (aod::season_of_month(month) == 0) aod::fuzz::property_failed();
  const std::string line = out.str();
  if (line.size() != 9 || line.compare(0, 5, " MMM ") != 0) aod::fuzz::property_failed();
  for (std::size_t k = 0; k < aod::AerosolMap::size(); ++k) {
    const int digit = aerosol->data()[k];
    if (digit < 0 || digit > 9) aod::fuzz::property_failed();
  }
  return 0;
}
