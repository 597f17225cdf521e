#pragma once

#include <string>
#include <vector>

#include "measurements/sampling_plan.h"

namespace estimator {

// The even plan of `count` measurements on a grid of `steps` steps: index
// 2 + floor(k (steps - 4) / (count - 1)) for k = 0 .. count - 1, from 2 to
// steps - 2. On 10000 steps, 15, 8 and 4 give the indices of
// sampling_plan. Returns what is wrong ("" when nothing is): a count
// outside 2 .. SamplingPlan::max_points, or a grid too short for that many
// distinct indices.
std::string even_plan(int count, int steps, SamplingPlan& plan);

// A plan of times (a cvodes model's): plan.indices become 1 .. N, the
// columns of a trajectory whose column 0 is t = 0. Returns what is wrong
// with the times ("" when nothing is), naming the first bad time by its
// position from 1: fewer than min_plan_points or more than max_points, a
// time outside (0, final_time], or not later than the one before.
std::string plan_of_times(const std::vector<double>& times, double final_time, SamplingPlan& plan);

// The even plan of times: k * final_time / count for k = 1 .. count.
std::string even_plan_times(int count, double final_time, std::vector<double>& times, SamplingPlan& plan);

}  // namespace estimator
