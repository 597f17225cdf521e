/*
 * Builds sampling plans, from evenly spread grid indices or from measurement times, and returns a
 * refusal as a message. Each function finishes its checks before it assigns an output, so a
 * refused request leaves the caller's plan and times unchanged. Even times pass through the same
 * check as given ones.
 */
#include "measurements/even_plan.h"

#include <utility>

namespace estimator {

std::string even_plan(int count, int steps, SamplingPlan& plan) {
  if (count < 2 || count > SamplingPlan::max_points) {
    return "a measurement count of " + std::to_string(count) + " is outside 2 .. " +
           std::to_string(SamplingPlan::max_points);
  }
  const long long span = static_cast<long long>(steps) - 4;
  // Neighbours lie span / (count - 1) apart before flooring, so a gap of at least 1 keeps the
  // indices distinct.
  if (span < count - 1) {
    return std::to_string(steps) + " steps are too few for " + std::to_string(count) + " distinct measurement indices";
  }
  plan = SamplingPlan{};
  // With 10000 steps and count 4, span is 9996 and the indices are 2, 3334, 6666 and 9998.
  for (int k = 0; k < count; ++k) plan.indices[static_cast<size_t>(plan.count++)] = static_cast<int>(2 + k * span / (count - 1));
  return {};
}

std::string plan_of_times(const std::vector<double>& times, double final_time, SamplingPlan& plan) {
  const int count = static_cast<int>(times.size());
  if (count < min_plan_points || count > SamplingPlan::max_points) {
    return std::to_string(count) + " times are outside " + std::to_string(min_plan_points) + " .. " +
           std::to_string(SamplingPlan::max_points);
  }
  for (size_t k = 0; k < times.size(); ++k) {
    const std::string at = "time " + std::to_string(k + 1) + ": ";
    // The negated form also refuses NaN, for which both comparisons are false.
    if (!(times[k] > 0.0 && times[k] <= final_time)) return at + "must lie in (0, final_time]";
    if (k > 0 && !(times[k] > times[k - 1])) return at + "must be later than the time before it";
  }
  plan = SamplingPlan{};
  for (int k = 0; k < count; ++k) plan.indices[static_cast<size_t>(plan.count++)] = k + 1;
  return {};
}

std::string even_plan_times(int count, double final_time, std::vector<double>& times, SamplingPlan& plan) {
  if (count < 2 || count > SamplingPlan::max_points) {
    return "a measurement count of " + std::to_string(count) + " is outside 2 .. " +
           std::to_string(SamplingPlan::max_points);
  }
  std::vector<double> even;
  for (int k = 1; k <= count; ++k) even.push_back(static_cast<double>(k) * final_time / static_cast<double>(count));
  std::string problem = plan_of_times(even, final_time, plan);
  if (problem.empty()) times = std::move(even);
  return problem;
}

}  // namespace estimator
