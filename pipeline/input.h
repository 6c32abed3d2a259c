// The batch program's input: a file or standard input, read as a stream of
// bytes so that memory does not grow with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline/stop.h"

namespace aod::pipeline {

// Where the pass over the rows gets its bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `dst`; 0 at the end of the input.
  virtual std::size_t read(char* dst, std::size_t size) = 0;
  // The input's size in bytes when known in advance (a regular file), else 0.
  virtual std::uint64_t size() const { return 0; }
};

// The bytes of a string.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  std::size_t read(char* dst, std::size_t size) override;
  std::uint64_t size() const override { return text_.size(); }

 private:
  std::string_view text_;
};

// An input file, or standard input for "-".  A wait for a pipe or terminal
// ends when `cancel` is raised (Cancelled is thrown).  Errors are
// text::InputError naming the input.
class InputFile : public ByteSource {
 public:
  InputFile(const std::string& name, CancelFlag* cancel);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // "standard input" or the file name.
  const std::string& shown_name() const { return shown_; }

  // The first line without its line end (and carriage return); false when
  // the input is empty.  The bytes after it are the next ones read().
  bool read_header(std::string& line);

  std::size_t read(char* dst, std::size_t size) override;
  std::uint64_t size() const override { return size_; }

  // The input's first bytes (up to 4 KB) as read_header() found them, to
  // say what the input is when it is not CSV.
  const std::string& head() const { return head_; }

 private:
  std::size_t read_fd(char* dst, std::size_t size);

  std::string shown_;
  int fd_ = -1;
  bool owned_ = false;
  std::uint64_t size_ = 0;
  CancelFlag* cancel_ = nullptr;
  std::string ahead_;  // read past the header line, handed out first
  std::string head_;
  std::size_t ahead_pos_ = 0;
};

}  // namespace aod::pipeline
