// The HDF5 library's shutdown at exit.
#pragma once

namespace aod::granule {

// Tells the HDF5 library not to shut down at process exit.  After a write
// that failed (a full file system), a file the library could not close
// stays open inside it, and its shutdown would then crash while closing
// that file again; every file the program keeps is closed by then, and the
// system reclaims the rest.  Takes effect only before the library's first
// use (netCDF-4 input or output), so it is called before every open, and
// by the batch program before anything else.
void no_hdf5_shutdown_at_exit();

}  // namespace aod::granule
