// What of an HDF4 file's layout the HDF4 library trusts when it opens
// the file, checked first: the library reads every attribute of the
// file and of its data sets (each a vdata) as its header declares, and a
// header declaring more values than its record holds makes it write past
// its own buffers before it can fail.  So the data descriptors are walked
// and every vdata header checked against itself and against its data.
#pragma once

#include <cstdint>
#include <string>

namespace aod::sensors {

// What is wrong with the HDF4 file `path` (of `file_bytes` bytes) that
// the library would not survive: a chain of descriptor blocks that leaves
// the file or loops, a vdata header whose fields' orders, sizes and record
// size disagree, or whose records do not fit its data.  Empty when nothing
// is.  Only reads the file.
std::string hdf4_layout_damage(const std::string& path, std::uint64_t file_bytes);

}  // namespace aod::sensors
