#include "estimation/least_squares_solver.h"

#include <ceres/ceres.h>
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "estimation/residual_jacobian.h"
#include "estimation/scalar_evaluator.h"
#include "measurements/weighted_functional.h"

namespace estimator {

namespace {

// The functional's residuals as one Ceres block of four parameters.
class WeightedResidualCost final : public ceres::CostFunction {
 public:
  using Scales = std::array<double, max_residual_count>;
  WeightedResidualCost(const MeasurementContext& context, const Scales& scales) : context_(context), scales_(scales) {
    set_num_residuals(weighted_residual_count(context.plan));
    mutable_parameter_block_sizes()->push_back(parameter_count);
  }

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    ++evaluations_;
    parameter_set p;
    std::copy(parameters[0], parameters[0] + parameter_count, p.begin());
    if (jacobians != nullptr && jacobians[0] != nullptr) {
      point_weighted_residuals_and_jacobian(context_, scales_.data(), p, residuals, jacobians[0]);
      for (int i = 0; i < num_residuals() * parameter_count; ++i) {
        if (!std::isfinite(jacobians[0][i])) return false;
      }
    } else {
      point_weighted_residuals(context_, scales_.data(), p, residuals);
    }
    // A non-finite residual makes the trust region reject the step.
    for (int i = 0; i < num_residuals(); ++i) {
      if (!std::isfinite(residuals[i])) return false;
    }
    return true;
  }

  int evaluations() const { return evaluations_; }
  const Scales& scales() const { return scales_; }

 private:
  const MeasurementContext& context_;
  const Scales& scales_;
  mutable int evaluations_ = 0;
};

class IterationRelay final : public ceres::IterationCallback {
 public:
  IterationRelay(FitObserver* observer, const WeightedResidualCost& cost) : observer_(observer), cost_(cost) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    // Ceres' cost is half the sum of squares.
    if (summary.step_is_successful || summary.iteration == 0) {
      observer_->fit_iteration(summary.iteration, 2.0 * summary.cost, cost_.evaluations());
    }
    return ceres::SOLVER_CONTINUE;
  }

 private:
  FitObserver* observer_;
  const WeightedResidualCost& cost_;
};

// Stops a solve when a free parameter has sat exactly on a bound for two
// accepted steps in a row (steps are cut back onto the box, so a parameter
// on a bound equals it), unless that parameter is no longer watched.
class BoundWatcher final : public ceres::IterationCallback {
 public:
  BoundWatcher(const parameter_set& x, const parameter_set& low, const parameter_set& high)
      : x_(x), low_(low), high_(high) {}
  void watch(const std::array<bool, parameter_count>& held, const std::array<bool, parameter_count>& let_go) {
    for (int j = 0; j < parameter_count; ++j) watched_[j] = !held[j] && !let_go[j];
    streak_.fill(0);
    stopped_ = false;
  }
  bool stopped() const { return stopped_; }
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    if (!summary.step_is_successful || summary.iteration == 0) return ceres::SOLVER_CONTINUE;
    for (int j = 0; j < parameter_count; ++j) {
      const bool on_bound = x_[j] == low_[j] || x_[j] == high_[j];
      streak_[j] = watched_[j] && on_bound ? streak_[j] + 1 : 0;
      if (streak_[j] >= 2) stopped_ = true;
    }
    return stopped_ ? ceres::SOLVER_TERMINATE_SUCCESSFULLY : ceres::SOLVER_CONTINUE;
  }

 private:
  const parameter_set& x_;
  const parameter_set& low_;
  const parameter_set& high_;
  std::array<bool, parameter_count> watched_{};
  std::array<int, parameter_count> streak_{};
  bool stopped_ = false;
};

parameter_set box_bounds(const parameter_set& exact, double (*bound)(double)) {
  parameter_set b{};
  for (int j = 0; j < parameter_count; ++j) b[j] = bound(exact[j]);
  return b;
}

// Ceres also logs a failed fit to stderr; the fit's own reason is what a
// caller reports, so only fatal messages are let through.
void quiet_solver_logging() {
  static std::once_flag once;
  std::call_once(once, [] { FLAGS_minloglevel = google::GLOG_FATAL; });
}

}  // namespace

std::string LeastSquaresOptions::validate() const {
  const std::pair<double, const char*> tolerances[] = {{function_tolerance, "function_tolerance"},
                                                       {gradient_tolerance, "gradient_tolerance"},
                                                       {parameter_tolerance, "parameter_tolerance"}};
  for (const auto& [value, name] : tolerances) {
    if (!(value >= 0.0 && value < 1.0)) return std::string(name) + " must lie in [0, 1)";
  }
  if (max_iterations < 1 || max_iterations > max_fit_iterations) {
    return "max_iterations must lie in 1 .. " + std::to_string(max_fit_iterations);
  }
  if (held_parameters >= (1u << parameter_count)) return "held_parameters must name parameters 0 .. 3 only";
  return "";
}

