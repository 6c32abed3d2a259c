/*
 * Matches inputs and outputs against the rows of the signature tables. An input's first bytes are
 * read once into a FileHead, which each reader's row is then asked about in turn, so the order of
 * the rows decides. Outputs are matched by the format asked for or by the ending of the name.
 * needs_file_libraries() joins the two into one answer without opening anything through those
 * libraries.
 */
#include "pipeline/formats.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <fstream>
#include <span>

#include "pipeline/file_signature.h"

namespace aod::pipeline {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool ends_with_any_case(std::string_view name, std::string_view ending) {
  // An empty ending would match every name, and a name that is nothing but the ending (".csv") has
  // no stem, so neither counts.
  if (ending.empty() || name.size() <= ending.size()) return false;
  const std::string_view tail = name.substr(name.size() - ending.size());
  for (std::size_t i = 0; i < ending.size(); ++i) {
    if (lower(tail[i]) != lower(ending[i])) return false;
  }
  return true;
}

}  // namespace

FileHead read_head(const std::string& path) {
  FileHead head;
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is probed too.
  if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return head;
  head.probed = true;
  std::ifstream in(path, std::ios::binary);
  head.bytes.resize(kHeadBytes);
  in.read(head.bytes.data(), static_cast<std::streamsize>(head.bytes.size()));
  // Cut to what was read, so that the matchers never see padding: a 3-byte file leaves 3 bytes, a
  // failed open none, with `probed` still true.
  head.bytes.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

bool netcdf_head(const std::string&, const FileHead& head) {
  return head.probed &&
         has_netcdf_signature(std::span<const char>(head.bytes.data(), head.bytes.size()));
}

bool hdf4_head(const std::string&, const FileHead& head) {
  return head.probed && head.bytes.size() >= 4 &&
         std::memcmp(head.bytes.data(), "\x0e\x03\x13\x01", 4) == 0;
}

bool any_file(const std::string&, const FileHead&) { return true; }

const ReaderSignature& reader_signature(std::string_view name) {
  return *std::find_if(std::begin(kReaderSignatures), std::end(kReaderSignatures),
                       [name](const ReaderSignature& r) { return r.name == name; });
}

const WriterSignature& writer_signature(std::string_view name) {
  return *std::find_if(std::begin(kWriterSignatures), std::end(kWriterSignatures),
                       [name](const WriterSignature& r) { return r.name == name; });
}

std::optional<std::size_t> writer_for(std::span<const WriterSignature> rows,
                                      std::string_view asked, std::string_view output) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // With kWriterSignatures, "out.NC" and no format gives 1; asking for "explain" gives 2
    // whatever the output's name.
    if (asked.empty() ? ends_with_any_case(output, rows[k].extension) : rows[k].name == asked) {
      return k;
    }
  }
  if (!asked.empty()) return std::nullopt;
  // Reached for a name such as "out.txt"; `rows` must not be empty, as index 0 is returned
  // unchecked.
  return std::size_t{0};
}

std::string foreign_extension(std::string_view output) {
  const std::size_t slash = output.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? output : output.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A hidden file's leading dot starts no extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ending(name.substr(dot));
  for (char& c : ending) c = lower(c);
  for (const std::string_view foreign : kForeignExtensions) {
    if (foreign == ending) return ending;
  }
  return {};
}

std::string writer_extensions(std::span<const WriterSignature> rows) {
  std::string text;
  for (const WriterSignature& w : rows) {
    if (w.extension.empty()) continue;
    text += (text.empty() ? "" : ", ") + std::string(w.extension) + " (" + std::string(w.name) + ")";
  }
  return text;
}

bool needs_file_libraries(std::span<const ReaderSignature> readers,
                          std::span<const std::string> inputs, bool cloud_mask,
                          const WriterSignature& writer) {
  if (writer.file_libraries || cloud_mask) return true;
  for (const std::string& in : inputs) {
    const FileHead head = read_head(in);
    for (const ReaderSignature& r : readers) {
      if (r.recognises(in, head)) {
        if (r.file_libraries) return true;
        // The first row to recognise the input settles it; later rows must not be asked, and the
        // next input follows.
        break;
      }
    }
  }
  return false;
}

}  // namespace aod::pipeline
