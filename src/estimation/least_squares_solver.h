#pragma once

#include <string>

#include "common/run_constants.h"
#include "estimation/evaluation_context.h"

namespace estimator {

// How tightly the bounded least-squares fit converges. Ceres' defaults stop
// early along the flat directions of this model (lambda_2, k_2), where the
// steps shrink only linearly and the functional barely changes; by default
// a fit stops on the step length alone, once it is at the rounding level.
// validate() names the first field out of range, with its range (empty: all
// valid); the fits throw std::invalid_argument with that text.
inline constexpr int max_fit_iterations = 100000;

struct LeastSquaresOptions {
  double function_tolerance = 0.0;     // relative decrease of the cost
  double gradient_tolerance = 0.0;     // max-norm of the projected gradient
  double parameter_tolerance = 1e-15;  // relative step length
  int max_iterations = 500;
  // Bit j set: parameter j stays at the start's value (moved into the box)
  // and only the others are fitted, as a profile's constrained re-fit
  // needs; 0: all four are fitted.
  unsigned held_parameters = 0;

  std::string validate() const;
};

// Throws std::invalid_argument with validate()'s text when `options` is
// not valid: options are set by code, so that is a programming error.
void throw_if_invalid(const LeastSquaresOptions& options);

// Hears every accepted iteration of a fit (on the fitting thread): the
// iteration's number (0 is the start), the sum of the squared weighted
// residuals there, and the residual evaluations made so far.
class FitObserver {
 public:
  virtual ~FitObserver() = default;
  virtual void fit_iteration(int iteration, double functional, int evaluations) = 0;
};

struct LeastSquaresFit {
  parameter_set estimate{};
  double functional = 0.0;  // weighted_functional of the estimate, as the search computes it
  int iterations = 0;
  int evaluations = 0;  // residual evaluations, with or without the Jacobian
  bool usable = false;  // false: the fit failed and `failure_reason` says why
  std::string failure_reason;
};

// Minimises the weighted functional under `variance_estimates` by bounded
// Levenberg-Marquardt (Ceres: trust region, dense QR on Eigen, one thread)
// from `start`, inside [0.5, 1.5] times `exact_parameters`, with the exact
// Jacobian of the discretised model. A start outside the box is moved onto
// it. An empty plan has nothing to fit: the start comes back with
// functional 0. A failure (non-finite residuals at the start, say) is
// returned as an unusable fit with its reason, never thrown. `buffers` is
// the caller's scratch for the final functional. Allocates per fit and per
// solve, nothing per evaluation; thread-safe for distinct buffers.
LeastSquaresFit fit_least_squares(const MeasurementContext& context, const double* variance_estimates,
                                  const parameter_set& exact_parameters, const parameter_set& start,
                                  const LeastSquaresOptions& options, EvaluationBuffers& buffers,
                                  FitObserver* observer = nullptr);

// The same fit of the weighted estimator's objective: each residual
// weighed by its own variance, point_variances[3 p + k] for point p and
// observable k (+infinity: no weight); its functional is
// point_weighted_functional.
LeastSquaresFit fit_least_squares_point_weighted(const MeasurementContext& context, const double* point_variances,
                                                 const parameter_set& exact_parameters, const parameter_set& start,
                                                 const LeastSquaresOptions& options, EvaluationBuffers& buffers,
                                                 FitObserver* observer = nullptr);

// The search box of one parameter: its low and high end.
double box_low(double exact_value);
double box_high(double exact_value);

}  // namespace estimator
