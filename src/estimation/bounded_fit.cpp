#include "estimation/bounded_fit.h"

#include <ceres/ceres.h>
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace estimator {

namespace {

// The residuals as one Ceres block, their evaluations counted. A non-finite
// residual or derivative makes the trust region reject the step.
class CountedCost final : public ceres::CostFunction {
 public:
  CountedCost(const FitResiduals& residuals, int size) : residuals_(residuals), size_(size) {
    set_num_residuals(residuals.count());
    mutable_parameter_block_sizes()->push_back(size);
  }

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    ++evaluations_;
    double* jacobian = jacobians != nullptr ? jacobians[0] : nullptr;
    residuals_.evaluate(parameters[0], residuals, jacobian);
    if (jacobian != nullptr) {
      for (int i = 0; i < num_residuals() * size_; ++i) {
        if (!std::isfinite(jacobian[i])) return false;
      }
    }
    for (int i = 0; i < num_residuals(); ++i) {
      if (!std::isfinite(residuals[i])) return false;
    }
    return true;
  }

  int evaluations() const { return evaluations_; }

 private:
  const FitResiduals& residuals_;
  int size_;
  mutable int evaluations_ = 0;
};

// Hands every accepted iteration (and the start) to the fit's observer.
class IterationRelay final : public ceres::IterationCallback {
 public:
  IterationRelay(FitObserver* observer, const CountedCost& cost) : observer_(observer), cost_(cost) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    // Ceres' cost is half the sum of squares.
    if (summary.step_is_successful || summary.iteration == 0) {
      observer_->fit_iteration(summary.iteration, 2.0 * summary.cost, cost_.evaluations());
    }
    return ceres::SOLVER_CONTINUE;
  }

 private:
  FitObserver* observer_;
  const CountedCost& cost_;
};

// Stops a solve when a free parameter has sat exactly on a bound for two
// accepted steps in a row (steps are cut back onto the box, so a parameter
// on a bound equals it), unless that parameter is no longer watched.
class BoundWatcher final : public ceres::IterationCallback {
 public:
  BoundWatcher(std::span<const double> x, std::span<const double> low, std::span<const double> high)
      : x_(x), low_(low), high_(high), watched_(x.size(), false), streak_(x.size(), 0) {}
  void watch(const std::vector<bool>& held, const std::vector<bool>& let_go) {
    for (size_t j = 0; j < x_.size(); ++j) watched_[j] = !held[j] && !let_go[j];
    std::fill(streak_.begin(), streak_.end(), 0);
    stopped_ = false;
  }
  bool stopped() const { return stopped_; }
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    if (!summary.step_is_successful || summary.iteration == 0) return ceres::SOLVER_CONTINUE;
    for (size_t j = 0; j < x_.size(); ++j) {
      const bool on_bound = x_[j] == low_[j] || x_[j] == high_[j];
      streak_[j] = watched_[j] && on_bound ? streak_[j] + 1 : 0;
      if (streak_[j] >= 2) stopped_ = true;
    }
    return stopped_ ? ceres::SOLVER_TERMINATE_SUCCESSFULLY : ceres::SOLVER_CONTINUE;
  }

 private:
  std::span<const double> x_, low_, high_;
  std::vector<bool> watched_;
  std::vector<int> streak_;
  bool stopped_ = false;
};

// Ceres also logs a failed fit to stderr; the fit's own reason is what a
// caller reports, so only fatal messages are let through.
void quiet_solver_logging() {
  static std::once_flag once;
  std::call_once(once, [] { FLAGS_minloglevel = google::GLOG_FATAL; });
}

// 2. One residual block with the box as its bounds; the caller keeps the
//    cost and the manifolds.
void add_boxed_block(ceres::Problem& problem, CountedCost& cost, std::span<double> x, std::span<const double> low,
                     std::span<const double> high) {
  problem.AddResidualBlock(&cost, nullptr, x.data());
  for (int j = 0; j < static_cast<int>(x.size()); ++j) {
    problem.SetParameterLowerBound(x.data(), j, low[static_cast<size_t>(j)]);
    problem.SetParameterUpperBound(x.data(), j, high[static_cast<size_t>(j)]);
  }
}

ceres::Problem::Options unowned_problem_options() {
  ceres::Problem::Options options;
  options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  return options;
}

// 3. Levenberg-Marquardt on dense QR in Eigen, one thread, quiet.
ceres::Solver::Options solver_options_of(const LeastSquaresOptions& options) {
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
  return solver_options;
}

// Which parameters the rounds hold on their bounds: the caller's fixed
// ones throughout, the others while the gradient pushes them outward; a
// parameter let go is not watched again.
struct BoundHolds {
  std::vector<bool> fixed, held, let_go;
  std::vector<std::unique_ptr<ceres::Manifold>> manifolds;  // every one the problem has seen

