// The single-pixel program's result file, land_retrieval.csv.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "driver/text/text_records.h"

namespace aod {

// A file written from its start that, after every write, holds exactly
// the bytes written to it since it was opened, whatever it held before.
//
// A regular file is opened without truncation and cut to the bytes written
// after each write.  Truncating a file to zero length makes the file
// system free its blocks and, when it is closed, write it out at once
// (ext4 does so for a file emptied and rewritten in place); that took
// longer than the whole retrieval.  The file holds the same bytes at every
// step as one opened with truncation: a run that stops after the header
// leaves the header alone, and a write that fails part way leaves what was
// written.  Any other file (a device, a FIFO) is only written to.  Errors
// are text::InputError naming the file.
class ResultFile {
 public:
  // Opens `path` for writing, creating it (mode 0666 less the umask) when
  // it is missing; throws "PATH: cannot create: why".
  explicit ResultFile(std::string path);

  // Writes `bytes` after those already written; throws "PATH: cannot
  // write: why".
  void write(std::string_view bytes);
  // Closes the file; throws "PATH: cannot write: why" if that fails.  A
  // file not closed so is closed when the object goes, errors unreported.
  void close();

 private:
  [[noreturn]] void fail_write() const;

  std::string path_;
  text::FileDescriptor fd_;
  bool regular_ = false;
  std::size_t written_ = 0;
};

}  // namespace aod
