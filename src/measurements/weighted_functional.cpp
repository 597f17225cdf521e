/*
 * Measures how far a model trajectory lies from the measured one, as a weighted sum of squared
 * residuals over a sampling plan. Both objectives pick the observed components at each plan index
 * and share functional_residual; they differ in whether a variance belongs to an observable or to
 * a single point. The grouping of the operations is part of the result, since regrouping can
 * change the last bits.
 */
#include "measurements/weighted_functional.h"

namespace estimator {

ObservedComponents observed_at(const double* const* y, int i) {
  return {y[0][i], y[2][i], y[4][i], y[5][i]};
}

double functional_residual(int k, const ObservedComponents& m, const ObservedComponents& d) {
  switch (k) {
    case 0: return (m.y0 + m.y2) - (d.y0 + d.y2);
    case 1: return m.y4 - d.y4;
    default: return m.y5 - d.y5;
  }
}

double variance_residual(int k, const ObservedComponents& m, const ObservedComponents& d) {
  // With a model sum of 1 and measured values 1 and 1e-20 this gives -1e-20, while
  // functional_residual gives 0 because the measured sum rounds to 1.
  if (k == 0) return ((m.y0 + m.y2) - d.y0) - d.y2;
  return functional_residual(k, m, d);
}

double add_weighted_terms(double sum, const ObservedComponents& model,
                          const ObservedComponents& measured, const double* weights) {
  for (int k = 0; k < 3; ++k) {
    const double r = functional_residual(k, model, measured);
    sum = sum + (weights[k] * r) * r;
  }
  return sum;
}

void observable_weights(const double* variance_estimates, double* weights) {
  // A zero variance gives an infinite weight, which turns a zero residual into NaN.
  for (int k = 0; k < 3; ++k) weights[k] = 1.0 / variance_estimates[k];
}

double weighted_functional(const double* const* model_trajectory,
                           const double* const* measured_trajectory,
                           const double* variance_estimates, const SamplingPlan& plan) {
  double weights[3];
  observable_weights(variance_estimates, weights);
  double sum = 0.0;
  for (const int i : plan) {
    sum = add_weighted_terms(sum, observed_at(model_trajectory, i),
                             observed_at(measured_trajectory, i), weights);
  }
  return sum;
}

double point_weighted_functional(const double* const* model_trajectory, const double* const* measured_trajectory,
                                 const double* point_variances, const SamplingPlan& plan) {
  double sum = 0.0;
  for (int p = 0; p < plan.count; ++p) {
    const int i = plan.indices[static_cast<size_t>(p)];
    const ObservedComponents model = observed_at(model_trajectory, i);
    const ObservedComponents measured = observed_at(measured_trajectory, i);
    for (int k = 0; k < 3; ++k) {
      const double w = 1.0 / point_variances[3 * p + k];
      // An infinite variance gives w = 0. Skipping the term matters when the residual is infinite
      // or NaN, since 0 times either is NaN and would spoil the whole sum.
      if (w == 0.0) continue;
      const double r = functional_residual(k, model, measured);
      sum = sum + (w * r) * r;
    }
  }
  return sum;
}

}  // namespace estimator
