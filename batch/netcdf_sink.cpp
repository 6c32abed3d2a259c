/*
 * Turns blocks of retrieved pixels into NetCDF output in two steps: encode() prepares a block's
 * numbers and strings in memory kept with the block, and write() hands them to the writer under
 * the library mutex. A block must pass encode() before write(). With text columns, the strings lie
 * in the order in which text_variables() names them.
 */
#include "batch/netcdf_sink.h"

#include <memory>

#include "driver/text/text_records.h"
#include "schema/output_variables.h"

namespace aod::batch {

namespace {

struct EncodedBlock : BlockData {
  granule::OutputBlock out;
  std::vector<std::string> text;  // id, pass-through fields and reason, variable after variable
};

}  // namespace

NetcdfSink::NetcdfSink(granule::GranuleWriter& writer, std::size_t row_pixels,
                       std::mutex& library, const TextColumns* columns)
    : writer_(writer), row_pixels_(row_pixels), library_(library), columns_(columns) {}

void NetcdfSink::encode(PixelBlock& b) const {
  if (!b.sink_data) b.sink_data = std::make_unique<EncodedBlock>();
  auto& e = static_cast<EncodedBlock&>(*b.sink_data);
  // Blocks are taken to hold whole rows: with 100 pixels a row, a block of 200 pixels from pixel
  // 300 has first_row 3 and rows 2.
  e.out.first_row = b.first / row_pixels_;
  e.out.rows = b.size() / row_pixels_;
  granule::fill_output_block(b.pixels, b.results, e.out);
  writer_.encode(e.out);
  if (columns_ != nullptr) {
    const std::size_t n = b.size();
    const std::size_t extra = columns_->pass_through().size();
    // With 3 pixels and 1 pass-through column there are 9 strings; pixel 1 has its id at 1, its
    // field at 4 and its reason at 7.
    e.text.assign(n * (extra + 2), std::string());
    std::string scratch;
    for (std::size_t i = 0; i < n; ++i) {
      e.text[i] = columns_->id(b, i, scratch);
      for (std::size_t k = 0; k < extra; ++k) e.text[(k + 1) * n + i] = columns_->field(b, i, k);
      e.text[(extra + 1) * n + i] = b.reason(i);
    }
  }
}

void NetcdfSink::write(PixelBlock& b) {
  auto& e = static_cast<EncodedBlock&>(*b.sink_data);
  // The netCDF and HDF5 libraries are not to be entered by two threads at once.
  const std::lock_guard<std::mutex> lock(library_);
  writer_.write(e.out);
  if (columns_ != nullptr) {
    const std::size_t n = b.size();
    const std::size_t vars = columns_->pass_through().size() + 2;
    std::vector<const char*> values(n);
    for (std::size_t k = 0; k < vars; ++k) {
      for (std::size_t i = 0; i < n; ++i) values[i] = e.text[k * n + i].c_str();
      writer_.write_text(k, b.first, values);
    }
  }
}

std::vector<std::string> text_variables(const TextColumns& columns, const std::string& source) {
  std::vector<std::string> names{"id"};
  for (const std::string& c : columns.pass_through()) {
    // Names the output takes for itself, which a column kept under its own name would collide
    // with.
    bool clash = c == "id" || c == std::string(kReasonColumn) || c == "latitude" ||
                 c == "longitude" || c == "band" || c == "pixel" ||
                 c == std::string(kWavelengthCoordinate);
    for (const OutputVariable& v : kOutputVariables) clash = clash || c == v.name;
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

}  // namespace aod::batch
