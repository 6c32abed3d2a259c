// Provenance of a result: the name, size and SHA-256 of each data file a
// retrieval read, so that an output can be traced to its tables.
#pragma once

#include <string>
#include <vector>

#include "schema/global_attributes.h"

namespace aod::granule {

using aod::FileDigest;

// Reads `path` whole.  Throws GranuleError naming the file when it cannot.
FileDigest digest_file(const std::string& path);

std::vector<FileDigest> digest_files(const std::vector<std::string>& paths);
// The same, each file on a thread of its own: as long as the largest
// file's alone.  Throws for the first file that fails, in order.
std::vector<FileDigest> digest_files_side_by_side(const std::vector<std::string>& paths);

// The names and sizes of `paths`, each SHA-256 still to come (a placeholder
// of 64 zeros): for an output that is given its digests once they are
// computed, beside the retrieval (GranuleWriter::put_data_file_digests).
// Throws GranuleError naming a file that cannot be looked at.
std::vector<FileDigest> undigested_files(const std::vector<std::string>& paths);

}  // namespace aod::granule
