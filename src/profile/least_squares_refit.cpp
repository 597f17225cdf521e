/*
 * Builds fitters that repeat a least-squares fit with one parameter pinned, as a profile needs at
 * each of its points. Each public factory checks its options and any array whose length can vary,
 * then packs context, variances and options into a closure that ProfileRefit presents as a
 * ConstrainedFitter. A call to fit copies the start, writes the held value into it, runs the fit
 * and returns estimate, functional and usability. Work buffers belong to the fitter and are reused
 * from call to call. model_profile_problem gathers the matching description of a model's profile.
 */
#include "profile/least_squares_refit.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace estimator {

namespace {

// Both fits take their variances as one array and are otherwise alike.
using VarianceFit = LeastSquaresFit (*)(const MeasurementContext&, const double*, const parameter_set&,
                                        const parameter_set&, const LeastSquaresOptions&, EvaluationBuffers&,
                                        FitObserver*);

// The built-in model's four parameters from a start of any length (the
// continuation passes its own points' genes, four of them).
parameter_set builtin_parameters(const std::vector<double>& start) {
  // Checked before the copy, which would write past the fixed-size array if the start were longer
  // and leave zeros if it were shorter.
  if (start.size() != static_cast<size_t>(parameter_count)) {
    throw std::invalid_argument("a re-fit of the built-in model needs four parameters");
  }
  parameter_set p{};
  std::copy(start.begin(), start.end(), p.begin());
  return p;
}

// A profile's re-fit of any model: `fit_once(held, value, start)` is one
// bounded least-squares fit with parameter `held` kept at `value` (-1:
// none), on the fitter's own buffers. One thread at a time per fitter.
template <class FitOnce>
class ProfileRefit final : public ConstrainedFitter {
 public:
  // Moved, not copied: the closures own their buffers through a unique_ptr and so cannot be
  // copied.
  explicit ProfileRefit(FitOnce fit_once) : fit_once_(std::move(fit_once)) {}
  ConstrainedFit fit(int held, double value, const std::vector<double>& start) override {
    return fit_once_(held, value, start);
  }

 private:
  FitOnce fit_once_;
};

// Deduces the closure's type, which has no name a caller could write, and hides it behind the
// interface.
template <class FitOnce>
std::unique_ptr<ConstrainedFitter> make_refit(FitOnce fit_once) {
  return std::make_unique<ProfileRefit<FitOnce>>(std::move(fit_once));
}

// The built-in model's re-fit: the held parameter is held by the options.
// The context is copied: the pointers in it must outlive the fitter.
std::unique_ptr<ConstrainedFitter> make_builtin_refit(VarianceFit fit_of, const MeasurementContext& context,
                                                      std::vector<double> variances, const parameter_set& exact,
                                                      const LeastSquaresOptions& options) {
  // The closure owns the variances as well as the buffers, so the caller's array may go away after
  // construction. The buffers sit behind a pointer because the closure's members are const during
  // a call, while the object pointed to can still be changed.
  return make_refit([fit_of, context, variances = std::move(variances), exact, options,
                     buffers = std::make_unique<EvaluationBuffers>()](int held, double value,
                                                                        const std::vector<double>& start) {
    // A fresh copy per call, so that the parameter held in one fit does not stay held in the next.
    LeastSquaresOptions how = options;
    // One bit per parameter: holding parameter 2 gives 1u << 2 = 4, and -1 gives 0, which leaves
    // all of them free. This replaces any mask in the options passed to the factory.
    how.held_parameters = held >= 0 ? 1u << held : 0u;
    parameter_set from = builtin_parameters(start);
    // The mask only says which parameter is held; its value travels in the start.
    if (held >= 0) from[held] = value;
    const LeastSquaresFit fit = fit_of(context, variances.data(), exact, from, how, *buffers, nullptr);
    // A fit that did not succeed is reported through `usable`, so the caller must look at it
    // before using the other two fields.
    return ConstrainedFit{{fit.estimate.begin(), fit.estimate.end()}, fit.functional, fit.usable};
  });
}

// A model file's re-fit: `variances` one per observable, or (`per_point`)
// one per residual. The context is copied: what it points to must outlive
// the fitter.
std::unique_ptr<ConstrainedFitter> make_model_refit(const ModelContext& context, std::vector<double> variances,
                                                    bool per_point, const std::vector<double>& exact,
                                                    const LeastSquaresOptions& options) {
  return make_refit([context, variances = std::move(variances), per_point, exact, options,
                     scratch = std::make_unique<ModelScratch>()](int held, double value,
                                                                 const std::vector<double>& start) {
    std::vector<double> from = start;
    // Here the held index goes to the fit as its last argument, not through the options; -1 skips
    // this write and is passed on unchanged.
    if (held >= 0) from[static_cast<size_t>(held)] = value;
    // Both fits receive a bare pointer, so `per_point` must agree with the length of `variances`:
    // one value per observable, or that number times the points of the plan.
    ModelFit fit = per_point ? fit_model_least_squares_point_weighted(context, variances.data(), exact, from, options,
                                                                      *scratch, nullptr, held)
                             : fit_model_least_squares(context, variances.data(), exact, from, options, *scratch,
                                                       nullptr, held);
    return ConstrainedFit{std::move(fit.estimate), fit.functional, fit.usable};
  });
}

}  // namespace

