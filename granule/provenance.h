// Provenance of a result: the name, size and SHA-256 of each data file a
// retrieval read, so that an output can be traced to its tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aod::granule {

struct FileDigest {
  std::string name;        // as opened
  std::uint64_t size = 0;  // bytes
  std::string sha256;      // 64 lower-case hexadecimal digits
};

// Reads `path` whole.  Throws GranuleError naming the file when it cannot.
FileDigest digest_file(const std::string& path);

std::vector<FileDigest> digest_files(const std::vector<std::string>& paths);

}  // namespace aod::granule
