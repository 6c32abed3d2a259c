// The whole batch run: input, header, data set, the pass over the rows,
// output, messages and exit status.
#pragma once

#include <ostream>

#include "batch/command_line.h"
#include "batch/stop.h"

namespace aod::batch {

// Reads the input's header, loads the data set, retrieves the rows and
// writes the output; messages, the progress bar (only when
// `stderr_is_terminal`) and the summary go to `err`.  Returns the exit
// status: 0 when the output was written (whatever the rows held), 1 when
// the run failed, 128 + signal when cancelled.
int run_batch(const Options& options, std::ostream& err, bool stderr_is_terminal,
              CancelFlag* cancel = nullptr);

}  // namespace aod::batch
