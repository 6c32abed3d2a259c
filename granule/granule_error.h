// The error of everything that reads or writes a granule file.
#pragma once

#include "driver/text/error.h"

namespace aod::granule {

// Any problem with a granule file: the message names the file and, where
// there is one, the variable.
class GranuleError : public Error {
 public:
  using Error::Error;
};

}  // namespace aod::granule
