#include "granule/stored_chunks.h"

#include <hdf5.h>
#include <libdeflate.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "driver/text/shown_text.h"
#include "granule/granule_error.h"
#include "granule/library_exit.h"

namespace aod::granule {

namespace {

// The name netCDF-4 gives the HDF5 dataset of a variable named like a
// dimension that it is not the coordinate of.
constexpr std::string_view kNonCoordPrefix = "_nc4_non_coord_";
// A chunk of more values than this, or of fewer, is left to the library:
// the first would be decoded whole for a few rows, the second costs a
// look-up in the chunk index for every few values.
constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{1} << 28;
constexpr std::uint64_t kMinChunkValues = 256;

// Whether HDF5 datatype `t` is one whose bytes this reader decodes: an IEEE
// real or an integer that uses all its bits, of `size` bytes, either byte
// order.  Sets `big_endian`.
bool plain_number_type(hid_t t, std::size_t size, bool& big_endian) {
  if (H5Tget_size(t) != size) return false;
  const H5T_order_t order = H5Tget_order(t);
  if (order != H5T_ORDER_LE && order != H5T_ORDER_BE) return false;
  big_endian = order == H5T_ORDER_BE;
  switch (H5Tget_class(t)) {
    case H5T_FLOAT: {
      const std::array<hid_t, 4> ieee{H5T_IEEE_F32LE, H5T_IEEE_F32BE, H5T_IEEE_F64LE,
                                      H5T_IEEE_F64BE};
      return std::any_of(ieee.begin(), ieee.end(), [&](hid_t i) { return H5Tequal(t, i) > 0; });
    }
    case H5T_INTEGER:
      return H5Tget_precision(t) == 8 * size && H5Tget_offset(t) == 0;
    default:
      return false;
  }
}

// Closes an HDF5 object when it goes.
class Handle {
 public:
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Handle() {
    if (id_ >= 0) close_(id_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  hid_t get() const { return id_; }
  hid_t release() {
    const hid_t id = id_;
    id_ = -1;
    return id;
  }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

}  // namespace

StoredChunks::StoredChunks(const std::string& path, const std::vector<Variable>& variables)
    : path_(path) {
  vars_.resize(variables.size());
  for (std::size_t k = 0; k < variables.size(); ++k) vars_[k].name = variables[k].name;
  no_hdf5_shutdown_at_exit();
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  try {
    fd_ = text::open_for_reading(path);
  } catch (const Error&) {
    return;  // the library reads it, and says why it cannot
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return;
  file_size_ = static_cast<std::uint64_t>(st.st_size);
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (file.get() < 0) return;
  {
    // Chunk addresses are counted from the end of a user block: a file
    // with one is read through the library.
    const Handle fcpl(H5Fget_create_plist(file.get()), H5Pclose);
    hsize_t user_block = 0;
    if (fcpl.get() < 0 || H5Pget_userblock(fcpl.get(), &user_block) < 0 || user_block != 0) return;
  }
  for (std::size_t k = 0; k < variables.size(); ++k) {
    const Variable& in = variables[k];
    Stored& v = vars_[k];
    const std::size_t rank = in.lengths.size();
    if (rank == 0) continue;
    const std::string hidden = std::string(kNonCoordPrefix) + in.name;
    const std::string& name =
        H5Lexists(file.get(), hidden.c_str(), H5P_DEFAULT) > 0 ? hidden : in.name;
    if (H5Lexists(file.get(), name.c_str(), H5P_DEFAULT) <= 0) continue;
    Handle dataset(H5Dopen2(file.get(), name.c_str(), H5P_DEFAULT), H5Dclose);
    if (dataset.get() < 0) continue;
    // The dataset must be the variable: of its shape, all of it in the
    // file's extent (a shorter one along an unlimited dimension is filled
    // by the library).
    {
      const Handle space(H5Dget_space(dataset.get()), H5Sclose);
      if (space.get() < 0 || H5Sget_simple_extent_ndims(space.get()) != static_cast<int>(rank))
        continue;
      std::vector<hsize_t> extent(rank);
      H5Sget_simple_extent_dims(space.get(), extent.data(), nullptr);
      if (!std::equal(extent.begin(), extent.end(), in.lengths.begin(),
                      [](hsize_t a, std::size_t b) { return a == b; }))
        continue;
    }
    const Handle type(H5Dget_type(dataset.get()), H5Tclose);
    if (type.get() < 0 || !plain_number_type(type.get(), in.value_size, v.big_endian)) continue;
    const Handle dcpl(H5Dget_create_plist(dataset.get()), H5Pclose);
    if (dcpl.get() < 0 || H5Pget_layout(dcpl.get()) != H5D_CHUNKED) continue;
    std::vector<hsize_t> chunk(rank);
    if (H5Pget_chunk(dcpl.get(), static_cast<int>(rank), chunk.data()) != static_cast<int>(rank))
      continue;
    std::uint64_t values = 1;
    bool sized = true;
    for (const hsize_t c : chunk) {
      sized = sized && c > 0 && !__builtin_mul_overflow(values, std::uint64_t{c}, &values);
    }
    if (!sized || values < kMinChunkValues || values > kMaxChunkBytes / in.value_size) continue;
    // Shuffle then deflate, either alone, or none: their order in the
    // pipeline is the order of writing.
    const int filters = H5Pget_nfilters(dcpl.get());
    if (filters < 0 || filters > 2) continue;
    std::vector<H5Z_filter_t> ids;
    for (int i = 0; i < filters; ++i) {
      unsigned flags = 0;
      std::size_t cd_count = 0;
      unsigned config = 0;
      ids.push_back(H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &cd_count, nullptr,
                                   0, nullptr, &config));
    }
    const bool known = ids.empty() || ids == std::vector<H5Z_filter_t>{H5Z_FILTER_DEFLATE} ||
                       ids == std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE} ||
                       ids == std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE};
    if (!known) continue;
    v.shuffled = !ids.empty() && ids.front() == H5Z_FILTER_SHUFFLE;
    v.deflated = !ids.empty() && ids.back() == H5Z_FILTER_DEFLATE;
    v.value_size = in.value_size;
    v.lengths.assign(in.lengths.begin(), in.lengths.end());
    v.chunk.assign(chunk.begin(), chunk.end());
    v.dataset = dataset.release();
  }
  file_ = file.release();
}

StoredChunks::~StoredChunks() {
  for (const Stored& v : vars_) {
    if (v.dataset >= 0) H5Dclose(v.dataset);
  }
  if (file_ >= 0) H5Fclose(file_);
}

bool StoredChunks::fetch(std::size_t k, std::size_t first, std::size_t count,
                         std::vector<std::shared_ptr<StoredChunk>>& chunks) {
  Stored& v = vars_.at(k);
  chunks.clear();
  if (v.dataset < 0 || count == 0) return false;
  const std::size_t rank = v.lengths.size();
  // The chunks' offsets, odometer-wise: the leading dimension over the
  // rows asked for, every other over its whole length.
  std::vector<std::uint64_t> offset(rank, 0);
  std::vector<std::uint64_t> lo(rank, 0);
  std::vector<std::uint64_t> hi(v.lengths);
  lo[0] = first / v.chunk[0] * v.chunk[0];
  hi[0] = first + count;
  offset = lo;
  std::vector<std::shared_ptr<StoredChunk>> fetched;
  for (;;) {
    const auto kept = std::find_if(v.last.begin(), v.last.end(),
                                   [&](const auto& c) { return c->offset == offset; });
    if (kept != v.last.end()) {
      fetched.push_back(*kept);
    } else {
      std::vector<hsize_t> at(offset.begin(), offset.end());
      unsigned mask = 0;
      haddr_t address = HADDR_UNDEF;
      hsize_t size = 0;
      if (H5Dget_chunk_info_by_coord(v.dataset, at.data(), &mask, &address, &size) < 0 ||
          address == HADDR_UNDEF || mask != 0 || size == 0 || address > file_size_ ||
          size > file_size_ - address) {
        v.last.clear();
        return false;
      }
      auto chunk = std::make_shared<StoredChunk>();
      chunk->offset = offset;
      chunk->stored.resize(size);
      try {
        if (text::read_up_to_at(fd_, path_, reinterpret_cast<char*>(chunk->stored.data()), size,
                                address) != size) {
          v.last.clear();
          return false;
        }
      } catch (const Error&) {
        v.last.clear();
        return false;
      }
      fetched.push_back(std::move(chunk));
    }
    std::size_t d = rank;
    while (d > 0) {
      --d;
      offset[d] += v.chunk[d];
      if (offset[d] < hi[d]) break;
      offset[d] = lo[d];
      if (d == 0) {
        v.last = fetched;
        chunks = std::move(fetched);
        return true;
      }
    }
  }
}

void StoredChunks::decode(const Stored& v, StoredChunk& chunk) const {
  std::uint64_t values = 1;
  for (const std::uint64_t c : v.chunk) values *= c;
  const std::size_t bytes = values * v.value_size;
  const auto damaged = [&](const std::string& why) {
    return GranuleError(path_ + ": variable " + shown_text(v.name) +
                        ": cannot read: the chunk from row " + std::to_string(chunk.offset[0]) +
                        " is damaged (" + why + ")");
  };
  std::vector<unsigned char> plain;
  if (v.deflated) {
    plain.resize(bytes);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (d == nullptr) throw std::bad_alloc();
    // A zlib stream, its checksum verified.
    const libdeflate_result st = libdeflate_zlib_decompress(
        d, chunk.stored.data(), chunk.stored.size(), plain.data(), bytes, nullptr);
    libdeflate_free_decompressor(d);
    switch (st) {
      case LIBDEFLATE_SUCCESS:
        break;
      case LIBDEFLATE_SHORT_OUTPUT:
        throw damaged("it inflates to fewer bytes than a chunk's values");
      case LIBDEFLATE_INSUFFICIENT_SPACE:
        throw damaged("it inflates to more bytes than a chunk's values");
      default:
        throw damaged("not a valid deflate stream");
    }
  } else {
    if (chunk.stored.size() != bytes)
      throw damaged("it holds another number of bytes than its values");
    plain = std::move(chunk.stored);
  }
  const std::size_t s = v.value_size;
  chunk.values.resize(bytes);
  if (v.shuffled && s > 1) {
    // Byte j of value i was stored at j * values + i.
    for (std::size_t j = 0; j < s; ++j) {
      const unsigned char* src = plain.data() + j * values;
      const std::size_t byte = v.big_endian ? s - 1 - j : j;
      for (std::size_t i = 0; i < values; ++i) chunk.values[i * s + byte] = src[i];
    }
  } else if (v.big_endian && s > 1) {
    for (std::size_t i = 0; i < values; ++i) {
      for (std::size_t j = 0; j < s; ++j) chunk.values[i * s + j] = plain[i * s + s - 1 - j];
    }
  } else {
    chunk.values = std::move(plain);
  }
  chunk.stored = {};
}

void StoredChunks::copy_rows(std::size_t k, std::size_t first, std::size_t count,
                             StoredChunk& chunk, unsigned char* dst) const {
  const Stored& v = vars_.at(k);
  std::call_once(chunk.decoded, [&] { decode(v, chunk); });
  const std::size_t rank = v.lengths.size();
  const std::size_t s = v.value_size;
  // The part of the chunk inside the rows asked for and the variable's
  // extent (an edge chunk reaches beyond it).
  std::vector<std::uint64_t> lo(chunk.offset);
  std::vector<std::uint64_t> hi(rank);
  for (std::size_t d = 0; d < rank; ++d)
    hi[d] = std::min(chunk.offset[d] + v.chunk[d], v.lengths[d]);
  lo[0] = std::max<std::uint64_t>(lo[0], first);
  hi[0] = std::min<std::uint64_t>(hi[0], first + count);
  if (lo[0] >= hi[0]) return;
  // Strides, in values, of the chunk and of the block of rows.
  std::vector<std::uint64_t> chunk_stride(rank, 1);
  std::vector<std::uint64_t> block_stride(rank, 1);
  for (std::size_t d = rank - 1; d > 0; --d) {
    chunk_stride[d - 1] = chunk_stride[d] * v.chunk[d];
    block_stride[d - 1] = block_stride[d] * v.lengths[d];
  }
  const std::size_t run = (hi[rank - 1] - lo[rank - 1]) * s;
  std::vector<std::uint64_t> at(lo);
  for (;;) {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      from += (at[d] - chunk.offset[d]) * chunk_stride[d];
      to += (d == 0 ? at[d] - first : at[d]) * block_stride[d];
    }
    std::memcpy(dst + to * s, chunk.values.data() + from * s, run);
    // The next run: every index but the innermost, odometer-wise.
    std::size_t d = rank - 1;
    for (;;) {
      if (d == 0) return;
      --d;
      if (++at[d] < hi[d]) break;
      at[d] = lo[d];
      if (d == 0) return;
    }
  }
}

}  // namespace aod::granule
