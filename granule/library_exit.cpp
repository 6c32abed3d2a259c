/*
 * Opts out of HDF5's exit-time cleanup; the call's status is dropped.
 */
#include "granule/library_exit.h"

#include <hdf5.h>

namespace aod::granule {

void no_hdf5_shutdown_at_exit() { H5dont_atexit(); }

}  // namespace aod::granule
