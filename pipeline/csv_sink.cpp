/*
 * Turns retrieved blocks into CSV text in two steps: encode() formats a block into a buffer kept
 * on the block itself, and write() hands that buffer to the output function. A block must
 * therefore be encoded before it is written.
 */
#include "pipeline/csv_sink.h"

#include <memory>
#include <utility>

#include "pipeline/csv.h"
#include "pipeline/csv_source.h"
#include "schema/output_variables.h"

namespace aod::pipeline {

namespace {

struct CsvText : BlockData {
  std::string text;
};

}  // namespace

CsvSink::CsvSink(const TextColumns& columns, TextFn out, bool uncertainty, CsvNumbers numbers)
    : columns_(columns), out_(std::move(out)), uncertainty_(uncertainty), numbers_(numbers) {}

std::string CsvSink::header() const {
  std::string h = output_header(columns_.pass_through());
  // The same order as encode() appends the values; changing one alone would put values under the
  // wrong names.
  if (uncertainty_) {
    for (const std::string& c : csv_uncertainty_columns()) h += "," + c;
    for (const std::string& c : csv_extra_columns()) h += "," + c;
  }
  return h;
}

void CsvSink::encode(PixelBlock& b) const {
  if (!b.sink_data) b.sink_data = std::make_unique<CsvText>();
  std::string& out = static_cast<CsvText&>(*b.sink_data).text;
  out.clear();
  // Backs an id the source has to make up, as CsvSource does with the row number ("1" for i = 0
  // when b.first is 0); it is copied into the text before the next row overwrites it.
  std::string scratch;
  const std::size_t extra = columns_.pass_through().size();
  if (uncertainty_) require_finite_uncertainty(b);
  for (std::size_t i = 0; i < b.size(); ++i) {
    csv::append_field(out, columns_.id(b, i, scratch));
    for (std::size_t k = 0; k < extra; ++k) {
      out += ',';
      csv::append_field(out, columns_.field(b, i, k));
    }
    append_csv_results(out, b.results[i], numbers_);
    out += ',';
    csv::append_field(out, b.reason(i));
    if (uncertainty_) {
      // A block without uncertainties gets these columns from a default AodUncertainty, so that
      // its rows still match the header.
      append_csv_uncertainty(out, b.results[i],
                             b.uncertainty.empty() ? AodUncertainty{} : b.uncertainty[i], numbers_);
      append_csv_extra(out, b.results[i]);
    }
    out += '\n';
  }
}

void CsvSink::write(PixelBlock& b) { out_(static_cast<CsvText&>(*b.sink_data).text); }

Counts process_rows(const DataSet& data, ByteSource& body, const Layout& layout, unsigned threads,
                    const TextFn& out, const ProgressFn& progress, const CancelFlag* cancel) {
  CsvSource source(body, layout);
  // The sink keeps a reference to the source, which must outlive it.
  CsvSink sink(source, out);
  return run_pipeline(data, source, sink, threads, progress, cancel);
}

Counts process_rows(const DataSet& data, std::string_view body, const Layout& layout,
                    unsigned threads, const TextFn& out, const ProgressFn& progress,
                    const CancelFlag* cancel) {
  StringSource source(body);
  return process_rows(data, source, layout, threads, out, progress, cancel);
}

}  // namespace aod::pipeline
