// The state of a run that its front end's messages need, whatever front
// end runs it.
#pragma once

#include "pipeline/pipeline.h"
#include "pipeline/stop.h"

namespace aod::runs {

// What a run has done so far: the front end reads it for the message of a
// run that fails.
struct RunProgress {
  RunProgress(pipeline::CancelFlag* c, bool atomic) : cancel(c), output_atomic(atomic) {}

  pipeline::CancelFlag* cancel;
  pipeline::ProgressFn progress;  // the progress bar, when there is one
  // What the run is doing, for a failure of the system (threads, memory)
  // that would otherwise say only what went wrong.
  const char* doing = "reading the input";
  bool output_started = false;
  bool output_atomic;
};

}  // namespace aod::runs
