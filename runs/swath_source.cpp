/*
 * Hands a swath to the pipeline in blocks of rows. Reading stores the raw rows in the block and
 * moves a row cursor on; decoding then turns that block's own rows into pixels, sigmas and
 * ready-made results without touching the cursor. A block must therefore be read before it is
 * decoded.
 */
#include "runs/swath_source.h"

#include <algorithm>
#include <charconv>
#include <memory>

namespace aod::runs {

namespace {

struct StoredRows : pipeline::BlockData {
  granule::RawRows raw;
  std::vector<std::uint8_t> missing;
  granule::GivenUncertaintyRows given;
};

}  // namespace

SwathSource::SwathSource(const granule::Swath& reader, std::size_t rows_per_block,
                         std::mutex& library)
    : reader_(reader),
      rows_per_block_(std::max<std::size_t>(1, rows_per_block)),
      library_(library) {}

// The cursor next_row_ is not under the library lock, so only one thread at a time may call this.
bool SwathSource::read(pipeline::PixelBlock& b) {
  if (next_row_ >= reader_.rows() || reader_.pixels() == 0) return false;
  // A block used again keeps its StoredRows and their buffers.
  if (!b.source_data) b.source_data = std::make_unique<StoredRows>();
  auto& rows = static_cast<StoredRows&>(*b.source_data);
  const std::size_t count = std::min(rows_per_block_, reader_.rows() - next_row_);
  {
    // A swath read in another process keeps the lock free for the sink.
    std::unique_lock<std::mutex> lock(library_, std::defer_lock);
    if (reader_.reads_with_file_libraries() || given_ != nullptr) lock.lock();
    reader_.read_raw(next_row_, count, rows.raw);
    if (given_ != nullptr) given_->read(next_row_, count, rows.given);
  }
  // Set before the cursor moves, position after: with 100 pixels a row, 10 rows from row 20 give
  // first 2000 and position 3000.
  b.first = next_row_ * reader_.row_pixels();
  next_row_ += count;
  b.position = next_row_ * reader_.row_pixels();
  return true;
}

void SwathSource::decode(pipeline::PixelBlock& b) const {
  auto& rows = static_cast<StoredRows&>(*b.source_data);
  const std::size_t n = rows.raw.count * reader_.row_pixels();
  b.pixels.resize(n);
  rows.missing.resize(n);
  reader_.decode(rows.raw, b.pixels, rows.missing);
  // assign, not resize, clears what an earlier use of the block left.
  b.results.assign(n, PixelRetrieval{});
  b.given.assign(n, 0);
  if (given_ != nullptr) {
    b.given_sigma.resize(n);
    given_->decode(rows.given, b.given_sigma);
  } else if (reader_.has_own_uncertainty()) {
    b.given_sigma.resize(n);
    reader_.decode_own_uncertainty(rows.raw, b.pixels, b.given_sigma);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (rows.missing[i] != 0) {
      // Marks the result as settled, with the outcome that the screening code stands for.
      b.given[i] = 1;
      b.results[i] = missing_input_retrieval();
      b.results[i].outcome = granule::screened_outcome(rows.missing[i]);
      b.results[i].reason = describe(b.results[i].outcome);
    }
  }
}

std::string_view SwathSource::id(const pipeline::PixelBlock& b, std::size_t i,
                                 std::string& scratch) const {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, b.first + i + 1);
  scratch.assign(buf, res.ptr);
  return scratch;
}

}  // namespace aod::runs
