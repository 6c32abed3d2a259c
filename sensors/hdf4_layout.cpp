#include "sensors/hdf4_layout.h"

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace aod::sensors {

namespace {

// The HDF4 tags of a vdata's header and of its data, and of an unused
// descriptor; a tag with this bit set is an element stored another way
// (compressed, linked blocks) whose data lies elsewhere.
constexpr std::uint16_t kTagNull = 1;
constexpr std::uint16_t kTagVdataHeader = 1962;
constexpr std::uint16_t kTagVdata = 1963;
constexpr std::uint16_t kStoredElsewhereBit = 0x4000;
// The file's 4-byte signature, then the first descriptor block: a 2-byte
// count of descriptors, the 4-byte offset of the next block, and 12 bytes
// per descriptor (tag, ref, offset, length), all big-endian.
constexpr std::uint64_t kFirstBlock = 4;
constexpr std::uint64_t kBlockHead = 6;
constexpr std::uint64_t kDescriptor = 12;
// A vdata header larger than this is no header.
constexpr std::uint64_t kMaxHeaderBytes = 1 << 20;

std::uint32_t big_endian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The bytes of a value of an HDF4 number type (as a vdata header stores
// it, with or without its byte-order bits); 0 for a type not known here.
std::uint32_t number_type_bytes(std::uint32_t type) {
  switch (type & 0xFFFu) {
    case 3:
    case 4:
    case 20:
    case 21:
      return 1;  // uchar8, char8, int8, uint8
    case 22:
    case 23:
      return 2;  // int16, uint16
    case 5:
    case 24:
    case 25:
      return 4;  // float32, int32, uint32
    case 6:
    case 26:
    case 27:
      return 8;  // float64, int64, uint64
    default:
      return 0;
  }
}

struct Element {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

}  // namespace

std::string hdf4_layout_damage(const std::string& path, std::uint64_t file_bytes) {
  std::ifstream in(path, std::ios::binary);
  const auto read = [&](std::uint64_t at, std::uint64_t n, std::vector<unsigned char>& out) {
    out.resize(n);
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return static_cast<std::uint64_t>(in.gcount()) == n;
  };
  std::map<std::uint16_t, Element> headers;  // by ref
  std::map<std::uint16_t, Element> data;     // plain vdata records, by ref
  std::set<std::uint64_t> seen;
  std::vector<unsigned char> buf;
  for (std::uint64_t block = kFirstBlock; block != 0;) {
    if (!seen.insert(block).second) return "its descriptor blocks form a loop";
    if (block + kBlockHead > file_bytes || !read(block, kBlockHead, buf)) {
      return "a descriptor block at byte " + std::to_string(block) + " lies beyond its end";
    }
    const std::uint64_t count = big_endian(buf.data(), 2);
    const std::uint64_t next = big_endian(buf.data() + 2, 4);
    if (block + kBlockHead + count * kDescriptor > file_bytes ||
        !read(block + kBlockHead, count * kDescriptor, buf)) {
      return "the descriptor block at byte " + std::to_string(block) + " runs past its end";
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      const unsigned char* d = buf.data() + k * kDescriptor;
      const auto tag = static_cast<std::uint16_t>(big_endian(d, 2));
      const auto ref = static_cast<std::uint16_t>(big_endian(d + 2, 2));
      const Element e{big_endian(d + 4, 4), big_endian(d + 8, 4)};
      if (tag == kTagNull) continue;
      if (tag == kTagVdataHeader) headers[ref] = e;
      if (tag == kTagVdata) data[ref] = e;
      if (tag == (kTagVdata | kStoredElsewhereBit)) data.erase(ref);
    }
    block = next;
  }
  for (const auto& [ref, h] : headers) {
    std::string which = "its vdata header " + std::to_string(ref);
    if (h.length > kMaxHeaderBytes || h.offset + h.length > file_bytes ||
        !read(h.offset, h.length, buf)) {
      return which + " lies beyond its end";
    }
    // interlace (2), records (4), record size (2), fields (2), then per
    // field its type, size, offset and order (2 each).
    if (buf.size() < 10) return which + " is cut short";
    const std::uint64_t records = big_endian(buf.data() + 2, 4);
    const std::uint64_t record_bytes = big_endian(buf.data() + 6, 2);
    const std::uint64_t fields = big_endian(buf.data() + 8, 2);
    if (10 + 8 * fields > buf.size()) return which + " is cut short";
    // The vdata's name (for an attribute, the attribute's) follows the
    // fields' names, each a 2-byte length and its bytes.
    std::uint64_t at = 10 + 8 * fields;
    for (std::uint64_t f = 0; f <= fields && at + 2 <= buf.size(); ++f) {
      const std::uint64_t n = big_endian(buf.data() + at, 2);
      if (f == fields && at + 2 + n <= buf.size()) {
        which += " (" + std::string(reinterpret_cast<const char*>(buf.data() + at + 2), n) + ")";
      }
      at += 2 + n;
    }
    std::uint64_t sum = 0;
    for (std::uint64_t f = 0; f < fields; ++f) {
      const unsigned char* p = buf.data() + 10;
      const std::uint32_t type = big_endian(p + 2 * f, 2);
      const std::uint64_t size = big_endian(p + 2 * (fields + f), 2);
      const std::uint64_t order = big_endian(p + 2 * (3 * fields + f), 2);
      const std::uint32_t value_bytes = number_type_bytes(type);
      if (value_bytes != 0 && order * value_bytes != size) {
        return which + " declares a field of " + std::to_string(order) + " values of " +
               std::to_string(value_bytes) + " bytes in " + std::to_string(size) + " bytes";
      }
      sum += size;
    }
    if (fields > 0 && sum != record_bytes) {
      return which + " declares records of " + std::to_string(record_bytes) +
             " bytes whose fields take " + std::to_string(sum);
    }
    const auto it = data.find(ref);
    if (it != data.end() && records * record_bytes > it->second.length) {
      return which + " declares " + std::to_string(records) + " records of " +
             std::to_string(record_bytes) + " bytes in " + std::to_string(it->second.length);
    }
  }
  return {};
}

}  // namespace aod::sensors
