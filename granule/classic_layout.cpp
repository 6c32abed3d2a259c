/*
 * Works out, from the header alone, where each variable's data ends in a classic netCDF file. The
 * reader loads a growing prefix of the file and hands it to the parser, which walks the header
 * front to back through a bounds-checked cursor: record count, dimensions, global attributes,
 * variables. Sizes and extents are computed only after that walk. Running out of bytes is kept
 * apart from damage: the first makes the reader fetch more, the second ends in a
 * std::runtime_error.
 */
#include "granule/classic_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace aod::granule {

namespace {

// Tags of the header's lists.
constexpr std::uint32_t kDimensionTag = 0x0A;
constexpr std::uint32_t kVariableTag = 0x0B;
constexpr std::uint32_t kAttributeTag = 0x0C;
// numrecs of a file still being written ("streaming"): the library then
// counts the records from the file's size.
constexpr std::uint64_t kStreamingRecords32 = 0xFFFFFFFFu;
constexpr std::uint64_t kStreamingRecords64 = 0xFFFFFFFFFFFFFFFFu;

class NotWhole {};  // the header goes on beyond the bytes at hand

[[noreturn]] void damaged(const std::string& what) {
  throw std::runtime_error("its header is damaged: " + what);
}

// Bytes of one value of a classic external type, 0 for an unknown one.
std::uint64_t external_size(std::uint32_t type) {
  switch (type) {
    case 1:  // byte
    case 2:  // char
    case 7:  // ubyte
      return 1;
    case 3:  // short
    case 8:  // ushort
      return 2;
    case 4:  // int
    case 5:  // float
    case 9:  // uint
      return 4;
    case 6:   // double
    case 10:  // int64
    case 11:  // uint64
      return 8;
    default:
      return 0;
  }
}

// The factors come straight from the file. A wrapped product could give a small end offset that a
// truncated file would appear to reach, so overflow is reported as damage.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) damaged("a variable's size overflows");
  return r;
}
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) damaged("a variable's extent overflows");
  return r;
}
// Rounds up to a multiple of 4, as names and attribute values are padded in the header: 5 gives 8,
// 8 stays 8.
std::uint64_t padded4(std::uint64_t n) { return checked_add(n, 3) & ~std::uint64_t{3}; }

class HeaderCursor {
 public:
  HeaderCursor(std::span<const unsigned char> bytes, int version)
      : bytes_(bytes), version_(version) {}

  std::uint64_t u32() { return big_endian(4); }
  std::uint64_t u64() { return big_endian(8); }
  // NON_NEG: 32 bits, 64 in CDF-5.
  std::uint64_t count() { return version_ == 5 ? u64() : u32(); }
  // OFFSET: 32 bits in CDF-1, 64 after.
  std::uint64_t offset() { return version_ == 1 ? u32() : u64(); }
  std::string name() {
    const std::uint64_t n = count();
    const std::uint64_t room = padded4(n);
    // Checked before the string is built, so a huge length throws NotWhole instead of reading past
    // the buffer. The padding is consumed too but left out of the name.
    need(room);
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += room;
    return s;
  }
  void skip(std::uint64_t n) {
    need(n);
    pos_ += n;
  }
  std::uint64_t position() const { return pos_; }

