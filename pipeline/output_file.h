// The batch program's output: standard output, a device, FIFO or socket
// written as the rows come, or a file that appears under its name only
// once it is complete.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "driver/text/error.h"
#include "pipeline/stop.h"

namespace aod::pipeline {

// The output could not be created, written or put in place.  The message
// names the output.
class OutputError : public Error {
 public:
  using Error::Error;
};

// What is written where:
//   - "-" is standard output, written as it comes;
//   - a character device, FIFO or socket (after following symbolic links)
//     is written as it comes and never replaced;
//   - a regular file, or a name that does not exist yet, is written to an
//     unnamed temporary file in its directory (O_TMPFILE; where the file
//     system has none, a named one beside it) that commit() puts in place
//     atomically, keeping the permissions of a file it replaces.  A
//     symbolic link is followed: the file it points to is replaced, and
//     the link stays a link.  A run that ends without commit() leaves no
//     file, even when killed, and an older file as it was.
// A directory or a block device is refused.
class OutputFile {
 public:
  // Opening a FIFO waits for its reader; the wait ends when `cancel` is
  // raised (Cancelled is thrown).
  // `named_temporary`: the temporary file has a name beside the target
  // (for a writer that opens files by name, see temp_path()); a killed run
  // may then leave it behind.
  explicit OutputFile(const std::string& target, CancelFlag* cancel = nullptr,
                      bool named_temporary = false);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `s`.  A write blocked by a reader that has stopped ends
  // when `cancel` is raised (Cancelled is thrown).
  void write(std::string_view s, CancelFlag* cancel = nullptr);
  // Puts a file in place; nothing to do for a stream.
  void commit();

  // The name of the named temporary file that commit() puts in place, for
  // a library that opens files by name (the NetCDF output).  Throws
  // OutputError for a stream, which such a writer cannot write.
  std::string temp_path() const;

  // "standard output" or the target's name.
  std::string shown_name() const;
  // True when the output appears only on commit().
  bool atomic() const { return atomic_; }

 private:
  [[noreturn]] void fail(const char* what) const;
  void open_direct(const std::string& path, const struct stat& st, CancelFlag* cancel);
  void open_temporary(bool named);

  // Bytes written between two starts of write-back.
  static constexpr std::uint64_t kWriteBackBytes = 8u << 20;

  std::string target_;     // as given
  std::string dir_;        // the directory of the file put in place
  std::string name_;       // its name in that directory
  std::string temp_name_;  // a named temporary file in dir_, or empty
  int fd_ = -1;
  int dir_fd_ = -1;
  bool owned_ = false;   // fd_ is ours to close
  bool atomic_ = false;  // written to a temporary file, until commit()
  unsigned mode_ = 0644;
  std::uint64_t written_ = 0;  // bytes written
  std::uint64_t flushed_ = 0;  // bytes whose write-back was started
};

}  // namespace aod::pipeline
