// The pass over the rows of a batch run, on oneTBB's parallel_pipeline:
// a serial stage reads the input in blocks of whole lines, in order; a
// parallel stage retrieves the rows of each block; a serial stage hands
// the output of each block on, in input order.  A bounded number of
// blocks is in flight, so memory does not grow with the input.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "batch/input.h"
#include "batch/progress.h"
#include "batch/rows.h"
#include "batch/stop.h"
#include "batch/summary.h"
#include "core/core.h"

namespace aod::batch {

// A quoted field still open this far into its record is taken as unclosed
// (csv::record_end): a stray quote costs one bad row, not the rest of the
// input held in memory.
inline constexpr std::size_t kMaxQuotedBytes = 1024 * 1024;

// Called from the output stage, at most a few times a second and once at
// the end.
using ProgressFn = std::function<void(const Progress&)>;
// Receives the output text in order, a block of rows at a time.  May throw
// to stop the pass.
using SinkFn = std::function<void(std::string_view text)>;

// Retrieves every row of `body` (the input after its header line; blank
// lines at its end are ignored) on `threads` threads (0: all hardware
// threads) and hands the output rows, in input order, to `sink`.  The
// output does not depend on the number of threads.  Throws Cancelled when
// `cancel` is raised, and whatever the source or the sink throws.
Counts process_rows(const DataSet& data, ByteSource& body, const Layout& layout, unsigned threads,
                    const SinkFn& sink, const ProgressFn& progress = {},
                    const CancelFlag* cancel = nullptr);

// The same for a body held in memory.
Counts process_rows(const DataSet& data, std::string_view body, const Layout& layout,
                    unsigned threads, const SinkFn& sink, const ProgressFn& progress = {},
                    const CancelFlag* cancel = nullptr);

}  // namespace aod::batch
