#pragma once

#include "measurements/sampling_plan.h"

namespace estimator {

// The four measured state components at one grid index.
struct ObservedComponents {
  double y0, y2, y4, y5;
};

ObservedComponents observed_at(const double* const* trajectory, int grid_index);

// Residual of observable k (0: y0 + y2, 1: y4, 2: y5), model minus
// measurement. The functional forms both sums of observable 0 first.
double functional_residual(int k, const ObservedComponents& model, const ObservedComponents& measured);
// The variance update subtracts the two measured values of observable 0 one
// after the other from the model sum.
double variance_residual(int k, const ObservedComponents& model, const ObservedComponents& measured);

// Adds the three weighted squared residuals of one sampling index to `sum`,
// in the order k = 0, 1, 2, each term grouped as (w * r) * r.
double add_weighted_terms(double sum, const ObservedComponents& model,
                          const ObservedComponents& measured, const double* weights);

// The weights 1.0 / variance_estimates[k].
void observable_weights(const double* variance_estimates, double* weights);

// Sum over the plan (ascending) and the observables of r^2 / variance, with
// the rounding fixed above; 0.0 for an empty plan. Non-finite model values
// give a non-finite result.
double weighted_functional(const double* const* model_trajectory,
                           const double* const* measured_trajectory,
                           const double* variance_estimates, const SamplingPlan& plan);

// The weighted estimator's objective: the sum over the plan (ascending,
// position p) and the observables of r^2 / point_variances[3 p + k], each
// term grouped as (w * r) * r with w = 1.0 / v; a variance of +infinity
// gives the point no weight. 0.0 for an empty plan.
double point_weighted_functional(const double* const* model_trajectory, const double* const* measured_trajectory,
                                 const double* point_variances, const SamplingPlan& plan);

}  // namespace estimator
