#pragma once

#include "common/run_constants.h"
#include "measurements/weighted_functional.h"
#include "model/batch_integration.h"

namespace estimator {

// Moving individuals into SIMD lanes and their functionals out again, the
// same way for every evaluator that integrates in lanes.

// Puts `individual`'s genes into lane `lane` of `parameters`.
inline void put_in_lane(LaneParameters& parameters, int lane, const parameter_set& individual) {
  for (int g = 0; g < parameter_count; ++g) parameters.gene[g][lane] = individual[g];
}

// The weighted functional of lane `lane` from its chain's samples, its
// terms summed in the reference order (sample by sample).
inline double lane_functional(const LaneSamples* samples, int lane, int sample_count,
                              const ObservedComponents* measured, const double* weights) {
  double sum = 0.0;
  for (int s = 0; s < sample_count; ++s) {
    const ObservedComponents model{samples[s][0][lane], samples[s][1][lane], samples[s][2][lane],
                                   samples[s][3][lane]};
    sum = add_weighted_terms(sum, model, measured[s], weights);
  }
  return sum;
}

}  // namespace estimator
