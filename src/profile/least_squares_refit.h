#pragma once

#include <memory>
#include <vector>

#include "estimation/evaluation_context.h"
#include "estimation/least_squares_solver.h"
#include "estimation/model_estimation.h"
#include "experiment/model_experiment.h"
#include "profile/profile_continuation.h"

namespace estimator {

// The tolerances of a profile's re-fits: looser than a single fit's, yet
// far inside the 1e-4 relative accuracy of the interval bounds (the misfit
// settles to about 1e-10 relative; see the brute-force test).
LeastSquaresOptions profile_refit_options();

// The profile's re-fit by the bounded least-squares solver under fixed
// variance estimates, inside 0.5 .. 1.5 times exact; a failed fit comes back unusable, never thrown. The fitter keeps its own buffers
// and a copy of `context` (whose start and measurements must outlive it); one thread at a time per
// fitter. Invalid options throw std::invalid_argument.
std::unique_ptr<ConstrainedFitter> make_least_squares_refit(const MeasurementContext& context,
                                                            const std::array<double, observable_count>& variance_estimates,
                                                            const parameter_set& exact_parameters,
                                                            const LeastSquaresOptions& options = profile_refit_options());

// The same re-fit of the weighted estimator's own objective under its
// per-point variances (3 per point of the context's plan).
std::unique_ptr<ConstrainedFitter> make_point_weighted_refit(const MeasurementContext& context,
                                                             const std::vector<double>& point_variances,
                                                             const parameter_set& exact_parameters,
                                                             const LeastSquaresOptions& options = profile_refit_options());

// The profile's re-fit on a model file's model: fit_model_least_squares
// with the held parameter kept, under fixed variance estimates (one per
// observable), inside the context's box; a failed fit comes back
// unusable, never thrown. The fitter keeps its own scratch and a copy of
// `context` (whose model, module and measurements must outlive it); one
// thread at a time per fitter. Invalid options, or variances or exact
// parameters of the wrong length, throw std::invalid_argument.
std::unique_ptr<ConstrainedFitter> make_model_least_squares_refit(
    const ModelContext& context, const std::vector<double>& variance_estimates,
    const std::vector<double>& exact_parameters, const LeastSquaresOptions& options = profile_refit_options());

// The same re-fit of the weighted estimator's own objective: under its
// per-point variances (observable_count per point of the plan).
std::unique_ptr<ConstrainedFitter> make_model_point_weighted_refit(
    const ModelContext& context, const std::vector<double>& point_variances,
    const std::vector<double>& exact_parameters, const LeastSquaresOptions& options = profile_refit_options());

// The profile problem of a finished experiment on a model: its exact
// parameters, estimate, names, last variance estimates, the plan's point
// count, the model's variance divisor and the run's seed.
ProfileProblem model_profile_problem(const ModelDefinition& model, const ModelExperimentInputs& inputs,
                                     const ModelExperimentResult& result, int32_t seed);

}  // namespace estimator
