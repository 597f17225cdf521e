#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/run_constants.h"

namespace estimator {

// The ascending grid indices at which measurements exist. The even plans
// run from index 2 in steps of 714, 1428 or 3332 for a measurement count
// of 15, 8 or 4, while the index is at most 9998; any other count gives an
// empty plan. Other plans (a study's named plans, a plan file) hold 2 to
// max_points distinct indices from 1 to step_count.
struct SamplingPlan {
  // Fixed so that the evaluators' sample buffers never allocate: 100
  // points keep a chain's samples at 25.6 KB.
  static constexpr int max_points = 100;
  int count = 0;
  std::array<int, max_points> indices{};

  const int* begin() const { return indices.data(); }
  const int* end() const { return indices.data() + count; }
  bool empty() const { return count == 0; }
};

SamplingPlan sampling_plan(int measurement_count);

// The grid indices a plan may use: index 0 is the initial state, which is
// known, not measured.
inline constexpr int first_plan_index = 1;
inline constexpr int last_plan_index = step_count;
inline constexpr int min_plan_points = 2;

// What is wrong with a list of grid indices as a plan: `what` is empty when
// nothing is; `entry` is the position of the offending index in the list,
// or -1 when the list as a whole is at fault.
struct PlanProblem {
  std::string what;
  int entry = -1;
  bool empty() const { return what.empty(); }
};

// Checks, in this order: not empty, at most max_points indices, each in
// first_plan_index .. last_plan_index, none repeated, at least
// min_plan_points.
PlanProblem check_plan_indices(const std::vector<long long>& indices);

// The plan of indices that check_plan_indices accepts, sorted ascending.
SamplingPlan plan_of_indices(std::vector<long long> indices);

}  // namespace estimator
