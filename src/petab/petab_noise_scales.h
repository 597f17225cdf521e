#pragma once

#include <cstddef>
#include <vector>

#include "petab/petab_problem.h"
#include "petab/petab_simulation.h"

namespace estimator {

// An estimated parameter p that enters every sigma it touches only as a
// factor, sigma_k = p c_k with c_k free of p, and nothing else: not the
// model, a condition or an observable formula; without a prior other than
// a flat one. For fixed other parameters its optimum is closed form
// (optimal_noise_scale).
struct NoiseScale {
  int row = 0;                  // its parameter-table row
  int estimated = 0;            // its position among the estimated parameters
  std::vector<size_t> points;   // the measurements whose sigma it scales
  double lower = 0.0;           // its range on the linear scale: the bounds,
  double upper = 0.0;           // within a flat prior's range
};

// The noise scales of `problem` bound to `bound`, among the estimated
// parameter-table rows `estimated` (in that order). A measurement's sigma
// carries at most one: where two multiply, the first in table order is
// the scale and the other keeps the joint form. Pure; never fails (a
// problem without any gives none).
std::vector<NoiseScale> find_noise_scales(const PetabProblem& problem, const PetabModel& bound, const std::vector<int>& estimated);

// The p > 0 minimising n log p + squares / (2 p^2) + absolutes / p, the
// part of the negative log-likelihood a scale moves (`squares` the normal
// points' sum of (e / c)^2, `absolutes` the Laplace points' sum of |e / c|,
// `count` = n points), inside [lower, upper]:
// (absolutes + sqrt(absolutes^2 + 4 n squares)) / (2 n), clamped. In log p
// the problem is convex, so the clamp is the bounded optimum. Pure; 0
// where every residual is 0 and `lower` is 0.
double optimal_noise_scale(double squares, double absolutes, size_t count, double lower, double upper);

// A point's residual on its observable's transformation, t(s) - t(m), and
// its slope by s. A simulation at or below `floor` on a log scale (a fast
// rate early in a fit decays it to zero) is held at the floor, flat there,
// so that its large residual steers a fit away instead of ending it.
struct TransformedResidual {
  double value = 0.0;
  double by_simulation = 0.0;
};
TransformedResidual transformed_residual(ObservableTransformation transformation, double simulation, double measurement,
                                         double floor);

}  // namespace estimator