// Sets only the three stopping tolerances; the other options keep their defaults.
LeastSquaresOptions profile_refit_options() {
  LeastSquaresOptions options;
  options.function_tolerance = 1e-12;
  options.gradient_tolerance = 1e-12;
  options.parameter_tolerance = 1e-12;
  return options;
}

// The array type fixes the number of variances, so only the options need a check.
std::unique_ptr<ConstrainedFitter> make_least_squares_refit(const MeasurementContext& context,
                                                            const std::array<double, observable_count>& variance_estimates,
                                                            const parameter_set& exact_parameters,
                                                            const LeastSquaresOptions& options) {
  throw_if_invalid(options);
  return make_builtin_refit(&fit_least_squares, context,
                            std::vector<double>(variance_estimates.begin(), variance_estimates.end()), exact_parameters,
                            options);
}

std::unique_ptr<ConstrainedFitter> make_point_weighted_refit(const MeasurementContext& context,
                                                             const std::vector<double>& point_variances,
                                                             const parameter_set& exact_parameters,
                                                             const LeastSquaresOptions& options) {
  throw_if_invalid(options);
  // The fit sees only a pointer and could not notice a short array. A plan of 5 points needs 15
  // values.
  if (point_variances.size() != static_cast<size_t>(3 * context.plan.count)) {
    throw std::invalid_argument("the per-point variances must hold 3 per point of the plan");
  }
  return make_builtin_refit(&fit_least_squares_point_weighted, context, point_variances, exact_parameters, options);
}

std::unique_ptr<ConstrainedFitter> make_model_least_squares_refit(const ModelContext& context,
                                                                  const std::vector<double>& variance_estimates,
                                                                  const std::vector<double>& exact_parameters,
                                                                  const LeastSquaresOptions& options) {
  throw_if_invalid(options);
  // Both lengths are checked here because the closure later passes the variances without their
  // size. The start given to each fit is not covered: it must hold one value per parameter.
  if (variance_estimates.size() != static_cast<size_t>(context.observable_count()) ||
      exact_parameters.size() != static_cast<size_t>(context.parameter_count())) {
    throw std::invalid_argument("the model's re-fit needs one variance per observable and one exact value per parameter");
  }
  return make_model_refit(context, variance_estimates, false, exact_parameters, options);
}

std::unique_ptr<ConstrainedFitter> make_model_point_weighted_refit(const ModelContext& context,
                                                                   const std::vector<double>& point_variances,
                                                                   const std::vector<double>& exact_parameters,
                                                                   const LeastSquaresOptions& options) {
  throw_if_invalid(options);
  // One variance per residual: 2 observables at 10 points need 20 values. Passing one per
  // observable, as for the unweighted re-fit, is rejected unless the plan has a single point.
  if (point_variances.size() != static_cast<size_t>(context.observable_count() * context.plan.count) ||
      exact_parameters.size() != static_cast<size_t>(context.parameter_count())) {
    throw std::invalid_argument("the model's weighted re-fit needs one variance per observable and point, and one "
                                "exact value per parameter");
  }
  return make_model_refit(context, point_variances, true, exact_parameters, options);
}

// Exact values, bounds and point count come from the inputs, estimate and variances from the
// result, so both must belong to the same experiment on `model`. Nothing is checked here, and the
// per-parameter arrays must follow the order of `model.parameters`.
ProfileProblem model_profile_problem(const ModelDefinition& model, const ModelExperimentInputs& inputs,
                                     const ModelExperimentResult& result, int32_t seed) {
  ProfileProblem problem;
  problem.exact_parameters = inputs.exact_parameters;
  problem.estimate = result.estimate;
  problem.parameter_names = model.parameters;
  problem.variance_estimates = result.variance_estimates;
  problem.point_count = inputs.plan.count;
  problem.variance_divisor = model.variance_divisor;
  problem.seed = seed;
  problem.lower_bounds = inputs.lower_bounds;
  problem.upper_bounds = inputs.upper_bounds;
  return problem;
}

}  // namespace estimator
