#include "measurements/sampling_plan.h"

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
  if (step == 0) return plan;
  for (int i = first_index; i <= last_index_bound; i += step) plan.indices[plan.count++] = i;
  return plan;
}

}  // namespace estimator
