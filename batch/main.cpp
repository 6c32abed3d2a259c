// Batch retrieval of aerosol optical depth over land: every pixel of a CSV
// file, a granule or a sensor's L1B files, with the tables loaded once,
// each retrieved exactly as the single-pixel program would.  See
// usage_text() and the README.  This is the whole program,
// retrieve_land_aod_batch_netcdf, to which retrieve_land_aod_batch
// (csv_main.cpp) hands the runs that need the netCDF and HDF4 libraries.
#include <cstdlib>

#include "batch/hand_over.h"
#include "batch/program.h"
#include "batch/run.h"
#include "granule/library_exit.h"

int main(int argc, char** argv) {
  // The guard is for the CSV program this one was handed over from only.
  unsetenv(aod::batch::kHandOverGuard);
  // Before any use of the file libraries, whichever opens a file first.
  aod::granule::no_hdf5_shutdown_at_exit();
  return aod::batch::batch_main(argc, argv, {aod::batch::run_batch, nullptr});
}
