// Fixed-shape, 1-based, column-major arrays.
//
// Every table and work array of the retrieval has a shape known at compile
// time. FArray<T, D1, D2, ...> stores D1*D2*... elements contiguously with
// the first index varying fastest, and is indexed a(i1, i2, ...) with each
// index starting at 1, so the code reads like the algorithm's notation and
// no caller computes an offset by hand.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>

namespace aod {

namespace detail {

// Offset of a 1-based, column-major index into a Dims... shaped block.
template <int... Dims>
struct ColumnMajor {
  static constexpr int kRank = sizeof...(Dims);
  static constexpr std::array<int, kRank> kExtents{Dims...};

  template <typename... I>
  static constexpr std::size_t offset(I... idx) {
    static_assert(sizeof...(I) == sizeof...(Dims), "wrong number of indices");
    const std::array<int, kRank> in{static_cast<int>(idx)...};
    std::size_t off = 0;
    std::size_t stride = 1;
    for (std::size_t k = 0; k < in.size(); ++k) {
      assert(in[k] >= 1 && in[k] <= kExtents[k] && "index out of bounds");
      off += static_cast<std::size_t>(in[k] - 1) * stride;
      stride *= static_cast<std::size_t>(kExtents[k]);
    }
    return off;
  }
};

}  // namespace detail

// Tag of an array whose elements are left unset: for storage written in
// full before it is read, such as a table filled from its file, where
// zero-filling it first would only cost time.
struct Uninitialized {
  explicit Uninitialized() = default;
};
inline constexpr Uninitialized uninitialized{};

template <typename T, int... Dims>
class FArray {
  static_assert(sizeof...(Dims) >= 1, "an array needs at least one dimension");
  static_assert(((Dims > 0) && ...), "every extent must be positive");

 public:
  static constexpr std::size_t kSize = (static_cast<std::size_t>(Dims) * ...);
  static constexpr int kRank = sizeof...(Dims);
  static constexpr std::array<int, kRank> kExtents{Dims...};

  // Every element zero.
  constexpr FArray() : data_{} {}
  // Every element unset until written.
  explicit FArray(Uninitialized) {}

  template <typename... I>
  constexpr T& operator()(I... idx) {
    return data_[offset(idx...)];
  }
  template <typename... I>
  constexpr const T& operator()(I... idx) const {
    return data_[offset(idx...)];
  }

  // Pointer to the element at the given index; the elements that follow it
  // along the first dimension are contiguous.  Used to hand a run of nodes,
  // such as opth_nl(., iwav, isize), to the one-dimensional interpolation.
  template <typename... I>
  constexpr const T* at(I... idx) const {
    return &data_[offset(idx...)];
  }
  template <typename... I>
  constexpr T* at(I... idx) {
    return &data_[offset(idx...)];
  }

  constexpr void fill(const T& v) { data_.fill(v); }
  constexpr T* data() { return data_.data(); }
  constexpr const T* data() const { return data_.data(); }
  static constexpr std::size_t size() { return kSize; }

  friend constexpr bool operator==(const FArray&, const FArray&) = default;

 private:
  template <typename... I>
  static constexpr std::size_t offset(I... idx) {
    return detail::ColumnMajor<Dims...>::offset(idx...);
  }

  std::array<T, kSize> data_;
};

// The same indexing over storage owned elsewhere, such as a grid mapped
// from a file.
template <typename T, int... Dims>
class FArrayView {
 public:
  static constexpr std::size_t kSize = (static_cast<std::size_t>(Dims) * ...);

  FArrayView() = default;
  explicit FArrayView(T* data) : data_(data) {}

  template <typename... I>
  T& operator()(I... idx) const {
    return data_[detail::ColumnMajor<Dims...>::offset(idx...)];
  }
  T* data() const { return data_; }
  static constexpr std::size_t size() { return kSize; }

 private:
  T* data_ = nullptr;
};

}  // namespace aod
