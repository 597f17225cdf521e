#include "estimation/model_estimation.h"

#include <ceres/ceres.h>
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <memory>
#include <mutex>

namespace estimator {

void ModelTrajectory::resize(int state_count, int column_count) {
  if (states == state_count && columns == column_count) return;
  states = state_count;
  columns = column_count;
  values.assign(static_cast<size_t>(state_count) * static_cast<size_t>(column_count), 0.0);
  rows.resize(static_cast<size_t>(state_count));
  for (int r = 0; r < state_count; ++r) rows[static_cast<size_t>(r)] = values.data() + static_cast<size_t>(r) * column_count;
}

namespace {

int column_count(const ModelContext& c) { return c.model->steps + 1; }

void size_scratch(const ModelContext& c, ModelScratch& s) {
  const size_t components = c.model->components.size(), observables = c.model->observables.size();
  const size_t width = 1 + static_cast<size_t>(c.parameter_count());
  s.components.resize(components);
  s.observables.resize(observables);
  s.jet_components.resize(components * width);
  s.jet_observables.resize(observables * width);
}

// The functional's residual of observable k: the model's observable minus
// the measured one, each computed by the model's own expression.
double functional_residual_of(const double* model_observables, const double* measured_observables, int k) {
  return model_observables[k] - measured_observables[k];
}

// The variance update's residual: a plain sum of two or more components
// subtracts the measured components one after the other from the model sum.
double variance_residual_of(const ModelContext& c, const ModelTrajectory& measured, int j,
                            const double* model_observables, const double* measured_observables, int k) {
  const std::vector<int>& sum = c.model->observable_sums[static_cast<size_t>(k)];
  if (sum.size() < 2) return functional_residual_of(model_observables, measured_observables, k);
  double r = model_observables[k];
  for (const int position : sum) r = r - measured.row(c.model->components[static_cast<size_t>(position)])[j];
  return r;
}

bool is_usable_variance(double v) { return std::isfinite(v) && v > 0.0 && std::isfinite(1.0 / v); }

}  // namespace

void integrate_model(const ModelContext& c, const double* parameters, ModelScratch& s) {
  s.trajectory.resize(static_cast<int>(c.model->states.size()), column_count(c));
  c.module->integrate(c.initial_state.data(), parameters, c.model->steps, c.model->final_time, s.trajectory.rows.data());
}

void model_observables_at(const ModelContext& c, const ModelTrajectory& t, int j, double* out, ModelScratch& s) {
  size_scratch(c, s);
  for (size_t k = 0; k < c.model->components.size(); ++k) s.components[k] = t.row(c.model->components[k])[j];
  c.module->observe(s.components.data(), out);
}

double model_functional(const ModelContext& c, const ModelTrajectory& model, const double* variances,
                        ModelScratch& s) {
  const int count = c.observable_count();
  std::vector<double> weights(static_cast<size_t>(count)), m(static_cast<size_t>(count)), d(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) weights[static_cast<size_t>(k)] = 1.0 / variances[k];
  double sum = 0.0;
  for (const int j : c.plan) {
    model_observables_at(c, model, j, m.data(), s);
    model_observables_at(c, *c.measured, j, d.data(), s);
    for (int k = 0; k < count; ++k) {
      const double r = functional_residual_of(m.data(), d.data(), k);
      sum = sum + (weights[static_cast<size_t>(k)] * r) * r;
    }
  }
  return sum;
}

double evaluate_model_parameters(const ModelContext& c, const double* parameters, const double* variances,
                                 ModelScratch& s) {
  integrate_model(c, parameters, s);
  return model_functional(c, s.trajectory, variances, s);
}

void update_model_variances(const ModelContext& c, const double* best, ModelScratch& s, double* variances) {
  const int count = c.observable_count();
  const double factor = 1.0 / c.model->variance_divisor;
  std::vector<double> updated(static_cast<size_t>(count), 0.0), m(static_cast<size_t>(count)), d(static_cast<size_t>(count));
  integrate_model(c, best, s);
  for (const int j : c.plan) {
    model_observables_at(c, s.trajectory, j, m.data(), s);
    model_observables_at(c, *c.measured, j, d.data(), s);
    for (int k = 0; k < count; ++k) {
      const double r = variance_residual_of(c, *c.measured, j, m.data(), d.data(), k);
      updated[static_cast<size_t>(k)] = updated[static_cast<size_t>(k)] + factor * (r * r);
    }
  }
  for (int k = 0; k < count; ++k) {
    if (c.plan.empty() || is_usable_variance(updated[static_cast<size_t>(k)])) variances[k] = updated[static_cast<size_t>(k)];
  }
}

void model_weighted_residuals(const ModelContext& c, const double* scales, const double* parameters,
                              double* residuals, double* jacobian, ModelScratch& s) {
  const int count = c.observable_count();
  const int p_count = c.parameter_count();
  std::vector<double> d(static_cast<size_t>(count));
  if (jacobian == nullptr) {
    // 1. Values only: the plain double integration.
    std::vector<double> m(static_cast<size_t>(count));
    integrate_model(c, parameters, s);
    for (int point = 0; point < c.plan.count; ++point) {
      const int j = c.plan.indices[static_cast<size_t>(point)];
      model_observables_at(c, s.trajectory, j, m.data(), s);
      model_observables_at(c, *c.measured, j, d.data(), s);
      for (int k = 0; k < count; ++k) residuals[count * point + k] = scales[k] * (m[static_cast<size_t>(k)] - d[static_cast<size_t>(k)]);
    }
    return;
  }
  // 2. Each parameter seeds its own derivative direction; one integration
  //    carries the values and every derivative.
  const size_t width = 1 + static_cast<size_t>(p_count);
  const size_t states = c.model->states.size();
  const size_t columns = static_cast<size_t>(column_count(c));
  s.jets.resize(states * columns * width);
  s.jet_rows.resize(states);
  for (size_t r = 0; r < states; ++r) s.jet_rows[r] = s.jets.data() + r * columns * width;
  std::vector<double> seeded(static_cast<size_t>(p_count) * width, 0.0);
  for (int g = 0; g < p_count; ++g) {
    seeded[static_cast<size_t>(g) * width] = parameters[g];
    seeded[static_cast<size_t>(g) * width + 1 + static_cast<size_t>(g)] = 1.0;
  }
  c.module->integrate_derivatives(c.initial_state.data(), seeded.data(), c.model->steps, c.model->final_time,
                                  s.jet_rows.data());
  // 3. At each point the observables with their derivatives, then
  //    scale * (value - measured) and scale * derivative.
  size_scratch(c, s);
  for (int point = 0; point < c.plan.count; ++point) {
    const int j = c.plan.indices[static_cast<size_t>(point)];
    for (size_t k = 0; k < c.model->components.size(); ++k) {
      const double* source = s.jet_rows[static_cast<size_t>(c.model->components[k])] + static_cast<size_t>(j) * width;
      std::copy(source, source + width, s.jet_components.begin() + static_cast<std::ptrdiff_t>(k * width));
    }
    c.module->observe_derivatives(s.jet_components.data(), s.jet_observables.data());
    model_observables_at(c, *c.measured, j, d.data(), s);
    for (int k = 0; k < count; ++k) {
      const double* o = s.jet_observables.data() + static_cast<size_t>(k) * width;
      const int row = count * point + k;
      residuals[row] = scales[k] * (o[0] - d[static_cast<size_t>(k)]);
      for (int g = 0; g < p_count; ++g) jacobian[row * p_count + g] = scales[k] * o[1 + g];
    }
  }
}

namespace {

// The functional's residuals as one Ceres block of the model's parameters.
class ModelResidualCost final : public ceres::CostFunction {
 public:
  ModelResidualCost(const ModelContext& context, std::vector<double> scales, ModelScratch& scratch)
      : context_(context), scales_(std::move(scales)), scratch_(scratch) {
    set_num_residuals(context.observable_count() * context.plan.count);
    mutable_parameter_block_sizes()->push_back(context.parameter_count());
  }

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    ++evaluations_;
    const bool with_jacobian = jacobians != nullptr && jacobians[0] != nullptr;
    model_weighted_residuals(context_, scales_.data(), parameters[0], residuals,
                             with_jacobian ? jacobians[0] : nullptr, scratch_);
    if (with_jacobian) {
      for (int i = 0; i < num_residuals() * context_.parameter_count(); ++i) {
        if (!std::isfinite(jacobians[0][i])) return false;
      }
    }
    // A non-finite residual makes the trust region reject the step.
    for (int i = 0; i < num_residuals(); ++i) {
      if (!std::isfinite(residuals[i])) return false;
    }
    return true;
  }

