#include "estimation/least_squares_solver.h"

#include <ceres/ceres.h>
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "estimation/residual_jacobian.h"
#include "measurements/weighted_functional.h"

namespace estimator {

namespace {

// The functional's residuals as one Ceres block of four parameters.
class WeightedResidualCost final : public ceres::CostFunction {
 public:
  WeightedResidualCost(const MeasurementContext& context, const std::array<double, observable_count>& scales)
      : context_(context), scales_(scales) {
    set_num_residuals(weighted_residual_count(context.plan));
    mutable_parameter_block_sizes()->push_back(parameter_count);
  }

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    ++evaluations_;
    parameter_set p;
    std::copy(parameters[0], parameters[0] + parameter_count, p.begin());
    if (jacobians != nullptr && jacobians[0] != nullptr) {
      weighted_residuals_and_jacobian(context_, scales_, p, residuals, jacobians[0]);
      for (int i = 0; i < num_residuals() * parameter_count; ++i) {
        if (!std::isfinite(jacobians[0][i])) return false;
      }
    } else {
      weighted_residuals(context_, scales_, p, residuals);
    }
    // A non-finite residual makes the trust region reject the step.
    for (int i = 0; i < num_residuals(); ++i) {
      if (!std::isfinite(residuals[i])) return false;
    }
    return true;
  }

  int evaluations() const { return evaluations_; }

 private:
  const MeasurementContext& context_;
  std::array<double, observable_count> scales_;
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

// Ceres also logs a failed fit to stderr; the fit's own reason is what a
// caller reports, so only fatal messages are let through.
void quiet_solver_logging() {
  static std::once_flag once;
  std::call_once(once, [] { FLAGS_minloglevel = google::GLOG_FATAL; });
}

}  // namespace

void LeastSquaresOptions::validate() const {
  const auto check = [](double value, const char* name) {
    if (!(value >= 0.0 && value < 1.0)) throw std::invalid_argument(std::string(name) + " must lie in [0, 1)");
  };
  check(function_tolerance, "function_tolerance");
  check(gradient_tolerance, "gradient_tolerance");
  check(parameter_tolerance, "parameter_tolerance");
  if (max_iterations < 1 || max_iterations > 100000) {
    throw std::invalid_argument("max_iterations must lie in 1 .. 100000");
  }
  if (held_parameters >= (1u << parameter_count)) {
    throw std::invalid_argument("held_parameters must name parameters 0 .. 3 only");
  }
}

double box_low(double exact_value) { return std::min(0.5 * exact_value, 1.5 * exact_value); }
double box_high(double exact_value) { return std::max(0.5 * exact_value, 1.5 * exact_value); }

LeastSquaresFit fit_least_squares(const MeasurementContext& context, const double* variance_estimates,
                                  const parameter_set& exact, const parameter_set& start,
                                  const LeastSquaresOptions& options, EvaluationBuffers& buffers,
                                  FitObserver* observer) {
  options.validate();
  quiet_solver_logging();
  LeastSquaresFit fit;
  // 1. The start, moved into the box.
  for (int j = 0; j < parameter_count; ++j) fit.estimate[j] = std::clamp(start[j], box_low(exact[j]), box_high(exact[j]));
  const unsigned every_parameter = (1u << parameter_count) - 1;
  if (context.plan.empty() || options.held_parameters == every_parameter) {
    if (!context.plan.empty()) {
      integrate_parameter_set(context, fit.estimate, buffers);
      fit.functional = weighted_functional(buffers.model_trajectory.rows(), context.measured_trajectory->rows(),
                                           variance_estimates, context.plan);
    }
    fit.usable = std::isfinite(fit.functional);
    if (!fit.usable) fit.failure_reason = "the held parameter set has a non-finite functional";
    return fit;
  }

  // 2. One residual block with the box as its bounds.
  WeightedResidualCost cost(context, residual_scales(variance_estimates));
  ceres::Problem::Options problem_options;
  problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  problem.AddResidualBlock(&cost, nullptr, fit.estimate.data());
  for (int j = 0; j < parameter_count; ++j) {
    problem.SetParameterLowerBound(fit.estimate.data(), j, box_low(exact[j]));
    problem.SetParameterUpperBound(fit.estimate.data(), j, box_high(exact[j]));
  }
  // Held parameters: the steps move only the others (the problem owns the manifold).
  if (options.held_parameters != 0) {
    std::vector<int> held;
    for (int j = 0; j < parameter_count; ++j) {
      if (options.held_parameters & (1u << j)) held.push_back(j);
    }
    problem.SetManifold(fit.estimate.data(), new ceres::SubsetManifold(parameter_count, held));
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
  IterationRelay relay(observer, cost);
  if (observer != nullptr) solver_options.callbacks.push_back(&relay);
  ceres::Solver::Summary summary;
  ceres::Solve(solver_options, &problem, &summary);
  fit.iterations = static_cast<int>(summary.iterations.size());
  fit.evaluations = cost.evaluations();

  // 4. The functional of the result exactly as the search computes it.
  if (summary.termination_type == ceres::FAILURE || summary.termination_type == ceres::USER_FAILURE) {
    fit.failure_reason = "least-squares fit failed: " + summary.message;
    return fit;
  }
  integrate_parameter_set(context, fit.estimate, buffers);
  fit.functional = weighted_functional(buffers.model_trajectory.rows(), context.measured_trajectory->rows(),
                                       variance_estimates, context.plan);
  fit.usable = std::isfinite(fit.functional);
  if (!fit.usable) fit.failure_reason = "least-squares fit ended at a parameter set with a non-finite functional";
  return fit;
}

}  // namespace estimator
