// The CSV output as a sink of the pipeline: one line per pixel, in input
// order: the id, the pass-through columns, the schema's result columns and
// the reason (schema/output_variables.h).  Rows are formatted on the
// worker threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pipeline/input.h"
#include "pipeline/pipeline.h"
#include "pipeline/rows.h"
#include "schema/output_variables.h"

namespace aod::pipeline {

// Receives the output text in order, a block of rows at a time.  May throw
// to stop the run.
using TextFn = std::function<void(std::string_view text)>;

class CsvSink final : public PixelSink {
 public:
  // `columns` gives each pixel's id and pass-through fields; with
  // `uncertainty`, each row ends with the uncertainty's columns and the
  // columns written after the reason (aod553_quality, which the
  // uncertainty weighs in); `numbers` says how the results' numbers are
  // written.
  CsvSink(const TextColumns& columns, TextFn out, bool uncertainty = false,
          CsvNumbers numbers = CsvNumbers::fixed);

  // The header line, without its line end.
  std::string header() const;

  void encode(PixelBlock& b) const override;
  void write(PixelBlock& b) override;

 private:
  const TextColumns& columns_;
  TextFn out_;
  bool uncertainty_ = false;
  CsvNumbers numbers_ = CsvNumbers::fixed;
};

// The rows of a CSV body (the input after its header line) retrieved into
// CSV output rows handed to `out` in order, without the header line.
Counts process_rows(const DataSet& data, ByteSource& body, const Layout& layout, unsigned threads,
                    const TextFn& out, const ProgressFn& progress = {},
                    const CancelFlag* cancel = nullptr);
Counts process_rows(const DataSet& data, std::string_view body, const Layout& layout,
                    unsigned threads, const TextFn& out, const ProgressFn& progress = {},
                    const CancelFlag* cancel = nullptr);

}  // namespace aod::pipeline
