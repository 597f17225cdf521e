#pragma once

#include <string>
#include <vector>

#include "estimation/adaptive_model_evaluation.h"
#include "estimation/least_squares_solver.h"
#include "measurements/sampling_plan.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_module.h"

namespace estimator {

// The estimation of a model file's parameters, sized at run time. Every
// quantity is computed with the same operations in the same order as for the
// built-in model, so that the built-in model written as a model file gives
// the same bits: residuals are observable(model) - observable(measured), a
// plain sum's variance residual subtracts the measured components one after
// the other, weights are 1.0 / v, and each functional term is (w * r) * r.

// Row r of a model trajectory: column j is state r at t_j, j = 0 .. steps.
struct ModelTrajectory {
  int states = 0;
  int columns = 0;  // steps + 1
  std::vector<double> values;
  std::vector<double*> rows;
  // A cvodes model's observables use parameters: those it was made with.
  std::vector<double> parameters;

  void resize(int state_count, int column_count);
  const double* row(int r) const { return rows[static_cast<size_t>(r)]; }
};

// What every evaluation of a model reads: the model, its module, the start
// of every integration, the measured trajectory and the plan.
struct ModelContext {
  const ModelDefinition* model = nullptr;
  const ModelModule* module = nullptr;
  std::vector<double> initial_state;
  const ModelTrajectory* measured = nullptr;
  SamplingPlan plan;
  // The search box: one lower and one upper bound per parameter, or both
  // empty for the box of 0.5 to 1.5 times each exact value.
  std::vector<double> lower_bounds{}, upper_bounds{};
  // A cvodes model (no module): the time of each trajectory column, 0 and
  // then the plan's times (its indices are then 1 .. N), and whether the
  // initial state is the model's [initial_values], following the
  // parameters tried, rather than initial_state.
  std::vector<double> column_times{};
  bool model_initial_values = false;

  int parameter_count() const { return static_cast<int>(model->parameters.size()); }
  int observable_count() const { return static_cast<int>(model->observables.size()); }
};

// The least-squares box of parameter j: the context's bounds when given,
// else box_low/box_high of its exact value.
double model_box_low(const ModelContext& context, const std::vector<double>& exact, size_t j);
double model_box_high(const ModelContext& context, const std::vector<double>& exact, size_t j);

// Scratch of one evaluating thread: the latest trajectory and derivatives.
struct ModelScratch {
  ModelTrajectory trajectory;        // of the latest integrate_model call
  std::vector<double> jets;          // states x columns x (1 + P)
  std::vector<double*> jet_rows;
  std::vector<double> components, observables, jet_components, jet_observables;
  std::vector<double> weights, model_point, measured_point;  // the functional's, one per observable
  AdaptiveSlot adaptive;             // a cvodes model's solver and buffers
};

// Integrates the model under `parameters` over the whole grid (a cvodes
// model: at the column times; a failure leaves NaN) into
// scratch.trajectory (sized on first use).
void integrate_model(const ModelContext& context, const double* parameters, ModelScratch& scratch);

// The observables at grid index j of `trajectory` (one per observable).
void model_observables_at(const ModelContext& context, const ModelTrajectory& trajectory, int j, double* out,
                          ModelScratch& scratch);

// Sum over the plan (ascending) and the observables of (w * r) * r with
// w = 1.0 / variance; non-finite model values give a non-finite result.
double model_functional(const ModelContext& context, const ModelTrajectory& model, const double* variances,
                        ModelScratch& scratch);

// Integrates `parameters` and returns their functional.
double evaluate_model_parameters(const ModelContext& context, const double* parameters, const double* variances,
                                 ModelScratch& scratch);

// The variance update from `best`: per observable the sum over the plan of
// (1 / divisor) * (r * r); an estimate that is zero, not finite or whose
// weight would not be finite keeps its previous value (an empty plan makes
// every estimate 0).
void update_model_variances(const ModelContext& context, const double* best, ModelScratch& scratch,
                            double* variances);

// The weighted residuals sqrt(1 / v_k) * r (point-major) and, when
// `jacobian` is not null, their derivatives (row-major, residual by
// parameter) by forward-mode differentiation through the same integration.
void model_weighted_residuals(const ModelContext& context, const double* scales, const double* parameters,
                              double* residuals, double* jacobian, ModelScratch& scratch);

// The same residuals under one scale per residual (point p, observable k
// at observable_count * p + k), as the weighted estimator's per-point
// weights need.
void model_point_weighted_residuals(const ModelContext& context, const double* point_scales, const double* parameters,
                                    double* residuals, double* jacobian, ModelScratch& scratch);

// The weighted estimator's objective on a model: the sum over the plan
// (position p) and the observables of (w * r) * r with w = 1.0 /
// point_variances[observable_count * p + k]; a variance of +infinity gives
// the point no weight.
double model_point_weighted_functional(const ModelContext& context, const ModelTrajectory& model,
                                       const double* point_variances, ModelScratch& scratch);

// The variance function of every observable at grid index j of `model`,
// linearised in the measured components: the sum over the components, in
// their order, of (d observable / d c * c)^2, components with a zero
// derivative left out (for a plain sum y0 + y2: y0 * y0 + y2 * y2).
void model_variance_functions(const ModelContext& context, const ModelTrajectory& model, int j,
                              ModelScratch& scratch, double* phi);

// One reweighting of the weighted estimator on a model from `estimate`, as
// for the built-in model: scales[k] becomes (1 / divisor) times the sum over
// the plan of r^2 / phi (kept when that is zero or not finite),
// point_variances (observable_count per point) become scales[k] * phi, or
// +infinity (no weight) where phi is zero or not finite. Returns the number
// of points left without a weight for some observable.
int update_model_point_variances(const ModelContext& context, const double* estimate, ModelScratch& scratch,
                                 double* scales, double* point_variances);

// A bounded least-squares fit of a model: as fit_least_squares (the same
// solver, box, bound holding and stopping: run_bounded_fit), sized by the
// model. With `held_parameter` (0 .. P - 1) that parameter stays at the
// start's value (moved into the box) and only the others are fitted, as a
// profile's constrained re-fit needs; -1: all are fitted. (Options'
// held_parameters names the built-in model's four only and is ignored here.)
struct ModelFit {
  std::vector<double> estimate;
  double functional = 0.0;
  int iterations = 0;
  int evaluations = 0;
  bool usable = false;
  std::string failure_reason;
};
ModelFit fit_model_least_squares(const ModelContext& context, const double* variances,
                                 const std::vector<double>& exact, const std::vector<double>& start,
                                 const LeastSquaresOptions& options, ModelScratch& scratch,
                                 FitObserver* observer = nullptr, int held_parameter = -1);

// The same fit under per-point variances (observable_count per point of the
// plan), judged by model_point_weighted_functional.
ModelFit fit_model_least_squares_point_weighted(const ModelContext& context, const double* point_variances,
                                                const std::vector<double>& exact, const std::vector<double>& start,
                                                const LeastSquaresOptions& options, ModelScratch& scratch,
                                                FitObserver* observer = nullptr, int held_parameter = -1);

// |exact - estimate| / exact per parameter and the norm of the difference
// over the norm of exact, as for the built-in model.
struct ModelErrors {
  std::vector<double> relative_errors;
  double common_relative_error = 0.0;
};
ModelErrors model_error_measures(const std::vector<double>& exact, const std::vector<double>& estimate);

}  // namespace estimator
