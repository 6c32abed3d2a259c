/*
 * Flattens a scene description, or the buffer sizes of a block of raw rows, into a string of bytes
 * and rebuilds it on the other side. Writer appends bare values with no tags or names, so Reader
 * has to take them in exactly the order and widths in which they were put; a change to an encode
 * function needs the same change in its decode function. Reader shortens its view from the front
 * as it goes, and a shortfall or a value out of range ends in a GranuleError. The decoders finish
 * by refusing leftover bytes.
 */
#include "sensors/scene_image.h"

#include <cstring>

#include "granule/granule_error.h"

namespace aod::sensors {

namespace {

// Numbers travel in this machine's own byte order: both ends are the same
// build on the same host.
class Writer {
 public:
  template <class T>
  void put(T v) {
    out_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void put_size(std::size_t n) { put(static_cast<std::uint64_t>(n)); }
  void put_string(const std::string& s) {
    put_size(s.size());
    out_ += s;
  }
  // Takes 9 bytes whether or not there is a value: a flag, then the number or 0.0 in its place.
  // get_optional therefore reads both before it looks at the flag.
  void put_optional(const std::optional<double>& v) {
    put<std::uint8_t>(v ? 1 : 0);
    put(v.value_or(0.0));
  }
  void put_field(const FieldImage& f) {
    put_string(f.name);
    put(static_cast<std::uint8_t>(f.unpacking));
    put(f.scale);
    put(f.offset);
    put_optional(f.fill);
    put_optional(f.valid_min);
    put_optional(f.valid_max);
  }
  // Moves the buffer out, so it has to be the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  Reader(std::string_view in, const std::string& source) : in_(in), source_(source) {}
  template <class T>
  T get() {
    need(sizeof(T));
    T v;
    // Copied rather than read through a cast pointer, because values follow strings of any length
    // and may lie unaligned.
    std::memcpy(&v, in_.data(), sizeof v);
    in_.remove_prefix(sizeof v);
    return v;
  }
  std::size_t get_size() { return static_cast<std::size_t>(get<std::uint64_t>()); }
  // A count of items of at least one byte each.
  std::size_t get_count() {
    const std::size_t n = get_size();
    // Callers resize containers by this count, so it is bounded first: a count of a million with
    // 40 bytes left throws instead of allocating.
    if (n > in_.size()) malformed();
    return n;
  }
  std::string get_string() {
    const std::size_t n = get_count();
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  std::optional<double> get_optional() {
    const auto has = get<std::uint8_t>();
    const auto v = get<double>();
    if (has > 1) malformed();
    return has != 0 ? std::optional<double>(v) : std::nullopt;
  }
  FieldImage get_field() {
    FieldImage f;
    f.name = get_string();
    const auto u = get<std::uint8_t>();
    // The test relies on scales_offsets having the largest value in Unpacking; an enumerator
    // placed after it would be refused here.
    if (u > static_cast<std::uint8_t>(Unpacking::scales_offsets)) malformed();
    f.unpacking = static_cast<Unpacking>(u);
    f.scale = get<double>();
    f.offset = get<double>();
    f.fill = get_optional();
    f.valid_min = get_optional();
    f.valid_max = get_optional();
    return f;
  }
  bool present() {
    const auto has = get<std::uint8_t>();
    if (has > 1) malformed();
    return has != 0;
  }
  void finish() const {
    if (!in_.empty()) malformed();
  }
  [[noreturn]] void malformed() const {
    throw granule::GranuleError(source_ + ": the reader process sent a malformed description");
  }

 private:
  void need(std::size_t n) const {
    if (in_.size() < n) malformed();
  }
  std::string_view in_;
  // A reference, not a copy: the string passed in must outlive the Reader.
  const std::string& source_;
};

}  // namespace

std::string encode_scene_image(const SceneImage& s) {
  Writer w;
  w.put(static_cast<std::uint8_t>(s.instrument));
  w.put(static_cast<std::int32_t>(s.month));
  w.put_size(s.files.size());
  for (const std::string& f : s.files) w.put_string(f);
  w.put_size(s.products.size());
  for (const std::string& p : s.products) w.put_string(p);
  w.put_string(s.platform);
  w.put_string(s.start_time);
  w.put_string(s.end_time);
  w.put_size(s.lines);
  w.put_size(s.pixels);
  w.put_size(s.row_times.size());
  for (const double t : s.row_times) w.put(t);
  for (const auto* list : {&s.fields, &s.quality}) {
    w.put_size(list->size());
    for (const auto& f : *list) {
      // An absent entry still writes its flag, so later entries keep their positions, which say
      // which quantity or band they are.
      w.put<std::uint8_t>(f ? 1 : 0);
      if (f) w.put_field(*f);
    }
  }
  w.put<std::uint8_t>(s.own_uncertainty_read ? 1 : 0);
  w.put_size(s.index.size());
  for (const auto& x : s.index) {
    w.put<std::uint8_t>(x ? 1 : 0);
    if (!x) continue;
    w.put_field(x->field);
    w.put(x->specified_percent);
    w.put(x->scaling_factor);
  }
  return w.take();
}

SceneImage decode_scene_image(std::string_view bytes, const std::string& source) {
  Reader r(bytes, source);
  SceneImage s;
  const auto instrument = r.get<std::uint8_t>();
  if (instrument != static_cast<std::uint8_t>(Instrument::viirs) &&
      instrument != static_cast<std::uint8_t>(Instrument::modis)) {
    r.malformed();
  }
  s.instrument = static_cast<Instrument>(instrument);
  s.month = r.get<std::int32_t>();
  s.files.resize(r.get_count());
  for (std::string& f : s.files) f = r.get_string();
  s.products.resize(r.get_count());
  for (std::string& p : s.products) p = r.get_string();
  s.platform = r.get_string();
  s.start_time = r.get_string();
  s.end_time = r.get_string();
  // Plain numbers, not counts of items that follow, so they are not compared with the bytes left.
  s.lines = r.get_size();
  s.pixels = r.get_size();
  s.row_times.resize(r.get_count());
  for (double& t : s.row_times) t = r.get<double>();
  for (auto* list : {&s.fields, &s.quality}) {
    list->resize(r.get_count());
    for (auto& f : *list) {
      if (r.present()) f = r.get_field();
    }
  }
  s.own_uncertainty_read = r.present();
  s.index.resize(r.get_count());
  for (auto& x : s.index) {
    if (!r.present()) continue;
    IndexImage i;
    i.field = r.get_field();
    i.specified_percent = r.get<float>();
    i.scaling_factor = r.get<float>();
    x = std::move(i);
  }
  r.finish();
  // The bytes parsed, but the lists must also agree with each other: one product per file, one
  // slot per quantity, three quality bands, and three index slots exactly when the uncertainty was
  // read, otherwise none.
  if (s.files.empty() || s.files.size() != s.products.size() || s.fields.size() != kNumQuantities ||
      s.quality.size() != 3 || (s.own_uncertainty_read && s.index.size() != 3) ||
      (!s.own_uncertainty_read && !s.index.empty())) {
    r.malformed();
  }
  return s;
}

// Writes the first row, the row count, the number of buffers and each buffer's size. Three buffers
// make six numbers, 48 bytes; the contents of the buffers are not included.
std::string encode_block_sizes(const granule::RawRows& raw) {
  Writer w;
  w.put_size(raw.first);
  w.put_size(raw.count);
  w.put_size(raw.values.size());
  for (const auto& v : raw.values) w.put_size(v.size());
  return w.take();
}

// Returns the first row in element 0, the row count in element 1 and the size of buffer k in
// element 2 + k.
std::vector<std::size_t> decode_block_sizes(std::string_view bytes, const std::string& source) {
  Reader r(bytes, source);
  std::vector<std::size_t> sizes(2);
  sizes[0] = r.get_size();
  sizes[1] = r.get_size();
  sizes.resize(2 + r.get_count());
  for (std::size_t k = 2; k < sizes.size(); ++k) sizes[k] = r.get_size();
  r.finish();
  return sizes;
}

}  // namespace aod::sensors