  explicit BoundHolds(const std::vector<bool>& fixed_parameters)
      : fixed(fixed_parameters), held(fixed_parameters), let_go(fixed_parameters.size(), false) {}
};

// 4a. The held parameters become constant; false when none is left free.
bool hold_constant(ceres::Problem& problem, double* x, BoundHolds& holds) {
  const int size = static_cast<int>(holds.held.size());
  std::vector<int> constant;
  for (int j = 0; j < size; ++j) {
    if (holds.held[static_cast<size_t>(j)]) constant.push_back(j);
  }
  if (static_cast<int>(constant.size()) == size) {
    problem.SetParameterBlockConstant(x);
    return false;
  }
  holds.manifolds.push_back(constant.empty() ? nullptr : std::make_unique<ceres::SubsetManifold>(size, constant));
  problem.SetManifold(x, holds.manifolds.back().get());
  return true;
}

// 4b. One solve, stopped early by the watcher when a free parameter
//     settles on a bound; false, with the reason in `run`, when it failed.
bool solve_round(const ceres::Solver::Options& solver_options, ceres::Problem& problem, BoundedFitRun& run) {
  ceres::Solver::Summary summary;
  ceres::Solve(solver_options, &problem, &summary);
  // A round refused before its first evaluation reports no iteration at
  // all, not minus one.
  run.iterations += std::max(0, static_cast<int>(summary.iterations.size()) - 1);
  if (summary.termination_type == ceres::FAILURE || summary.termination_type == ceres::USER_FAILURE) {
    run.failure_reason = "least-squares fit failed: " + summary.message;
    return false;
  }
  return true;
}

// The gradient J^T r of half the sum of squares at `x`, summed over the
// residuals in order; `r` and `jacobian` are scratch of the residuals' size.
void gradient_at(const FitResiduals& residuals, std::span<const double> x, std::vector<double>& r,
                 std::vector<double>& jacobian, std::vector<double>& gradient) {
  const size_t size = x.size();
  residuals.evaluate(x.data(), r.data(), jacobian.data());
  for (size_t j = 0; j < size; ++j) {
    double sum = 0.0;
    for (size_t i = 0; i < r.size(); ++i) sum += jacobian[i * size + j] * r[i];
    gradient[j] = sum;
  }
}

// 4c. A free parameter on a bound is held when the gradient pushes it
//     outward, else no longer watched; a held one the gradient pushes
//     inward is let go. Returns whether any hold changed.
bool update_holds(const std::vector<double>& gradient, std::span<const double> x, std::span<const double> low,
                  std::span<const double> high, BoundHolds& holds) {
  bool changed = false;
  for (size_t j = 0; j < x.size(); ++j) {
    if (holds.fixed[j]) continue;
    const bool on_bound = x[j] == low[j] || x[j] == high[j];
    const bool pushed_out = (x[j] == low[j] && gradient[j] > 0.0) || (x[j] == high[j] && gradient[j] < 0.0);
    if (holds.held[j] && !pushed_out) {
      holds.held[j] = false;
      holds.let_go[j] = true;
      changed = true;
    } else if (!holds.held[j] && on_bound && (pushed_out || !holds.let_go[j])) {
      holds.held[j] = pushed_out;
      holds.let_go[j] = !pushed_out;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

BoundedFitRun run_bounded_fit(const FitResiduals& residuals, std::span<double> x, std::span<const double> low,
                              std::span<const double> high, const std::vector<bool>& fixed,
                              const LeastSquaresOptions& options, FitObserver* observer) {
  quiet_solver_logging();
  const int size = static_cast<int>(x.size());
  BoundedFitRun run;
  // 2. One residual block with the box as its bounds.
  CountedCost cost(residuals, size);
  ceres::Problem problem(unowned_problem_options());
  add_boxed_block(problem, cost, x, low, high);

  // 3. The solver, heard by the observer and stopped by the bound watcher.
  ceres::Solver::Options solver_options = solver_options_of(options);
  IterationRelay relay(observer, cost);
  if (observer != nullptr) solver_options.callbacks.push_back(&relay);
  BoundWatcher watcher(x, low, high);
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
  BoundHolds holds(fixed);
  std::vector<double> r(static_cast<size_t>(residuals.count())), jacobian(r.size() * x.size()), gradient(x.size());
  for (int round = 0; round < 2 * size + 1; ++round) {
    const bool any_free = hold_constant(problem, x.data(), holds);
    watcher.watch(holds.held, holds.let_go);
    if (any_free && !solve_round(solver_options, problem, run)) break;
    problem.SetParameterBlockVariable(x.data());
    gradient_at(residuals, x, r, jacobian, gradient);
    if (!update_holds(gradient, x, low, high, holds) && !watcher.stopped()) break;
  }
  run.evaluations = cost.evaluations();
  return run;
}

}  // namespace estimator
