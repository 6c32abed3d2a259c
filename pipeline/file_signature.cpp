/*
 * Compares the first bytes of a file with fixed signatures; a file that cannot be opened gives a
 * read count of zero and so matches none.
 */
#include "pipeline/file_signature.h"

#include <array>
#include <cstring>
#include <fstream>

namespace aod::pipeline {

bool has_netcdf_signature(std::span<const char> head) {
  static constexpr char kHdf5[] = "\x89HDF\r\n\x1a\n";
  // The fourth byte is the classic format's version, 1, 2 or 5; "CDF," at the start of a text
  // header does not match.
  if (head.size() >= 4 && head[0] == 'C' && head[1] == 'D' && head[2] == 'F' &&
      (head[3] == '\x01' || head[3] == '\x02' || head[3] == '\x05')) {
    return true;
  }
  return head.size() >= 8 && std::memcmp(head.data(), kHdf5, 8) == 0;
}

bool is_netcdf_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 8> head{};
  in.read(head.data(), head.size());
  return has_netcdf_signature(
      std::span<const char>(head.data(), static_cast<std::size_t>(in.gcount())));
}

bool is_hdf4_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 4> head{};
  in.read(head.data(), head.size());
  return in.gcount() == 4 && std::memcmp(head.data(), "\x0e\x03\x13\x01", 4) == 0;
}

}  // namespace aod::pipeline
