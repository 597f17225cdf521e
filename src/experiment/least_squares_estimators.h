#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "estimation/evaluation_context.h"
#include "estimation/least_squares_solver.h"
#include "estimation/search_hooks.h"
#include "experiment/reweighted_fits.h"
#include "random/uniform_random.h"

namespace estimator {

// The refined estimator's polish: after each genetic search, a bounded
// least-squares fit from the search's best under the weights that search
// ran under; the fit replaces the best when its functional is lower. A
// failed fit leaves the search's result as it was. Remembers the last
// search's functional before polishing (for the search gap). Not
// thread-safe: one per experiment.
class RefinedPolisher final : public SearchPolisher {
 public:
  RefinedPolisher(const MeasurementContext& context, const parameter_set& exact_parameters,
                  const LeastSquaresOptions& options, EvaluationBuffers& buffers, SearchObserver* observer);
  void polish(int search_index, const double* variance_estimates, parameter_set& best,
              double& best_functional) override;
  double last_search_functional() const { return last_search_functional_; }
  const std::array<int, ols_iteration_limit>& fit_iterations() const { return fit_iterations_; }

 private:
  const MeasurementContext& context_;
  const parameter_set& exact_;
  LeastSquaresOptions options_;
  EvaluationBuffers& buffers_;
  SearchObserver* observer_;
  double last_search_functional_ = 0.0;
  std::array<int, ols_iteration_limit> fit_iterations_{};
};

struct MultistartResult {
  parameter_set estimate{};
  double functional = 0.0;  // of the estimate, under the last iteration's weights
  int ols_iteration = 0;
  std::array<double, observable_count> variance_estimates{};
  std::array<int, ols_iteration_limit> solver_iterations{};  // all fits of each iteration together
  bool failed = false;
  std::string failure_reason;
  // Weighted only: the last iteration's per-point variances (3 per point,
  // +infinity for a point without weight), and the most points any update
  // left without weight.
  std::vector<double> point_variances;
  int points_without_weight = 0;
};

// The multistart estimator: ten reweighting iterations, each a bounded
// least-squares fit under the current weights (1.0 each for the first),
// then the variance update exactly as the genetic estimator makes it.
// The first iteration fits from `start_count` points drawn uniformly in the
// box (start s, gene j in turn, each by draw_gene from `random`), each to
// the screening tolerances below, keeps the lowest functional (the earliest
// start on a tie) and converges it to `options`; each later iteration
// starts from the previous estimate alone, since the weights change little
// and its minimum moves little. Screening saves most of the cost: under
// the first iteration's unit weights the residuals are large and the
// Gauss-Newton steps converge only linearly, while the distinct minima of
// the example differ by far more than a screened fit's remaining decrease. An iteration whose fits all fail stops the
// estimator with `failed` and the reason; nothing is thrown for that.
MultistartResult run_multistart_iterations(const MeasurementContext& context, const parameter_set& exact_parameters,
                                           int start_count, const LeastSquaresOptions& options,
                                           UniformRandom& random, EvaluationBuffers& buffers,
                                           SearchObserver* observer = nullptr);

// The weighted estimator: multistart's iterations and fits, but every
// iteration after the first weighs point p of observable k by 1 / v_pk.
// v_pk is the variance function at the previous estimate's trajectory
// (for y0 + y2: y0^2 + y2^2; for y4: y4^2; for y5: y5^2) times one scale
// per observable, c_k = (1/11) sum over the points of r_pk^2 / phi_pk from
// the previous estimate's residuals, so the noise level need not be known.
// The first iteration uses the functional's unit weights. A point whose
// variance function is zero or not finite gets no weight (counted in
// points_without_weight); a scale that is zero or not finite keeps its
// previous value, as the variance update does. variance_estimates hold the
// scales c_k; the functional is the estimator's own objective,
// point_weighted_functional under the last iteration's variances.
MultistartResult run_weighted_iterations(const MeasurementContext& context, const parameter_set& exact_parameters,
                                         int start_count, const LeastSquaresOptions& options, UniformRandom& random,
                                         EvaluationBuffers& buffers, SearchObserver* observer = nullptr);

// One reweighting of the weighted estimator from `estimate`: fills
// point_variances (3 per point of the plan) and updates `scales`; returns
// the number of points left without weight.
int update_point_variances(const MeasurementContext& context, const parameter_set& estimate,
                           EvaluationBuffers& buffers, double* scales, double* point_variances);

}  // namespace estimator
