/*
 * Adapts the two least-squares fits for a model file's model to the ConstrainedFitter interface,
 * so that a profile walk can hold one parameter and re-fit the rest. Both factories check the
 * options and lengths, then build the same class with a flag saying whether the variances are per
 * observable or per residual, and each fit call picks its solver by that flag. A separate function
 * gathers a finished run's data into the problem that a profile works on.
 */
#include "profile/model_refit.h"

#include <stdexcept>

namespace estimator {

namespace {

// `variances_`: one per observable, or (per_point_) one per residual.
class ModelLeastSquaresRefit final : public ConstrainedFitter {
 public:
  ModelLeastSquaresRefit(const ModelContext& context, const std::vector<double>& variances, bool per_point,
                         const std::vector<double>& exact, const LeastSquaresOptions& options)
      : context_(context), variances_(variances), per_point_(per_point), exact_(exact), options_(options),
        scratch_(std::make_unique<ModelScratch>()) {}

  ConstrainedFit fit(int held, double value, const std::vector<double>& start) override {
    // The held entry is overwritten in a copy, so the fit starts on the constraint and the
    // caller's start is left alone. With held at -1 nothing is overwritten and value goes unused,
    // which makes the fit a free one.
    std::vector<double> from = start;
    if (held >= 0) from[static_cast<size_t>(held)] = value;
    ModelFit fit = per_point_ ? fit_model_least_squares_point_weighted(context_, variances_.data(), exact_, from,
                                                                       options_, *scratch_, nullptr, held)
                              : fit_model_least_squares(context_, variances_.data(), exact_, from, options_,
                                                        *scratch_, nullptr, held);
    // An unusable fit still hands on its estimate and functional, so a caller has to test the last
    // field before it relies on the misfit.
    return {std::move(fit.estimate), fit.functional, fit.usable};
  }

 private:
  ModelContext context_;  // a copy: what it points to must outlive the fitter
  // The solvers receive these through data() with no length, so the size has to be checked before
  // construction, as both factories do.
  std::vector<double> variances_;
  bool per_point_;
  std::vector<double> exact_;
  LeastSquaresOptions options_;
  std::unique_ptr<ModelScratch> scratch_;
};

}  // namespace

std::unique_ptr<ConstrainedFitter> make_model_least_squares_refit(const ModelContext& context,
                                                                  const std::vector<double>& variance_estimates,
                                                                  const std::vector<double>& exact_parameters,
                                                                  const LeastSquaresOptions& options) {
  throw_if_invalid(options);
  if (variance_estimates.size() != static_cast<size_t>(context.observable_count()) ||
      exact_parameters.size() != static_cast<size_t>(context.parameter_count())) {
    throw std::invalid_argument("the model's re-fit needs one variance per observable and one exact value per parameter");
  }
  return std::make_unique<ModelLeastSquaresRefit>(context, variance_estimates, false, exact_parameters, options);
}

std::unique_ptr<ConstrainedFitter> make_model_point_weighted_refit(const ModelContext& context,
                                                                   const std::vector<double>& point_variances,
                                                                   const std::vector<double>& exact_parameters,
                                                                   const LeastSquaresOptions& options) {
  throw_if_invalid(options);
  // Per-point weights need one entry for each observable at each plan point: 3 observables over 20
  // points make 60.
  if (point_variances.size() != static_cast<size_t>(context.observable_count() * context.plan.count) ||
      exact_parameters.size() != static_cast<size_t>(context.parameter_count())) {
    throw std::invalid_argument("the model's weighted re-fit needs one variance per observable and point, and one "
                                "exact value per parameter");
  }
  return std::make_unique<ModelLeastSquaresRefit>(context, point_variances, true, exact_parameters, options);
}

ProfileProblem model_profile_problem(const ModelDefinition& model, const ModelExperimentInputs& inputs,
                                     const ModelExperimentResult& result, int32_t seed) {
  ProfileProblem problem;
  problem.exact_parameters = inputs.exact_parameters;
  problem.estimate = result.estimate;
  problem.parameter_names = model.parameters;
  problem.variance_estimates = result.variance_estimates;
  // These two set the chi-square scale, point_count / variance_divisor: 40 points with a divisor
  // of 2 turn a misfit difference of 0.1 into 2.
  problem.point_count = inputs.plan.count;
  problem.variance_divisor = model.variance_divisor;
  problem.seed = seed;
  return problem;
}

}  // namespace estimator
