#pragma once

#include <string>

#include "measurements/sampling_plan.h"

namespace estimator {

// The even plan of `count` measurements on a grid of `steps` steps: index
// 2 + floor(k (steps - 4) / (count - 1)) for k = 0 .. count - 1, from 2 to
// steps - 2. On 10000 steps, 15, 8 and 4 give the indices of
// sampling_plan. Returns what is wrong ("" when nothing is): a count
// outside 2 .. SamplingPlan::max_points, or a grid too short for that many
// distinct indices.
std::string even_plan(int count, int steps, SamplingPlan& plan);

}  // namespace estimator
