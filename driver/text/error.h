// The one base of every error the system reports to its user: a data file,
// an input, a granule or an output that cannot be used.  Its message is
// the whole sentence, naming what is wrong; a front end prints it once,
// with its own prefix.
#pragma once

#include <stdexcept>

namespace aod {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace aod
