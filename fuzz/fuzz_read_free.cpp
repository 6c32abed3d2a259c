// Free-format records: the pixel input file's reads (a label line, then
// three, four, three reals, an integer and a 10-character word, each after
// a label line) over arbitrary text.  A read either fills its targets or
// throws text::InputError; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/text/text_records.h"
#include "fuzz/fuzz_util.h"

namespace {

using aod::text::FreeTarget;
using aod::text::LineReader;

void read_pixel_file(LineReader& in) {
  float r[3] = {};
  float g[4] = {};
  float p[3] = {};
  int month = 0;
  std::string flag(10, ' ');
  in.skip();
  aod::text::read_free(in, {r[0], r[1], r[2]});
  in.skip();
  aod::text::read_free(in, {g[0], g[1], g[2], g[3]});
  in.skip();
  aod::text::read_free(in, {p[0], p[1], p[2]});
  in.skip();
  aod::text::read_free(in, {month});
  in.skip();
  aod::text::read_free(in, {FreeTarget(flag, 10)});
  if (flag.size() != 10) aod::fuzz::property_failed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LineReader in("land_input.dat", aod::fuzz::as_text(data, size));
  try {
    read_pixel_file(in);
  } catch (const aod::text::InputError&) {
  }
  return 0;
}
