// The batch program's output: standard output, or a file that appears
// under its name only once it is complete.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "batch/stop.h"

namespace aod::batch {

// The output could not be created, written or put in place.  The message
// names the output.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "-" is standard output, written as it comes.  Any other target is written
// to a temporary file beside it that commit() puts in place (keeping the
// permissions of a file it replaces); a run that ends without commit()
// leaves no file and an older target as it was.
class OutputFile {
 public:
  explicit OutputFile(const std::string& target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `s`.  A write blocked by a reader that has stopped ends
  // when `cancel` is raised (Cancelled is thrown).
  void write(std::string_view s, CancelFlag* cancel = nullptr);
  // Puts the file in place.
  void commit();

  // The temporary file that commit() puts in place (empty for standard
  // output), for a writer that opens the file by name (the NetCDF output).
  const std::string& temp_path() const { return temp_; }

  // "standard output" or the target's name.
  std::string shown_name() const;
  bool is_stdout() const { return target_ == "-"; }

 private:
  [[noreturn]] void fail(const char* what) const;

  // Bytes written between two starts of write-back.
  static constexpr std::uint64_t kWriteBackBytes = 8u << 20;

  std::string target_;
  std::string temp_;  // the temporary file beside the target, until commit()
  int fd_ = -1;
  unsigned mode_ = 0644;
  std::uint64_t written_ = 0;  // bytes written
  std::uint64_t flushed_ = 0;  // bytes whose write-back was started
};

}  // namespace aod::batch