 private:
  void need(std::uint64_t n) const {
    // Comparing with the bytes left, rather than adding n to pos_, cannot wrap even for an n near
    // 2^64; it relies on pos_ never passing the end.
    if (n > bytes_.size() - pos_) throw NotWhole{};
  }
  std::uint64_t big_endian(std::size_t n) {
    need(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += n;
    return v;
  }
  std::span<const unsigned char> bytes_;
  int version_;
  std::uint64_t pos_ = 0;
};

void skip_attributes(HeaderCursor& c) {
  const std::uint64_t tag = c.u32();
  const std::uint64_t n = c.count();
  // An absent list is a zero tag with a zero count; a zero tag with entries is refused just below.
  if (tag == 0 && n == 0) return;
  if (tag != kAttributeTag) damaged("an attribute list has tag " + std::to_string(tag));
  for (std::uint64_t i = 0; i < n; ++i) {
    c.name();
    const std::uint64_t size = external_size(static_cast<std::uint32_t>(c.u32()));
    if (size == 0) damaged("an attribute has an unknown type");
    c.skip(padded4(checked_mul(c.count(), size)));
  }
}

struct RawVariable {
  std::string name;
  std::vector<std::uint64_t> dimids;
  std::uint64_t value_bytes = 0;
  std::uint64_t begin = 0;
};

ClassicLayout parse(std::span<const unsigned char> head) {
  if (head.size() < 4 || std::memcmp(head.data(), "CDF", 3) != 0) damaged("no classic signature");
  const int version = head[3];
  if (version != 1 && version != 2 && version != 5) damaged("an unknown version");
  HeaderCursor c(head.subspan(4), version);
  const std::uint64_t numrecs = c.count();
  const bool streaming = numrecs == (version == 5 ? kStreamingRecords64 : kStreamingRecords32);

  std::vector<std::uint64_t> dim_lengths;
  {
    const std::uint64_t tag = c.u32();
    const std::uint64_t n = c.count();
    if (!(tag == 0 && n == 0)) {
      if (tag != kDimensionTag) damaged("the dimension list has tag " + std::to_string(tag));
      // The count is not checked beforehand: each turn consumes header bytes, so an absurd one
      // ends in NotWhole once they run out.
      for (std::uint64_t i = 0; i < n; ++i) {
        c.name();
        dim_lengths.push_back(c.count());
      }
    }
  }
  skip_attributes(c);

  std::vector<RawVariable> vars;
  {
    const std::uint64_t tag = c.u32();
    const std::uint64_t n = c.count();
    if (!(tag == 0 && n == 0)) {
      if (tag != kVariableTag) damaged("the variable list has tag " + std::to_string(tag));
      for (std::uint64_t i = 0; i < n; ++i) {
        RawVariable v;
        v.name = c.name();
        const std::uint64_t rank = c.count();
        for (std::uint64_t d = 0; d < rank; ++d) v.dimids.push_back(c.count());
        skip_attributes(c);
        v.value_bytes = external_size(static_cast<std::uint32_t>(c.u32()));
        if (v.value_bytes == 0) damaged("variable '" + v.name + "' has an unknown type");
        c.count();  // vsize: recomputed below, as the library does
        v.begin = c.offset();
        vars.push_back(std::move(v));
      }
    }
  }

  // A record variable's first dimension is the one of length 0.  Its
  // records are interleaved with the other record variables': one record
  // of all of them is `record_bytes` long (each padded to 4 bytes, unless
  // there is only one record variable).
  const auto is_record = [&](const RawVariable& v) {
    // An id out of range answers false here, so the size loop below starts at dimension 0 and
    // reports it.
    return !v.dimids.empty() && v.dimids[0] < dim_lengths.size() && dim_lengths[v.dimids[0]] == 0;
  };
  std::vector<std::uint64_t> bytes_per_record(vars.size());
  std::uint64_t record_bytes = 0;
  std::size_t record_vars = 0;
  for (std::size_t k = 0; k < vars.size(); ++k) {
    RawVariable& v = vars[k];
    std::uint64_t size = v.value_bytes;
    // The record dimension is left out, as its length of 0 would make the product 0. A scalar has
    // no dimensions and keeps the size of one value.
    for (std::size_t d = is_record(v) ? 1 : 0; d < v.dimids.size(); ++d) {
      if (v.dimids[d] >= dim_lengths.size()) damaged("variable '" + v.name + "' has no dimension");
      size = checked_mul(size, dim_lengths[v.dimids[d]]);
    }
    bytes_per_record[k] = size;
    if (is_record(v)) {
      ++record_vars;
      record_bytes = checked_add(record_bytes, padded4(size));
    }
  }
  // With a single record variable the padding goes: three shorts per record advance by 6 bytes,
  // not 8.
  if (record_vars == 1) {
    for (std::size_t k = 0; k < vars.size(); ++k) {
      if (is_record(vars[k])) record_bytes = bytes_per_record[k];
    }
  }

  ClassicLayout layout;
  layout.header_bytes = 4 + c.position();
  for (std::size_t k = 0; k < vars.size(); ++k) {
    const RawVariable& v = vars[k];
    std::uint64_t end = checked_add(v.begin, bytes_per_record[k]);
    if (is_record(v)) {
      // Without a usable record count, or without values, the end falls back to begin and the
      // variable claims no bytes.
      if (streaming || numrecs == 0 || bytes_per_record[k] == 0) {
        end = v.begin;
      } else {
        // The last record starts numrecs - 1 whole records after the first. With 10 records of
        // three shorts (6 bytes, padded to 8) beside one float (4), record_bytes is 12 and the
        // shorts end at begin + 6 + 9 x 12 = begin + 114.
        end = checked_add(end, checked_mul(numrecs - 1, record_bytes));
      }
    } else if (bytes_per_record[k] == 0) {
      end = v.begin;
    }
    layout.variables.push_back({v.name, end});
  }
  return layout;
}

}  // namespace

std::optional<ClassicLayout> parse_classic_layout(std::span<const unsigned char> head) {
  try {
    return parse(head);
  } catch (const NotWhole&) {
    return std::nullopt;
  }
}

ClassicLayout read_classic_layout(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error(std::string("cannot open: ") + std::strerror(errno));
  std::vector<unsigned char> head;
  std::size_t want = 1 << 16;
  bool at_end = false;
  for (;;) {
    // A read may return fewer bytes than asked, so it repeats until the buffer is full; only a
    // return of 0 marks the end of the file.
    while (head.size() < want && !at_end) {
      const std::size_t old = head.size();
      head.resize(want);
      const ssize_t n = ::read(fd, head.data() + old, want - old);
      if (n < 0 && errno == EINTR) {
        head.resize(old);
        continue;
      }
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("cannot read: ") + std::strerror(e));
      }
      head.resize(old + static_cast<std::size_t>(n));
      at_end = n == 0;
    }
    std::optional<ClassicLayout> layout;
    try {
      layout = parse_classic_layout(head);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (layout) {
      ::close(fd);
      return *layout;
    }
    if (at_end) {
      ::close(fd);
      throw std::runtime_error("its header is cut short: the file is truncated");
    }
    // Parsing restarts from the first byte with twice the data: 64 KiB, then 128 KiB, and so on.
    want *= 2;
  }
}

}  // namespace aod::granule
