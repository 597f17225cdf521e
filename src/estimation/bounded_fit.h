#pragma once

#include <span>
#include <string>
#include <vector>

#include "estimation/least_squares_solver.h"

namespace estimator {

// The residuals a bounded fit minimises the sum of squares of: a fixed
// number of them, with their Jacobian.
class FitResiduals {
 public:
  virtual ~FitResiduals() = default;
  virtual int count() const = 0;
  // The residuals at `x` and, when `jacobian` is not null, their
  // derivatives (row-major: residual by parameter). Non-finite values are
  // returned as they are.
  virtual void evaluate(const double* x, double* residuals, double* jacobian) const = 0;
};

// How the solver's rounds went: accepted steps, residual evaluations (with
// or without the Jacobian), and why the fit failed (empty: it did not).
struct BoundedFitRun {
  int iterations = 0;
  int evaluations = 0;
  std::string failure_reason;
};

// Minimises the sum of squares of `residuals` over `x` inside [low, high]
// (x starts inside; the three have one size) by rounds of bounded
// Levenberg-Marquardt (Ceres: trust region, dense QR on Eigen, one thread),
// holding a parameter on its bound while the gradient pushes it outward;
// the parameters marked in `fixed` keep their values throughout. `observer`
// (may be null) hears every accepted iteration. A failed solve ends the fit
// with its reason, `x` left where it stopped; nothing is thrown. Allocates
// per fit and per solve, nothing per evaluation beyond what `residuals`
// does; `options` must be valid.
BoundedFitRun run_bounded_fit(const FitResiduals& residuals, std::span<double> x, std::span<const double> low,
                              std::span<const double> high, const std::vector<bool>& fixed,
                              const LeastSquaresOptions& options, FitObserver* observer);

}  // namespace estimator
