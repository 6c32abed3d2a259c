/*
 * Turns pipeline blocks into chunks of a NetCDF output. encode fills the block's own EncodedBlock
 * and leaves the sink unchanged; write then takes that data in output order. A swath's block is
 * compressed in encode and written at once. Rows of a CSV input are instead appended to pending_
 * and text_, which write_pending cuts into whole chunks, and flush writes the shorter rest. The
 * column order in pending_ is agreed between write and write_pending alone, so a change to one
 * needs the same change in the other.
 */
#include "runs/netcdf_sink.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "driver/text/text_records.h"
#include "schema/coordinates.h"
#include "schema/output_variables.h"

namespace aod::runs {

namespace {

// Carried in the block's sink_data from encode to write, so blocks encoded at the same time share
// nothing. A block that comes back with one already has its buffers reused.
struct EncodedBlock : pipeline::BlockData {
  granule::OutputBlock out;
  std::vector<std::string> text;  // id, pass-through fields and reason, variable after variable
};

}  // namespace

// The writer, the mutex and the columns are kept by reference or pointer, so they must outlive the
// sink.
NetcdfSink::NetcdfSink(granule::GranuleWriter& writer, std::size_t row_pixels, std::mutex& library,
                       const pipeline::TextColumns* columns, bool with_id)
    : writer_(writer),
      row_pixels_(row_pixels),
      library_(library),
      columns_(columns),
      first_text_(with_id ? 0 : 1) {}

void NetcdfSink::encode(pipeline::PixelBlock& b) const {
  if (!b.sink_data) b.sink_data = std::make_unique<EncodedBlock>();
  auto& e = static_cast<EncodedBlock&>(*b.sink_data);
  // Blocks are expected to hold whole rows. With rows of 1354 pixels, a block of 4062 pixels whose
  // first is 2708 gives first_row 2 and rows 3.
  e.out.first_row = b.first / row_pixels_;
  e.out.rows = b.size() / row_pixels_;
  const AodUncertainty* uncertainty = nullptr;
  if (writer_.has_uncertainty()) {
    // The pipeline propagates an uncertainty for every block of a run that
    // asks for one.
    if (b.uncertainty.size() != b.size()) {
      throw granule::GranuleError("a block reached the NetCDF output without its uncertainty");
    }
    pipeline::require_finite_uncertainty(b);
    uncertainty = b.uncertainty.data();
  }
  granule::fill_output_block(b.pixels, b.results, e.out, uncertainty);
  // A CSV input's blocks are cut by bytes, not chunks: they are encoded
  // once gathered into whole chunks (write_pending).
  if (columns_ == nullptr) writer_.encode(e.out);
  if (columns_ != nullptr) {
    const std::size_t n = b.size();
    const std::size_t extra = columns_->pass_through().size();
    // One slot per pixel for the id, each pass-through column and the reason. With 3 pixels and 2
    // columns that is 12 slots: ids in 0 to 2, the columns in 3 to 5 and 6 to 8, reasons in 9 to
    // 11.
    e.text.assign(n * (extra + 2), std::string());
    std::string scratch;
    for (std::size_t i = 0; i < n; ++i) {
      e.text[i] = columns_->id(b, i, scratch);
      for (std::size_t k = 0; k < extra; ++k) e.text[(k + 1) * n + i] = columns_->field(b, i, k);
      e.text[(extra + 1) * n + i] = b.reason(i);
    }
  }
}

void NetcdfSink::write(pipeline::PixelBlock& b) {
  auto& e = static_cast<EncodedBlock&>(*b.sink_data);
  if (columns_ == nullptr) {
    const std::lock_guard<std::mutex> lock(library_);
    writer_.write(e.out);
    return;
  }
  const std::size_t n = b.size();
  std::size_t c = 0;
  for (const std::vector<float>& values : e.out.values) {
    // The band count is read back from the size: 12 values for 4 pixels are 3 bands, and band 1 is
    // values 4 to 7. The max keeps an empty block from dividing by zero.
    const std::size_t bands = values.size() / std::max<std::size_t>(n, 1);
    for (std::size_t band = 0; band < bands; ++band, ++c) {
      if (pending_.size() <= c) pending_.emplace_back();
      pending_[c].insert(pending_[c].end(), values.begin() + static_cast<std::ptrdiff_t>(band * n),
                         values.begin() + static_cast<std::ptrdiff_t>((band + 1) * n));
    }
  }
  // Latitude and longitude follow all the variables; write_pending finds them by having counted
  // `c` past the same columns.
  for (const std::vector<float>* v : {&e.out.latitude, &e.out.longitude}) {
    if (pending_.size() <= c) pending_.emplace_back();
    pending_[c].insert(pending_[c].end(), v->begin(), v->end());
    ++c;
  }
  const std::size_t vars = columns_->pass_through().size() + 2;
  text_.resize(vars);
  for (std::size_t k = 0; k < vars; ++k) {
    for (std::size_t i = 0; i < n; ++i) text_[k].push_back(std::move(e.text[k * n + i]));
  }
  // Only whole chunks leave here. With chunks of 1000 rows, 300 held pixels and a block of 2500,
  // two chunks are written and 800 pixels stay. The held vectors are compacted once after the
  // loop, not once per chunk, to move the rest only once.
  const std::size_t chunk = writer_.chunk_rows();
  while (text_[0].size() - pending_first_ >= chunk) write_pending(chunk);
  compact_pending();
}

void NetcdfSink::flush() {
  // text_ stays empty until a first block is written, so it is tested before text_[0] is read.
  if (columns_ != nullptr && !text_.empty() && text_[0].size() > pending_first_) {
    write_pending(text_[0].size() - pending_first_);
  }
  compact_pending();
}

void NetcdfSink::compact_pending() {
  const auto done = static_cast<std::ptrdiff_t>(pending_first_);
  for (std::vector<float>& p : pending_) p.erase(p.begin(), p.begin() + done);
  for (std::vector<std::string>& t : text_) t.erase(t.begin(), t.begin() + done);
  // The rest now starts at index 0. written_ is left alone, since it counts positions in the
  // output and not in the held vectors.
  pending_first_ = 0;
}

void NetcdfSink::write_pending(std::size_t rows) {
  // The next `rows` held pixels, from pending_first_ on: one chunk (or the
  // output's last, shorter one), compressed on the worker threads.
  const auto from = static_cast<std::ptrdiff_t>(pending_first_);
  const auto to = from + static_cast<std::ptrdiff_t>(rows);
  granule::OutputBlock out;
  // Reading starts at pending_first_ in the held vectors, but writing at written_ in the output;
  // the two differ once the vectors have been compacted.
  out.first_row = written_;
  out.rows = rows;
  std::size_t c = 0;
  // `c` walks the columns in the order write appended them: each variable's bands, the
  // uncertainties when the writer has them, then the coordinates.
  for (const OutputVariable& v : kOutputVariables) {
    const std::size_t bands = v.shape == OutputShape::pixel ? 1 : NLWAV;
    std::vector<float> values;
    values.reserve(rows * bands);
    for (std::size_t band = 0; band < bands; ++band, ++c) {
      values.insert(values.end(), pending_[c].begin() + from, pending_[c].begin() + to);
    }
    out.values.push_back(std::move(values));
  }
  if (writer_.has_uncertainty()) {
    for (std::size_t k = 0; k < kUncertaintyVariables.size(); ++k, ++c) {
      out.values.emplace_back(pending_[c].begin() + from, pending_[c].begin() + to);
    }
  }
  out.latitude.assign(pending_[c].begin() + from, pending_[c].begin() + to);
  out.longitude.assign(pending_[c + 1].begin() + from, pending_[c + 1].begin() + to);
  writer_.encode(out);
  std::vector<std::string_view> text(rows);
  {
    const std::lock_guard<std::mutex> lock(library_);
    writer_.write(out);
  }
  // Without an id, text_[0] is still held but skipped, and text_[1] becomes the writer's text
  // variable 0. `text` only views the held strings, so they must not be compacted before this loop
  // ends.
  for (std::size_t k = first_text_; k < text_.size(); ++k) {
    for (std::size_t i = 0; i < rows; ++i) text[i] = text_[k][pending_first_ + i];
    writer_.write_text(k - first_text_, written_, text);
  }
  pending_first_ += rows;
  written_ += rows;
}

std::vector<std::string> text_variables(const pipeline::TextColumns& columns,
                                        const std::string& source, bool with_id, bool uncertainty) {
  std::vector<std::string> names;
  if (with_id) names.emplace_back("id");
  for (const std::string& c : columns.pass_through()) {
    // "id" is refused even when no id variable is written. Searching the names gathered so far
    // also catches a column that occurs twice.
    bool clash = c == "id" || std::find(names.begin(), names.end(), c) != names.end() ||
                 c == std::string(kReasonColumn) || is_coordinate(c) || c == "pixel";
    for (const OutputVariable& v : kOutputVariables) clash = clash || c == v.name;
    for (const UncertaintyVariable& u : kUncertaintyVariables) {
      clash = clash || (uncertainty && c == u.var.name);
    }
    if (clash) {
      throw text::InputError(source, 0,
                             "the column '" + c +
                                 "' is named like a variable of the NetCDF output; rename it to "
                                 "keep it in a NetCDF output");
    }
    names.push_back(c);
  }
  names.emplace_back(kReasonColumn);
  return names;
}

}  // namespace aod::runs
