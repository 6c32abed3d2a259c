// Where the values of each variable of a netCDF classic file (CDF-1, 64-bit
// offset CDF-2, or CDF-5) lie, read from the file's own header.
//
// The netCDF library reads the bytes beyond the end of a classic file as
// zeros, so a file cut short would give zeros for its last values without
// an error.  Knowing where each variable's data begins and ends lets the
// granule reader refuse such a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace aod::granule {

struct ClassicVariable {
  std::string name;
  // One past the last byte of the variable's values in the file (for a
  // record variable: in its last record).
  std::uint64_t data_end = 0;
};

struct ClassicLayout {
  std::vector<ClassicVariable> variables;
  // The header's own length: where the first variable may begin.
  std::uint64_t header_bytes = 0;
};

// Parses the header at the start of `head`, a classic file's first bytes
// (the whole header must be there).  Returns nothing when `head` does not
// hold a whole header; throws std::runtime_error with a reason when the
// header is inconsistent (a length or an offset that overflows).
std::optional<ClassicLayout> parse_classic_layout(std::span<const unsigned char> head);

// The layout of the classic file `path`, reading as much of its start as the
// header needs.  Throws std::runtime_error with a reason when the file cannot
// be read or its header is damaged.
ClassicLayout read_classic_layout(const std::string& path);

}  // namespace aod::granule
