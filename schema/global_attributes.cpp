/*
 * Builds the names of a files row's numbered and count attributes, and finds that row by its
 * OutputMetadata member.
 */
#include "schema/global_attributes.h"

#include <stdexcept>

namespace aod {

std::string file_attribute(const GlobalAttribute& row, std::size_t i, std::string_view suffix) {
  std::string s(row.name);
  s += '_';
  s += std::to_string(i);
  if (!suffix.empty()) {
    s += '_';
    s += suffix;
  }
  return s;
}

std::string file_count_attribute(const GlobalAttribute& row) {
  std::string s(row.name);
  s += "_count";
  return s;
}

const GlobalAttribute& files_row(std::vector<FileDigest> OutputMetadata::*member) {
  for (const GlobalAttribute& a : kGlobalAttributes) {
    // Matched by member, since the name "input_file" belongs to both a text row and a files row.
    if (a.source == AttributeSource::files && a.files == member) return a;
  }
  throw std::logic_error("no global attribute holds these files");
}

}  // namespace aod
