// A swath of pixels for the pipeline (runs/swath_source.h adapts it): a
// swath read a block of rows at a time, each pixel with the status it is
// screened to before any retrieval.  The granule reader is one source; the
// sensors' L1B readers (sensors/) are others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/uncertainty.h"
#include "driver/outcome.h"
#include "granule/granule_reader.h"
#include "schema/acquisition.h"

namespace aod::granule {

// What a source says of a pixel before its retrieval; the values of the
// screening bytes a source's decode() writes.
enum class Screen : std::uint8_t {
  retrieve = 0,       // all inputs valid: retrieve it
  missing_input = 1,  // an input at its fill value, flagged, or outside its valid range
  not_land = 2,       // the land/water mask says water (or another class than land)
  cloudy = 3,         // the cloud mask says cloudy or probably cloudy
};

// The outcome of a pixel screened out (`screen` not 0).
constexpr Outcome screened_outcome(std::uint8_t screen) {
  switch (static_cast<Screen>(screen)) {
    case Screen::not_land:
      return Outcome::not_land;
    case Screen::cloudy:
      return Outcome::cloudy;
    default:
      return Outcome::missing_input;
  }
}

class Swath {
 public:
  virtual ~Swath() = default;
  // The name of the source in messages (a file, or the observation file
  // of a set).
  virtual const std::string& path() const = 0;
  // The pixels' dimensions, outermost first (empty: one pixel).
  virtual const std::vector<Dimension>& dims() const = 0;
  virtual std::size_t rows() const = 0;
  virtual std::size_t row_pixels() const = 0;
  std::size_t pixels() const { return rows() * row_pixels(); }
  // Reads rows [first, first + count) as stored (the file libraries are
  // not thread-safe: one call at a time, on any thread).
  virtual void read_raw(std::size_t first, std::size_t count, RawRows& raw) const = 0;
  // Decodes a block into pixels and their screening bytes (Screen); a
  // pixel screened out gets month 0.  Touches nothing shared.
  virtual void decode(const RawRows& raw, std::span<PixelInput> pixels,
                      std::span<std::uint8_t> screen) const = 0;
  // Whether read_raw calls the file libraries of this process (and so
  // takes their lock); false for a swath read in another process.
  virtual bool reads_with_file_libraries() const { return true; }
  // Quality flags (driver/qa_flags.h) that hold for every pixel of the
  // source, whatever its retrieval.
  virtual std::uint32_t qa_flags_of_every_pixel() const { return 0; }
  // What the source says of its observation: instrument, platform, time.
  virtual Acquisition acquisition() const { return {}; }
  // The time of each row (schema/coordinates.h, kRowTimeUnits) where the
  // source gives scan times; empty where it does not.
  virtual std::vector<double> row_times() const { return {}; }
  // Whether the blocks read carry the pixels' own reflectance
  // uncertainties (an L1B's uncertainty indexes), and those of a decoded
  // block: kFill where a pixel's is not known.  Touches nothing shared.
  virtual bool has_own_uncertainty() const { return false; }
  virtual void decode_own_uncertainty(const RawRows& raw, std::span<const PixelInput> pixels,
                                      std::span<GivenUncertainty> sigma) const {
    (void)raw;
    (void)pixels;
    (void)sigma;
  }

  // read_raw then decode.
  void read_rows(std::size_t first, std::size_t count, std::span<PixelInput> pixels,
                 std::span<std::uint8_t> screen) const {
    RawRows raw;
    read_raw(first, count, raw);
    decode(raw, pixels, screen);
  }
};

// The granule reader as a source: a missing pixel is missing_input.
class GranuleSwath final : public Swath {
 public:
  explicit GranuleSwath(const GranuleReader& reader) : reader_(reader) {}
  const std::string& path() const override { return reader_.path(); }
  const std::vector<Dimension>& dims() const override { return reader_.dims(); }
  std::size_t rows() const override { return reader_.rows(); }
  std::size_t row_pixels() const override { return reader_.row_pixels(); }
  void read_raw(std::size_t first, std::size_t count, RawRows& raw) const override {
    reader_.read_raw(first, count, raw);
  }
  void decode(const RawRows& raw, std::span<PixelInput> pixels,
              std::span<std::uint8_t> screen) const override {
    reader_.decode(raw, pixels, screen);
  }
  Acquisition acquisition() const override { return reader_.acquisition(); }

 private:
  const GranuleReader& reader_;
};

}  // namespace aod::granule
