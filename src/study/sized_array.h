#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace estimator {

// A list of at most Capacity values that lives inside its owner (rows are
// copied and compared as plain values). A new one holds DefaultSize values,
// the built-in model's count, so that code written for the built-in model
// reads it as the std::array it was. Storing more than Capacity values
// throws std::length_error.
template <class T, size_t Capacity, size_t DefaultSize>
class SizedArray {
  static_assert(DefaultSize <= Capacity);

 public:
  SizedArray() = default;
  SizedArray(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  template <size_t N>
  SizedArray(const std::array<T, N>& values) {  // NOLINT: an array converts as it always did
    assign(values.begin(), values.end());
  }
  template <size_t N>
  SizedArray(const T (&values)[N]) {  // NOLINT: a braced list of aggregates
    assign(values, values + N);
  }
  SizedArray(const std::vector<T>& values) { assign(values.begin(), values.end()); }  // NOLINT

  // The first N values (N beyond the size: the rest value-initialised).
  template <size_t N>
  operator std::array<T, N>() const {  // NOLINT
    std::array<T, N> out{};
    std::copy_n(values_.begin(), std::min(N, size_), out.begin());
    return out;
  }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  template <class Iterator>
  void assign(Iterator first, Iterator last) {
    values_ = {};
    size_ = 0;
    for (; first != last; ++first) {
      if (size_ == Capacity) throw std::length_error("more values than a study row holds");
      values_[size_++] = *first;
    }
  }
  // `count` values, each `value`.
  void assign(size_t count, const T& value) {
    if (count > Capacity) throw std::length_error("more values than a study row holds");
    values_ = {};
    size_ = count;
    std::fill_n(values_.begin(), count, value);
  }
  void fill(const T& value) { std::fill_n(values_.begin(), size_, value); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return values_.data(); }
  const T* data() const { return values_.data(); }
  T* begin() { return values_.data(); }
  T* end() { return values_.data() + size_; }
  const T* begin() const { return values_.data(); }
  const T* end() const { return values_.data() + size_; }
  T& operator[](size_t i) { return values_[i]; }
  const T& operator[](size_t i) const { return values_[i]; }

 private:
  // Every slot past the size stays value-initialised, so that two equal
  // lists are equal byte for byte.
  std::array<T, Capacity> values_{};
  size_t size_ = DefaultSize;
};

}  // namespace estimator
