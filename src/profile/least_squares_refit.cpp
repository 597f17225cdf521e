/*
 * Adapts two least-squares fits, one with a variance per observable and one with a variance per
 * point, to the re-fit interface that a profile calls. A factory checks the inputs once, copies
 * the variances into a vector and picks the fit function; the class then runs that function for
 * each request with one parameter optionally held. The solver's working buffers live as long as
 * the fitter and are reused from one fit to the next.
 */
#include "profile/least_squares_refit.h"

#include <stdexcept>
#include <utility>

namespace estimator {

namespace {

// Both fits take their variances as one array and are otherwise alike.
using VarianceFit = LeastSquaresFit (*)(const MeasurementContext&, const double*, const parameter_set&,
                                        const parameter_set&, const LeastSquaresOptions&, EvaluationBuffers&,
                                        FitObserver*);

class LeastSquaresRefit final : public ConstrainedFitter {
 public:
  LeastSquaresRefit(VarianceFit fit_of, const MeasurementContext& context, std::vector<double> variances,
                    const parameter_set& exact, const LeastSquaresOptions& options)
      : fit_of_(fit_of), context_(context), variances_(std::move(variances)), exact_(exact), options_(options),
        buffers_(std::make_unique<EvaluationBuffers>()) {}

  // A negative `held` leaves all parameters free, and `value` is then ignored. Otherwise bit
  // `held` of the mask is set, so held = 2 gives mask 4, and the value goes into the starting
  // point, where the solver finds it. Options and start are copied, so one request leaves no trace
  // in the next.
  ConstrainedFit fit(int held, double value, const parameter_set& start) override {
    LeastSquaresOptions options = options_;
    options.held_parameters = held >= 0 ? 1u << held : 0u;
    parameter_set from = start;
    if (held >= 0) from[held] = value;
    const LeastSquaresFit fit = fit_of_(context_, variances_.data(), exact_, from, options, *buffers_, nullptr);
    return {fit.estimate, fit.functional, fit.usable};
  }

 private:
  VarianceFit fit_of_;
  MeasurementContext context_;  // a copy: the pointers in it must outlive the fitter
  // Owned here, because the fit receives a bare pointer to the elements on each call.
  std::vector<double> variances_;
  parameter_set exact_;
  LeastSquaresOptions options_;
  std::unique_ptr<EvaluationBuffers> buffers_;
};

}  // namespace

LeastSquaresOptions profile_refit_options() {
  LeastSquaresOptions options;
  options.function_tolerance = 1e-12;
  options.gradient_tolerance = 1e-12;
  options.parameter_tolerance = 1e-12;
  return options;
}

std::unique_ptr<ConstrainedFitter> make_least_squares_refit(const MeasurementContext& context,
                                                            const std::array<double, observable_count>& variance_estimates,
                                                            const parameter_set& exact_parameters,
                                                            const LeastSquaresOptions& options) {
  // Checked here, before the fitter exists, so that bad options surface at construction and not in
  // the middle of a profile.
  throw_if_invalid(options);
  return std::make_unique<LeastSquaresRefit>(&fit_least_squares, context,
                                             std::vector<double>(variance_estimates.begin(), variance_estimates.end()),
                                             exact_parameters, options);
}

std::unique_ptr<ConstrainedFitter> make_point_weighted_refit(const MeasurementContext& context,
                                                             const std::vector<double>& point_variances,
                                                             const parameter_set& exact_parameters,
                                                             const LeastSquaresOptions& options) {
  throw_if_invalid(options);
  // The fit gets a pointer without a length, so the size has to be verified here. A plan of 20
  // points needs exactly 60 variances; both shorter and longer vectors are refused.
  if (point_variances.size() != static_cast<size_t>(3 * context.plan.count)) {
    throw std::invalid_argument("the per-point variances must hold 3 per point of the plan");
  }
  return std::make_unique<LeastSquaresRefit>(&fit_least_squares_point_weighted, context, point_variances,
                                             exact_parameters, options);
}

}  // namespace estimator