void throw_if_invalid(const LeastSquaresOptions& options) {
  const std::string problem = options.validate();
  if (!problem.empty()) throw std::invalid_argument(problem);
}

double box_low(double exact_value) { return std::min(0.5 * exact_value, 1.5 * exact_value); }
double box_high(double exact_value) { return std::max(0.5 * exact_value, 1.5 * exact_value); }

namespace {

// The fit under per-residual scales; `functional_of` gives the functional
// of a parameter set as the estimator's search computes it.
template <class Functional>
LeastSquaresFit fit_with_scales(const MeasurementContext& context, const WeightedResidualCost::Scales& scales,
                                const Functional& functional_of, const parameter_set& exact,
                                const parameter_set& start, const LeastSquaresOptions& options,
                                FitObserver* observer) {
  throw_if_invalid(options);
  quiet_solver_logging();
  LeastSquaresFit fit;
  // 1. The start, moved into the box.
  for (int j = 0; j < parameter_count; ++j) fit.estimate[j] = std::clamp(start[j], box_low(exact[j]), box_high(exact[j]));
  const unsigned every_parameter = (1u << parameter_count) - 1;
  if (context.plan.empty() || options.held_parameters == every_parameter) {
    if (!context.plan.empty()) {
      fit.functional = functional_of(fit.estimate);
    }
    fit.usable = std::isfinite(fit.functional);
    if (!fit.usable) fit.failure_reason = "the held parameter set has a non-finite functional";
    return fit;
  }

  // 2. One residual block with the box as its bounds.
  const parameter_set low = box_bounds(exact, box_low), high = box_bounds(exact, box_high);
  WeightedResidualCost cost(context, scales);
  ceres::Problem::Options problem_options;
  problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  problem.AddResidualBlock(&cost, nullptr, fit.estimate.data());
  for (int j = 0; j < parameter_count; ++j) {
    problem.SetParameterLowerBound(fit.estimate.data(), j, low[j]);
    problem.SetParameterUpperBound(fit.estimate.data(), j, high[j]);
  }

  // 3. Levenberg-Marquardt on dense QR in Eigen, one thread, quiet.
  ceres::Solver::Options solver_options;
  solver_options.minimizer_type = ceres::TRUST_REGION;
  solver_options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  solver_options.linear_solver_type = ceres::DENSE_QR;
  solver_options.dense_linear_algebra_library_type = ceres::EIGEN;
  solver_options.num_threads = 1;
  solver_options.logging_type = ceres::SILENT;
  solver_options.minimizer_progress_to_stdout = false;
  solver_options.function_tolerance = options.function_tolerance;
  solver_options.gradient_tolerance = options.gradient_tolerance;
  solver_options.parameter_tolerance = options.parameter_tolerance;
  solver_options.max_num_iterations = options.max_iterations;
  // A step that leaves the box is cut back onto it. Ceres' projected line
  // search after such a step would evaluate the Jacobian at each of its
  // trials, tens per step along a bound, without better fits.
  solver_options.max_num_line_search_step_size_iterations = 0;
  solver_options.update_state_every_iteration = true;  // the bound watcher reads the parameters
  IterationRelay relay(observer, cost);
  if (observer != nullptr) solver_options.callbacks.push_back(&relay);
  BoundWatcher watcher(fit.estimate, low, high);
  solver_options.callbacks.push_back(&watcher);

  // 4. Rounds of the solver, holding a parameter on its bound while the
  //    gradient pushes it outward. Cut back onto a bound step after step,
  //    the projected steps converge only linearly (by about a third per
  //    step) in the other parameters; held there, the rest converge as
  //    without bounds. A held parameter whose gradient turns inward is
  //    let go again, and no longer watched; after every round, a free
  //    parameter on a bound with the gradient pushing outward is held (the
  //    push can change as the others converge, and a parameter let go can
  //    cross the box; left free there, the projected steps stop the others
  //    short of their minimum).
  //    The caller's held parameters are held throughout.
  std::array<bool, parameter_count> fixed{}, held{}, let_go{};
  for (int j = 0; j < parameter_count; ++j) fixed[j] = held[j] = (options.held_parameters & (1u << j)) != 0;
  std::vector<std::unique_ptr<ceres::Manifold>> holds;
  for (int round = 0; round < 2 * parameter_count + 1; ++round) {
    const int held_count = static_cast<int>(std::count(held.begin(), held.end(), true));
    // 4a. The held parameters become constant.
    if (held_count == parameter_count) {
      problem.SetParameterBlockConstant(fit.estimate.data());
    } else {
      std::vector<int> constant;
      for (int j = 0; j < parameter_count; ++j) {
        if (held[j]) constant.push_back(j);
      }
      holds.push_back(constant.empty() ? nullptr : std::make_unique<ceres::SubsetManifold>(parameter_count, constant));
      problem.SetManifold(fit.estimate.data(), holds.back().get());
    }
    // 4b. One solve, stopped early when a free parameter settles on a bound.
    watcher.watch(held, let_go);
    ceres::Solver::Summary summary;
    if (held_count < parameter_count) {
      ceres::Solve(solver_options, &problem, &summary);
      // A round refused before its first evaluation reports no iteration at
      // all, not minus one.
      fit.iterations += std::max(0, static_cast<int>(summary.iterations.size()) - 1);
      if (summary.termination_type == ceres::FAILURE || summary.termination_type == ceres::USER_FAILURE) {
        fit.evaluations = cost.evaluations();
        fit.failure_reason = "least-squares fit failed: " + summary.message;
        return fit;
      }
    }
    problem.SetParameterBlockVariable(fit.estimate.data());
    // 4c. Which bounds the gradient J^T r pushes against now.
    double residuals[max_residual_count], jacobian[max_residual_count * parameter_count];
    point_weighted_residuals_and_jacobian(context, cost.scales().data(), fit.estimate, residuals, jacobian);
    bool changed = false;
    for (int j = 0; j < parameter_count; ++j) {
      double gradient = 0.0;
      for (int i = 0; i < cost.num_residuals(); ++i) gradient += jacobian[i * parameter_count + j] * residuals[i];
      const bool pushed_out = (fit.estimate[j] == low[j] && gradient > 0.0) || (fit.estimate[j] == high[j] && gradient < 0.0);
      const bool on_bound = fit.estimate[j] == low[j] || fit.estimate[j] == high[j];
      if (fixed[j]) continue;
      if (held[j] && !pushed_out) {
        held[j] = false;
        let_go[j] = true;
        changed = true;
      } else if (!held[j] && on_bound && (pushed_out || !let_go[j])) {
        // On a bound: held when pushed outward, else not watched again.
        held[j] = pushed_out;
        let_go[j] = !pushed_out;
        changed = true;
      }
    }
    if (!changed && !watcher.stopped()) break;
  }
  fit.evaluations = cost.evaluations();

  // 5. The functional of the result exactly as the search computes it.
  fit.functional = functional_of(fit.estimate);
  fit.usable = std::isfinite(fit.functional);
  if (!fit.usable) fit.failure_reason = "least-squares fit ended at a parameter set with a non-finite functional";
  return fit;
}

}  // namespace

