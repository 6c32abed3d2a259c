/*
 * Runs the pipeline into a CSV sink whose text goes to the output file, header line first.
 */
#include "pipeline/csv_output.h"

#include <string_view>

#include "pipeline/csv_sink.h"

namespace aod::pipeline {

Counts write_csv(OutputFile& out, const DataSet& data, PixelSource& source, unsigned threads,
                 const ProgressFn& progress, CancelFlag* cancel,
                 const UncertaintyOptions* uncertainty, CsvNumbers numbers) {
  CsvSink sink(
      source, [&out, cancel](std::string_view t) { out.write(t, cancel); }, uncertainty != nullptr,
      numbers);
  // The sink's rows carry no header, so it must be written before the run.
  out.write(sink.header() + "\n", cancel);
  return run_pipeline(data, source, sink, threads, progress, cancel, uncertainty);
}

}  // namespace aod::pipeline
