/*
 * Spreads a requested number of measurement points evenly over a step grid, leaving the caller's
 * plan untouched when it returns an error.
 */
#include "measurements/even_plan.h"

namespace estimator {

std::string even_plan(int count, int steps, SamplingPlan& plan) {
  if (count < 2 || count > SamplingPlan::max_points) {
    return "a measurement count of " + std::to_string(count) + " is outside 2 .. " +
           std::to_string(SamplingPlan::max_points);
  }
  // 64 bits keep k * span from overflowing below; 10000 steps give 9996, so 15 points lie 714
  // apart.
  const long long span = static_cast<long long>(steps) - 4;
  if (span < count - 1) {
    return std::to_string(steps) + " steps are too few for " + std::to_string(count) + " distinct measurement indices";
  }
  plan = SamplingPlan{};
  for (int k = 0; k < count; ++k) plan.indices[static_cast<size_t>(plan.count++)] = static_cast<int>(2 + k * span / (count - 1));
  return {};
}

}  // namespace estimator