  int evaluations() const { return evaluations_; }
  const std::vector<double>& scales() const { return scales_; }

 private:
  const ModelContext& context_;
  std::vector<double> scales_;
  ModelScratch& scratch_;
  mutable int evaluations_ = 0;
};

// Hands every accepted iteration (and the start) to the fit's observer.
class ModelIterationRelay final : public ceres::IterationCallback {
 public:
  ModelIterationRelay(FitObserver* observer, const ModelResidualCost& cost) : observer_(observer), cost_(cost) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& summary) override {
    // Ceres' cost is half the sum of squares.
    if (summary.step_is_successful || summary.iteration == 0) {
      observer_->fit_iteration(summary.iteration, 2.0 * summary.cost, cost_.evaluations());
    }
    return ceres::SOLVER_CONTINUE;
  }

 private:
  FitObserver* observer_;
  const ModelResidualCost& cost_;
};

// Stops a solve when a watched parameter has sat exactly on a bound for two
// accepted steps in a row.
class ModelBoundWatcher final : public ceres::IterationCallback {
 public:
  ModelBoundWatcher(const std::vector<double>& x, const std::vector<double>& low, const std::vector<double>& high)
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
  const std::vector<double>& x_;
  const std::vector<double>& low_;
  const std::vector<double>& high_;
  std::vector<bool> watched_;
  std::vector<int> streak_;
  bool stopped_ = false;
};

