// Arbitrary pixels through the retrieval on the demo tables: every input
// value is a raw float bit pattern (NaN payloads, infinities, subnormals,
// negative zeros), the month any 32-bit integer, and either instrument.
// Whatever the pixel, the retrieval must end in a known outcome that agrees
// with its processing path and its values, without a crash or a sanitizer
// report; the front ends' row and quality flags must be well formed.
//
// Input: 10 little-endian floats (refw466, refw644, refw212, solar zenith,
// solar azimuth, view zenith, view azimuth, longitude, latitude, height),
// a little-endian 32-bit month, then one byte whose bit 0 picks VIIRS.
// Shorter inputs are padded with zero bytes.
//
// The demo data sets are generated into the build directory when the
// target is built (FUZZ_DEMO_DIR/MODIS and /VIIRS); the environment
// variable AOD_FUZZ_DEMO_DIR overrides the compiled-in directory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/core.h"
#include "driver/pixel_inversion.h"
#include "core/qa_flags.h"
#include "fuzz/fuzz_util.h"

#ifndef FUZZ_DEMO_DIR
#define FUZZ_DEMO_DIR ""
#endif

namespace {

using aod::Outcome;

const aod::DataSet& demo(aod::Instrument instrument) {
  static std::array<std::unique_ptr<aod::DataSet>, 2> sets;
  auto& slot = sets[instrument == aod::Instrument::modis ? 0 : 1];
  if (!slot) {
    const char* env = std::getenv("AOD_FUZZ_DEMO_DIR");
    const std::filesystem::path dir = env != nullptr && *env != '\0' ? env : FUZZ_DEMO_DIR;
    slot = std::make_unique<aod::DataSet>(
        aod::load_data_set(dir / std::string(aod::instrument_name(instrument)), instrument));
  }
  return *slot;
}

float float_at(const std::uint8_t* p) {
  std::uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = u << 8 | p[i];
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

bool all_fill(const aod::Results& r) {
  for (int b = 1; b <= aod::NLWAV; ++b) {
    if (r.aod(b) != aod::kFill || r.aodf(b) != aod::kFill || r.aodc(b) != aod::kFill ||
        r.rhosfc(b) != aod::kFill) {
      return false;
    }
  }
  return r.eta == aod::kFill && r.err644 == aod::kFill && r.masscon == aod::kFill &&
         r.angstrom == aod::kFill;
}

void check(bool ok) {
  if (!ok) aod::fuzz::property_failed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 45> in{};
  std::memcpy(in.data(), data, size < in.size() ? size : in.size());
  std::array<float, 10> v;
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = float_at(in.data() + 4 * i);
  std::uint32_t month_bits = 0;
  for (int i = 3; i >= 0; --i) month_bits = month_bits << 8 | in[40 + static_cast<std::size_t>(i)];
  int month;
  std::memcpy(&month, &month_bits, sizeof month);
  const aod::Instrument instrument = (in[44] & 1) ? aod::Instrument::viirs : aod::Instrument::modis;

  const aod::PixelInput px{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], month};
  const aod::DataSet& tables = demo(instrument);
  const aod::PixelRetrieval r = aod::retrieve_pixel(tables, px);

  // A known outcome, on the path it implies.
  check(static_cast<std::size_t>(r.outcome) < aod::kNumOutcomes);
  const bool month_ok = month >= 1 && month <= 12;
  check((r.outcome == Outcome::bad_row) == !month_ok);
  switch (r.outcome) {
    case Outcome::bad_row:
    case Outcome::outside_window:
      check(r.iproce == -1);
      break;
    case Outcome::outside_gate:
      check(r.iproce == 0);
      break;
    case Outcome::missing_input:
    case Outcome::not_land:
    case Outcome::cloudy:
      aod::fuzz::property_failed();  // the core never gives them for a pixel
    default:
      check(r.iproce == 1 || r.iproce == 2);
      break;
  }
  check(r.iproce == aod::processing_path(px.refw212, px.solar_zenith, px.view_zenith) ||
        r.iproce == -1);
  if (r.outcome != Outcome::ok) check(all_fill(r.results));
  if (r.outcome == Outcome::ok) {
    check(r.results.ftable_nl >= 1 && r.results.ftable_nl <= aod::NLTABLE);
    check(r.results.eta_flag == 0 || r.results.eta_flag == -1);
  }

  // What the front ends write of it.
  const std::uint32_t flags = aod::qa_flags(tables, px, r);
  check((flags & ~aod::all_qa_bits()) == 0);
  if (r.outcome == Outcome::ok) check(aod::format_row(r.results).size() == 44);
  if (r.outcome == Outcome::outside_window) check(!aod::window_explanation(px).empty());
  if (r.outcome == Outcome::outside_gate) check(!aod::gate_explanation(px).empty());
  return 0;
}
