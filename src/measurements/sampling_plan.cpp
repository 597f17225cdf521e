/*
 * Builds sampling plans in two ways: from a supported measurement count, or from a free list of
 * grid indices. A free list goes through check_plan_indices first and then plan_of_indices, which
 * relies on that check. Both ways yield ascending indices, the order in which the plan's users
 * walk them.
 */
#include "measurements/sampling_plan.h"

#include <algorithm>
#include <map>

namespace estimator {

namespace {
constexpr int first_index = 2;
constexpr int last_index_bound = 9998;  // inclusive

int sampling_step(int measurement_count) {
  switch (measurement_count) {
    case 15: return 714;
    case 8: return 1428;
    case 4: return 3332;
    default: return 0;
  }
}
}  // namespace

SamplingPlan sampling_plan(int measurement_count) {
  SamplingPlan plan;
  const int step = sampling_step(measurement_count);
  // A zero step marks an unsupported count; the loop below would never advance with it.
  if (step == 0) return plan;
  // Each supported step lands exactly on the bound: 2 + 14 * 714 = 2 + 7 * 1428 = 2 + 3 * 3332 =
  // 9998.
  for (int i = first_index; i <= last_index_bound; i += step) plan.indices[plan.count++] = i;
  return plan;
}

PlanProblem check_plan_indices(const std::vector<long long>& indices) {
  if (indices.empty()) return {"the plan is empty", -1};
  if (indices.size() > static_cast<size_t>(SamplingPlan::max_points)) {
    return {"the plan has " + std::to_string(indices.size()) + " points, more than the " +
                std::to_string(SamplingPlan::max_points) + " a plan may hold",
            -1};
  }
  std::map<long long, int> seen;  // index -> its first position
  for (size_t i = 0; i < indices.size(); ++i) {
    const long long index = indices[i];
    const int entry = static_cast<int>(i);
    if (index == 0) {
      return {"grid index 0 is the initial state, which is not measured; indices run from " +
                  std::to_string(first_plan_index) + " to " + std::to_string(last_plan_index),
              entry};
    }
    if (index < first_plan_index || index > last_plan_index) {
      return {"grid index " + std::to_string(index) + " is outside " + std::to_string(first_plan_index) + " .. " +
                  std::to_string(last_plan_index),
              entry};
    }
    // The entry reported is the later of the two: for 5, 9, 5 it is 2.
    if (!seen.emplace(index, entry).second) return {"grid index " + std::to_string(index) + " appears twice", entry};
  }
  // Only a single valid index can get here, as the empty list returned earlier; hence the fixed
  // wording "one point".
  if (indices.size() < static_cast<size_t>(min_plan_points)) {
    return {"the plan has one point; it needs at least " + std::to_string(min_plan_points), -1};
  }
  return {};
}

// Neither the array bound nor the narrowing to int is checked here. The list is taken by value, so
// sorting leaves the caller's order alone.
SamplingPlan plan_of_indices(std::vector<long long> indices) {
  std::sort(indices.begin(), indices.end());
  SamplingPlan plan;
  for (const long long index : indices) plan.indices[plan.count++] = static_cast<int>(index);
  return plan;
}

}  // namespace estimator
