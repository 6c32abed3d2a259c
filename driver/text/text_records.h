// Text record rules shared by every reader and writer of the system.
//
// A record is one line.  Four rule sets apply:
//   - free-format input   (the pixel input file): values separated by blanks
//     or a comma, continuing on the next lines when a line runs short;
//   - fixed-column input  (lookup tables, aerosol-type map): each value in a
//     fixed run of columns, blanks ignored, a blank field reads as 0, short
//     lines padded with blanks, implied decimals when no point is written;
//   - free-format output  (console lines, CSV header): a leading blank,
//     integers in 11 characters, reals with 9 significant digits in 16;
//   - fixed-width output  (the CSV row): Iw and Fw.d fields, asterisks when
//     a value does not fit.
// All decimal conversions are correctly rounded and independent of the
// locale.
#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "driver/text/error.h"

namespace aod::text {

// Data that cannot be read as required: a file, or one line of it.  The
// error carries the file and the line (0 when it concerns the file as a
// whole); its message is "FILE: what", or "FILE, line N: what" for a line.
class InputError : public Error {
 public:
  InputError(std::string file, int line, std::string_view what);
  const std::string& file() const noexcept { return file_; }
  int line() const noexcept { return line_; }

 private:
  std::string file_;
  int line_ = 0;
};

// ---------------------------------------------------------------- files
//
// The one way the data readers open, read and map files.

// An open file descriptor, closed when the object goes.  Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up the descriptor, which the caller then closes.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `path` read-only.  Throws InputError ("PATH: cannot open: why", or
// "PATH: is a directory, not a file"); with `missing_ok`, a file that does
// not exist gives an empty descriptor instead.
FileDescriptor open_for_reading(const std::string& path, bool missing_ok = false);

// Reads from `fd` until `size` bytes or the end of the file; returns how
// many bytes were read.  Throws InputError naming `path` on a read error.
std::size_t read_up_to(const FileDescriptor& fd, const std::string& path, char* dst,
                       std::size_t size);
// The same from byte `offset` of the file on, without moving its position,
// so that several threads may read the same descriptor at once.
std::size_t read_up_to_at(const FileDescriptor& fd, const std::string& path, char* dst,
                          std::size_t size, std::size_t offset);

// The bytes of a whole file, in a buffer that is not zero-filled before it
// is read into.
class FileBytes {
 public:
  FileBytes() = default;
  // A copy of `text`.
  explicit FileBytes(std::string_view text);

  std::string_view view() const { return {data_.get(), size_}; }

