// retrieve_land_aod_batch: the batch program as the user runs it.  It
// reads and writes CSV without loading the netCDF and HDF4 libraries, and
// hands every other run over to the whole program (hand_over.h).
#include <optional>

#include "batch/hand_over.h"
#include "batch/program.h"
#include "batch/run.h"

namespace {

std::optional<int> hand_over(const aod::batch::Options& options, char** argv) {
  if (!aod::batch::needs_full_program(options)) return std::nullopt;
  aod::batch::run_full_program(argv);
  return 1;  // it could not be run; the message is said
}

}  // namespace

int main(int argc, char** argv) {
  return aod::batch::batch_main(argc, argv, {aod::batch::run_csv_batch, hand_over});
}
