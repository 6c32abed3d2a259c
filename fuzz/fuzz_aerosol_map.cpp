// The seasonal aerosol-type map reader, as the programs run it.  Byte 0:
// bit 0 set repeats the lines of the rest in turn to the full 724 lines of
// a map file (so short inputs reach the last season); the other bits are
// unused.  A read either fills all four seasons with digits 0 to 9 or
// throws text::InputError.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/text/text_records.h"
#include "fuzz/fuzz_util.h"
#include "tables/aerosol_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto map = std::make_unique<aod::SeasonalAerosolMap>();
  const bool repeat = (data[0] & 1) != 0;
  std::string text = aod::fuzz::as_text(data + 1, size - 1);
  if (repeat) text = aod::fuzz::repeat_lines(text, aod::kSeasons * (1 + aod::kMapRows));
  aod::text::LineReader in("aerosol_land_map.v3", std::move(text));
  try {
    aod::aerosol_map(in, *map);
  } catch (const aod::text::InputError&) {
    return 0;
  }
  for (const aod::AerosolMap& season : map->seasons) {
    for (std::size_t k = 0; k < aod::AerosolMap::size(); ++k) {
      const int digit = season.data()[k];
      if (digit < 0 || digit > 9) aod::fuzz::property_failed();
    }
  }
  return 0;
}