 private:
  friend FileBytes read_whole_file(const std::string& path);
  friend class LineReader;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Reads the whole of `path` (a regular file, or a pipe or device read to
// its end); throws InputError naming it if it cannot be opened or read.
FileBytes read_whole_file(const std::string& path);

// Zero-filled anonymous memory whose pages cost nothing until touched.
// Unmapped when the object goes.  Move-only.  Files are read, never
// mapped: a mapped file that another process truncates faults when read.
class MemoryMap {
 public:
  MemoryMap() = default;
  MemoryMap(MemoryMap&& o) noexcept : base_(o.base_), length_(o.length_) { o.base_ = nullptr; }
  MemoryMap& operator=(MemoryMap&& o) noexcept;
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap();

  // `length` bytes of zero-filled memory; throws std::bad_alloc.
  static MemoryMap anonymous(std::size_t length);

  char* data() const { return static_cast<char*>(base_); }
  explicit operator bool() const { return base_ != nullptr; }

 private:
  MemoryMap(void* base, std::size_t length) : base_(base), length_(length) {}
  void* base_ = nullptr;
  std::size_t length_ = 0;
};

// ---------------------------------------------------------------- lines

// Hands out the lines of a text file, strictly forward.  A trailing
// carriage return is not part of a line.
//
// A reader made by open() or from bytes in memory holds the whole file, and
// the lines it returns stay valid as long as the reader.  One made by
// stream() reads the file a window of kStreamWindow bytes at a time as its
// lines are asked for (a longer line widens it), and a line it returns
// stays valid only until the next call: the large tables are parsed
// without their bytes ever being in memory at once, so that a run pays for
// copying them, not for the fresh pages that would hold them.  Either way
// the file is read to its end (see read_to_end), and a file of more than
// kWholeRoomAbove bytes, far larger than any layout, is given room for the
// whole of it, so that one too large for memory fails as a whole read
// does.
class LineReader {
 public:
  static constexpr std::size_t kStreamWindow = std::size_t{64} << 10;
  static constexpr std::size_t kWholeRoomAbove = std::size_t{64} << 20;

  // Opens `path` and reads it whole; throws InputError if it is missing, is
  // not a regular file or cannot be read.
  static LineReader open(const std::string& path);
  // Opens `path` as open() does and reads it as its lines are asked for.
  // A read that fails later throws from next() and read_to_end().
  static LineReader stream(const std::string& path);

  LineReader(std::string name, std::string_view contents);
  LineReader(std::string name, FileBytes contents);

  // The next line, or false at the end of the file.
  bool next(std::string_view& line);
  // The next line; throws InputError ("ends early") at the end of the file.
  std::string_view read_line();
  // Consumes one line whatever it holds; throws at the end of the file.
  void skip() { (void)read_line(); }

  // Reads what is left of the file, its lines unread: a reader made by
  // stream() has then read the file whole, as open() does, and throws any
  // error a read of the file met (whether next() threw it or not).  Lines
  // cannot be read after it.  Nothing to do for the other readers.
  void read_to_end();

  const std::string& name() const { return name_; }
  // 1-based number of the line last returned (0 before the first).
  int line_number() const { return line_number_; }
  // Whether the line last returned is the file's last and has no line end.
  bool at_unterminated_end() const { return unterminated_; }

  // "NAME, line N: what" as the message of an InputError.
  [[noreturn]] void fail(std::string_view what) const;

 private:
  // Reads the next part of a streamed file after the bytes not yet handed
  // out, which move to the front of the window first.
  void refill();

  std::string name_;
  std::unique_ptr<char[]> bytes_;
  std::size_t room_ = 0;    // bytes_ holds room_ bytes
  std::size_t window_ = 0;  // of which the first window_ are filled from the file
  std::size_t pos_ = 0;     // the next line starts at bytes_[pos_]
  std::size_t end_ = 0;     // bytes_[pos_ .. end_) are read and not yet handed out
  bool at_end_ = true;      // the file has no more bytes than those read
  FileDescriptor fd_;       // of a streamed file until its end is read
  std::exception_ptr read_error_;
  int line_number_ = 0;
  bool unterminated_ = false;
};

// When `line`, just read from `in`, is the file's last line, has no line
// end and is shorter than the `layout` characters of its record, adds to
// `warnings` (if given) that the file looks truncated, naming the file and
// line.  The line is still read as the rules say, its missing columns as
// blanks; only the reader's caller decides whether to show the warning.
void note_if_truncated(const LineReader& in, std::string_view line, std::size_t layout,
                       std::vector<std::string>* warnings);

// ---------------------------------------------------------------- input

// Parses one real value whose blanks have already been removed, under the
// fixed-column rules: optional sign, digits with or without a point, an
// optional exponent (E or D with an optionally signed integer, or a signed
// integer directly after the digits), or NaN / Inf / Infinity.  Without a
// point the last `decimals` digits of the mantissa are decimals.  Returns
// false if the text is not such a number.
bool parse_real(std::string_view compact, int decimals, float& out);
// Parses an optionally signed integer; false if it is not one or overflows.
bool parse_int(std::string_view compact, int& out);

// Fixed-column fields.  `col` is the 1-based first column and `width` the
// field width; columns beyond the end of the line read as blanks.  Blanks
// inside the field are ignored and an all-blank field reads as 0.  A field
// that cannot be read makes `in` fail, naming the file, line and columns.
float read_fixed_real(const LineReader& in, std::string_view line, int col, int width,
                      int decimals);
int read_fixed_int(const LineReader& in, std::string_view line, int col, int width);
// `count` adjacent fields of `width` columns from column `col`, as
// read_fixed_real reads each, into out[0 .. count - 1]: the layout of the
// tables' long rows, read in one call.
void read_fixed_reals(const LineReader& in, std::string_view line, int col, int width, int decimals,
                      int count, float* out);

// One target of a free-format read.
class FreeTarget {
 public:
  FreeTarget(float& v) : kind_(Kind::real), real_(&v) {}  // NOLINT
  FreeTarget(int& v) : kind_(Kind::integer), int_(&v) {}  // NOLINT
  // A text target of fixed length: the word is padded with blanks or cut.
  FreeTarget(std::string& v, std::size_t length) : kind_(Kind::text), text_(&v), length_(length) {}

 private:
  friend void read_free(LineReader&, std::initializer_list<FreeTarget>,
                        std::initializer_list<std::string_view>);
  enum class Kind { real, integer, text };
  Kind kind_;
  float* real_ = nullptr;
  int* int_ = nullptr;
  std::string* text_ = nullptr;
  std::size_t length_ = 0;
};

// One free-format read: fills the targets in order from the next line,
// continuing on following lines when it runs short; values after the last
// one needed are ignored, and the next read starts on the next line.
// `names` names the targets for messages: when the record has run short
// and a value on a later line cannot be read, or the file ends, the message
// names the record and the line where it began.
void read_free(LineReader& in, std::initializer_list<FreeTarget> targets,
               std::initializer_list<std::string_view> names = {});

// --------------------------------------------------------------- output

// A real in free format: 16 characters.  Fixed notation right-aligned in
// the first 12 (then 4 blanks) for zero and for magnitudes that round to
// 9 digits in [0.1, 1e9); otherwise d.ddddddddE+xx right-aligned in 16.
std::string free_real(float v);
// An integer in free format: right-aligned in 11 characters.
std::string free_int(int v);

// Builds one free-format output line: a leading blank, text items joined
// directly to a preceding text item, every other item after one blank.
class FreeLine {
 public:
  FreeLine& text(std::string_view s);
  FreeLine& integer(int v);
  FreeLine& real(float v);
  const std::string& str() const { return line_; }

 private:
  void separate(bool is_text);
  std::string line_ = " ";
  bool empty_ = true;
  bool last_text_ = false;
};

// Iw: right-aligned in `width`, or `width` asterisks if it does not fit.
std::string fixed_int(int v, int width);
// Fw.d: rounded to `decimals` places, right-aligned in `width`, keeping the
// 0 before the point when there is room and the minus sign of a negative
// value that rounds to zero; `width` asterisks if it does not fit.  A value
// that is not finite is written as NaN, Inf or -Inf, right-aligned.
std::string fixed_real(float v, int width, int decimals);
// The same field without the blanks that right-align it, appended to `out`.
void append_fixed_real(std::string& out, float v, int width, int decimals);
// The same written from `first`, which has room for the larger of `width`
// and kFloatFormatRoom characters (driver/text/float_format.h); returns
// the end.
char* put_fixed_real(char* first, float v, int width, int decimals);

}  // namespace aod::text
