#pragma once

#include <cstddef>
#include <vector>

#include "petab/petab_gradient.h"
#include "petab/petab_noise_scales.h"

namespace estimator {

// Variable projection of a problem's noise scales: each scale's points'
// sigmas and sigma slopes replaced by those at the scale's optimum for the
// other parameters, p*(theta), so that the other parameters are fitted on
// the reduced problem f(theta, p*(theta)). Its gradient is the joint
// one's at p* (p* is a minimum in p), and the slopes carry dp*/dtheta, so
// a least-squares form built on the replaced values has the exact Jacobian
// of the reduced residuals. Thread safety: one instance per thread.
class NoiseScaleProjection {
 public:
  // The scales among `scales` whose estimated parameter is not marked in
  // `held` (a held scale stays where it is, as any held parameter);
  // `estimated` parameters in all, `floor` as transformed_residual's.
  NoiseScaleProjection(const PetabProblem& problem, const std::vector<NoiseScale>& scales, const std::vector<bool>& held,
                       size_t estimated, double floor);

  // Per estimated parameter: whether it is projected (a fit holds it
  // fixed; its value is immaterial until `place`).
  const std::vector<bool>& projected() const { return projected_; }
  bool empty() const { return scales_.empty(); }

  // `points` as evaluated at `scaled` (with their slopes when
  // `with_slopes`), rewritten at each scale's optimum; the slopes by a
  // projected parameter become 0. Returns false, `points` partly
  // rewritten, when a scale's optimum is not positive or a point's sigma
  // at `scaled` is not (no such sigma is p c with c > 0). Allocates
  // nothing.
  bool project(const double* scaled, bool with_slopes, PetabPointValues& points);

  // Each projected parameter of `scaled` set to its optimum of the last
  // successful `project`, on its scale.
  void place(double* scaled) const;

 private:
  struct Scale {
    NoiseScale noise;
    ParameterScale scale = ParameterScale::lin;
    double optimum = 0.0;
  };
  const PetabProblem& problem_;
  std::vector<Scale> scales_;
  std::vector<bool> projected_;
  size_t estimated_;
  double floor_;
  std::vector<double> by_squares_, by_absolutes_;  // per estimated parameter, scratch
};

}  // namespace estimator
