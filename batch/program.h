// The batch program's main, shared by its two builds: the CSV program
// (csv_main.cpp), which hands the runs that need the file libraries over
// (hand_over.h), and the whole program (main.cpp).
#pragma once

#include <optional>
#include <ostream>

#include "batch/command_line.h"
#include "pipeline/stop.h"

namespace aod::batch {

struct BatchProgram {
  // The run: run_batch or run_csv_batch (run.h).
  int (*run)(const Options& options, std::ostream& err, bool stderr_is_terminal,
             pipeline::CancelFlag* cancel);
  // Called once the command line is parsed (not for --help and --version):
  // runs the command line `argv` elsewhere and returns the exit status when
  // that fails, or returns nothing when the run is this program's.
  std::optional<int> (*hand_over)(const Options& options, char** argv) = nullptr;
};

// Parses the command line, says the usage, help and version texts, takes
// interrupts and runs the program: the exit status.
int batch_main(int argc, char** argv, const BatchProgram& program);

}  // namespace aod::batch