LeastSquaresFit fit_least_squares(const MeasurementContext& context, const double* variance_estimates,
                                  const parameter_set& exact, const parameter_set& start,
                                  const LeastSquaresOptions& options, EvaluationBuffers& buffers,
                                  FitObserver* observer) {
  const std::array<double, observable_count> observable_scales = residual_scales(variance_estimates);
  WeightedResidualCost::Scales scales{};
  for (int point = 0; point < context.plan.count; ++point) {
    for (int k = 0; k < observable_count; ++k) {
      scales[static_cast<size_t>(observable_count * point + k)] = observable_scales[static_cast<size_t>(k)];
    }
  }
  const auto functional_of = [&](const parameter_set& p) {
    return evaluate_parameter_set(context, p, variance_estimates, buffers);
  };
  return fit_with_scales(context, scales, functional_of, exact, start, options, observer);
}

LeastSquaresFit fit_least_squares_point_weighted(const MeasurementContext& context, const double* point_variances,
                                                 const parameter_set& exact, const parameter_set& start,
                                                 const LeastSquaresOptions& options, EvaluationBuffers& buffers,
                                                 FitObserver* observer) {
  WeightedResidualCost::Scales scales{};
  point_residual_scales(point_variances, weighted_residual_count(context.plan), scales.data());
  const auto functional_of = [&](const parameter_set& p) {
    integrate_parameter_set(context, p, buffers);
    return point_weighted_functional(buffers.model_trajectory.rows(), context.measured_trajectory->rows(),
                                     point_variances, context.plan);
  };
  return fit_with_scales(context, scales, functional_of, exact, start, options, observer);
}

}  // namespace estimator
