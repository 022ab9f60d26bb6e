// A thin view over contiguous storage indexed from 1, so that numerical code
// written with 1-based subscripts reads as written: IV(NFCALL), V(RADIUS),
// L(I0 + K). A region of an array is itself a view (V.from(IV(G)) is the
// gradient region of V); writes through a region land in the array it views.
// Bounds are checked in debug builds only.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

template <class T>
class OneBased {
 public:
  OneBased() = default;
  OneBased(T* data, std::size_t size) : data_(data), size_(size) {}
  OneBased(std::span<T> s) : data_(s.data()), size_(s.size()) {}  // NOLINT: implicit by design
  template <class U>
  requires std::is_convertible_v<U (*)[], T (*)[]> OneBased(OneBased<U> other)
      : data_(other.data()), size_(other.size()) {}  // NOLINT

  // Element i, 1 <= i <= size().
  T& operator()(std::int64_t i) const {
    assert(i >= 1 && static_cast<std::size_t>(i) <= size_);
    return data_[i - 1];
  }

  // The region that starts at element i and runs to the end of this view.
  OneBased from(std::int64_t i) const {
    assert(i >= 1 && static_cast<std::size_t>(i) <= size_ + 1);
    return OneBased(data_ + (i - 1), size_ - static_cast<std::size_t>(i - 1));
  }

  // The region of `count` elements that starts at element i.
  OneBased part(std::int64_t i, std::size_t count) const {
    assert(i >= 1 && static_cast<std::size_t>(i - 1) + count <= size_);
    return OneBased(data_ + (i - 1), count);
  }

  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<T> span() const { return std::span<T>(data_, size_); }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

using IVec = OneBased<std::int32_t>;
using RVec = OneBased<double>;
using ConstRVec = OneBased<const double>;
using ConstIVec = OneBased<const std::int32_t>;
