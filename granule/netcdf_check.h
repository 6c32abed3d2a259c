// The one way granule code turns a netCDF status into an error.
#pragma once

#include <netcdf.h>

#include <string>

#include "granule/granule_reader.h"

namespace aod::granule {

// Throws GranuleError("<what>: <the library's sentence>") unless `status`
// is NC_NOERR.
inline void nc_check(int status, const std::string& what) {
  if (status != NC_NOERR) throw GranuleError(what + ": " + nc_strerror(status));
}

}  // namespace aod::granule