void quiet_solver_logging() {
  static std::once_flag once;
  std::call_once(once, [] { FLAGS_minloglevel = google::GLOG_FATAL; });
}

}  // namespace

ModelFit fit_model_least_squares(const ModelContext& c, const double* variances, const std::vector<double>& exact,
                                 const std::vector<double>& start, const LeastSquaresOptions& options,
                                 ModelScratch& scratch, FitObserver* observer, int held_parameter) {
  throw_if_invalid(options);
  quiet_solver_logging();
  const int p_count = c.parameter_count();
  const size_t n = static_cast<size_t>(p_count);
  if (held_parameter < -1 || held_parameter >= p_count) {
    throw std::invalid_argument("the held parameter must be one of the model's " + std::to_string(p_count));
  }
  ModelFit fit;
  // 1. The start, moved into the box.
  std::vector<double> low(n), high(n);
  fit.estimate.resize(n);
  for (size_t j = 0; j < n; ++j) {
    low[j] = box_low(exact[j]);
    high[j] = box_high(exact[j]);
    fit.estimate[j] = std::clamp(start[j], low[j], high[j]);
  }
  if (c.plan.empty()) {
    fit.usable = true;
    return fit;
  }
  if (held_parameter >= 0 && p_count == 1) {
    fit.functional = evaluate_model_parameters(c, fit.estimate.data(), variances, scratch);
    fit.usable = std::isfinite(fit.functional);
    if (!fit.usable) fit.failure_reason = "the held parameter set has a non-finite functional";
    return fit;
  }

  // 2. One residual block with the box as its bounds.
  std::vector<double> scales(static_cast<size_t>(c.observable_count()));
  for (size_t k = 0; k < scales.size(); ++k) scales[k] = std::sqrt(1.0 / variances[k]);
  ModelResidualCost cost(c, scales, scratch);
  ceres::Problem::Options problem_options;
  problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  problem.AddResidualBlock(&cost, nullptr, fit.estimate.data());
  for (int j = 0; j < p_count; ++j) {
    problem.SetParameterLowerBound(fit.estimate.data(), j, low[static_cast<size_t>(j)]);
    problem.SetParameterUpperBound(fit.estimate.data(), j, high[static_cast<size_t>(j)]);
  }

  // 3. Levenberg-Marquardt on dense QR in Eigen, one thread, quiet; a step
  //    that leaves the box is cut back onto it.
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
  solver_options.max_num_line_search_step_size_iterations = 0;
  solver_options.update_state_every_iteration = true;
  ModelIterationRelay relay(observer, cost);
  if (observer != nullptr) solver_options.callbacks.push_back(&relay);
  ModelBoundWatcher watcher(fit.estimate, low, high);
  solver_options.callbacks.push_back(&watcher);

  // 4. Rounds of the solver, holding a parameter on its bound while the
  //    gradient pushes it outward; a held parameter whose gradient turns
  //    inward is let go and no longer watched; after every round a free
  //    parameter on a bound with the gradient pushing outward is held.
  //    The caller's held parameter is held throughout.
  std::vector<bool> held(n, false), let_go(n, false);
  if (held_parameter >= 0) held[static_cast<size_t>(held_parameter)] = true;
  std::vector<std::unique_ptr<ceres::Manifold>> holds;
  const int residual_count = cost.num_residuals();
  std::vector<double> residuals(static_cast<size_t>(residual_count)), jacobian(static_cast<size_t>(residual_count) * n);
  for (int round = 0; round < 2 * p_count + 1; ++round) {
    // 4a. The held parameters become constant.
    std::vector<int> constant;
    for (int j = 0; j < p_count; ++j) {
      if (held[static_cast<size_t>(j)]) constant.push_back(j);
    }
    if (static_cast<int>(constant.size()) == p_count) {
      problem.SetParameterBlockConstant(fit.estimate.data());
    } else {
      holds.push_back(constant.empty() ? nullptr : std::make_unique<ceres::SubsetManifold>(p_count, constant));
      problem.SetManifold(fit.estimate.data(), holds.back().get());
    }
    // 4b. One solve, stopped early when a free parameter settles on a bound.
    watcher.watch(held, let_go);
    ceres::Solver::Summary summary;
    if (static_cast<int>(constant.size()) < p_count) {
      ceres::Solve(solver_options, &problem, &summary);
      fit.iterations += std::max(0, static_cast<int>(summary.iterations.size()) - 1);
      if (summary.termination_type == ceres::FAILURE || summary.termination_type == ceres::USER_FAILURE) {
        fit.evaluations = cost.evaluations();
        fit.failure_reason = "least-squares fit failed: " + summary.message;
        return fit;
      }
    }
    problem.SetParameterBlockVariable(fit.estimate.data());
    // 4c. Which bounds the gradient J^T r pushes against now.
    model_weighted_residuals(c, cost.scales().data(), fit.estimate.data(), residuals.data(), jacobian.data(), scratch);
    bool changed = false;
    for (size_t j = 0; j < n; ++j) {
      double gradient = 0.0;
      for (int i = 0; i < residual_count; ++i) gradient += jacobian[static_cast<size_t>(i) * n + j] * residuals[static_cast<size_t>(i)];
      const bool pushed_out = (fit.estimate[j] == low[j] && gradient > 0.0) || (fit.estimate[j] == high[j] && gradient < 0.0);
      const bool on_bound = fit.estimate[j] == low[j] || fit.estimate[j] == high[j];
      if (static_cast<int>(j) == held_parameter) continue;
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

  // 5. The functional of the result exactly as a search computes it.
  fit.functional = evaluate_model_parameters(c, fit.estimate.data(), variances, scratch);
  fit.usable = std::isfinite(fit.functional);
  if (!fit.usable) fit.failure_reason = "least-squares fit ended at a parameter set with a non-finite functional";
  return fit;
}

ModelErrors model_error_measures(const std::vector<double>& exact, const std::vector<double>& estimate) {
  ModelErrors e;
  for (size_t j = 0; j < exact.size(); ++j) e.relative_errors.push_back(std::fabs(exact[j] - estimate[j]) / exact[j]);
  double deviation_sum = 0.0;
  for (size_t j = 0; j < exact.size(); ++j) {
    const double d = exact[j] - estimate[j];
    deviation_sum = deviation_sum + d * d;
  }
  double exact_sum = 0.0;
  for (const double x : exact) exact_sum = exact_sum + x * x;
  e.common_relative_error = std::sqrt(deviation_sum) / std::sqrt(exact_sum);
  return e;
}

}  // namespace estimator
