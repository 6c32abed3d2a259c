// What a reader process hands over of an L1B scene (sensors/scene_apart.h):
// everything the scene's decode needs, without the files.  The process
// that opened the files encodes it as bytes; the process that keeps the
// results decodes them, checking every length against what is left, so
// that nothing the other process sends can make it read or write outside
// a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "granule/granule_reader.h"
#include "sensors/product_file.h"
#include "tables/instrument.h"

namespace aod::sensors {

// A stored field's unpacking and screening, without its file.
struct FieldImage {
  std::string name;
  Unpacking unpacking = Unpacking::cf;
  double scale = 1.0;
  double offset = 0.0;
  std::optional<double> fill;
  std::optional<double> valid_min;
  std::optional<double> valid_max;
};

struct IndexImage {
  FieldImage field;
  float specified_percent = 0.0f;  // percent
  float scaling_factor = 0.0f;
};

struct SceneImage {
  Instrument instrument = Instrument::viirs;
  int month = 0;
  std::vector<std::string> files;     // observation, geolocation, cloud mask
  std::vector<std::string> products;  // in the same order
  std::string platform;
  std::string start_time;  // as the observation file stores them
  std::string end_time;
  std::size_t lines = 0;
  std::size_t pixels = 0;
  std::vector<double> row_times;
  std::vector<std::optional<FieldImage>> fields;   // by Quantity
  std::vector<std::optional<FieldImage>> quality;  // by band
  bool own_uncertainty_read = false;               // the indexes below were asked for
  std::vector<std::optional<IndexImage>> index;    // by band
};

std::string encode_scene_image(const SceneImage& image);
// Throws granule::GranuleError naming `source` when `bytes` are not an
// image encode_scene_image wrote.
SceneImage decode_scene_image(std::string_view bytes, const std::string& source);

// A block of rows as the scene's read_raw leaves it: the sizes of its
// buffers, in bytes (0 for a buffer left empty), and their bytes one after
// the other.
std::string encode_block_sizes(const granule::RawRows& raw);
std::vector<std::size_t> decode_block_sizes(std::string_view bytes, const std::string& source);

}  // namespace aod::sensors
