// Reading an untrusted granule first where the libraries cannot take the
// run down.
//
// A damaged granule can make the HDF5 library crash or loop forever inside
// nc_open or a read, which no error handling in this process can catch.  So
// a child process opens the granule with GranuleReader and reads every value
// the run will read (each input and coordinate variable, by blocks of rows),
// while this process watches it: a crash, a hang or the reader's own error
// there becomes one GranuleError here, and only a granule the child read to
// its end is opened by the run.  The same library reading the same bytes the
// same way a second time behaves the same.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace aod::granule {

// Without a block read for this long, the child is taken to hang.
inline constexpr std::chrono::milliseconds kNoProgressLimit{60000};

// Rows read per block in the child: about this many pixels.
inline constexpr std::size_t kCheckBlockPixels = 32768;

// Reads `path` whole in a child process.  Returns true when the child read
// it to its end, false when `stop` (asked every 100 ms) asked to stop (the
// child is then killed).  Throws GranuleError naming the file: the reader's
// own message, or that the netCDF library crashed or stopped making
// progress reading it (no block read within `no_progress`).
bool check_granule_in_child(const std::string& path, const std::function<bool()>& stop,
                            std::chrono::milliseconds no_progress = kNoProgressLimit);

}  // namespace aod::granule
