// What a file is, from its first bytes: a netCDF or HDF5 file (a granule,
// or a VIIRS L1B file), or an HDF4 file (a MODIS L1B file).  Apart from
// the readers, with no file library behind it, so that the batch program
// can tell a CSV run from one that needs the netCDF and HDF4 libraries
// before it loads them (batch/hand_over.h).
#pragma once

#include <span>
#include <string>

namespace aod::pipeline {

// The netCDF classic or HDF5 signature at the start of `head` (the first
// bytes of a file): whether the file is to be read as a granule.
bool has_netcdf_signature(std::span<const char> head);
// The same for a file by name; false when it cannot be read.
bool is_netcdf_file(const std::string& path);

// The HDF4 signature (0x0e031301) at the start of the file `path`; false
// when it cannot be read.
bool is_hdf4_file(const std::string& path);

}  // namespace aod::pipeline
