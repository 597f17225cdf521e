#pragma once

#include <array>

namespace estimator {

// The ascending grid indices at which measurements exist: from index 2 in
// steps of 714, 1428 or 3332 for a measurement count of 15, 8 or 4, while
// the index is at most 9998. Any other count gives an empty plan.
struct SamplingPlan {
  static constexpr int max_points = 15;
  int count = 0;
  std::array<int, max_points> indices{};

  const int* begin() const { return indices.data(); }
  const int* end() const { return indices.data() + count; }
  bool empty() const { return count == 0; }
};

SamplingPlan sampling_plan(int measurement_count);

}  // namespace estimator
