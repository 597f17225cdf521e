#include "profile/least_squares_refit.h"

#include <algorithm>
#include <vector>

#include "estimation/residual_jacobian.h"

namespace estimator {

namespace {

// Re-fits with an active set for the box: a parameter that starts on its
// bound is held there too, since the bounded trust region creeps along an
// active bound for dozens of iterations; if the gradient then shows that
// moving it inward lowers the misfit, the fit is repeated with it free.
class LeastSquaresRefit final : public ConstrainedFitter {
 public:
  LeastSquaresRefit(const MeasurementContext& context, const std::array<double, observable_count>& variances,
                    const parameter_set& exact, const LeastSquaresOptions& options)
      : context_(context), variances_(variances), exact_(exact), options_(options),
        buffers_(std::make_unique<EvaluationBuffers>()), residuals_(max_residual_count),
        jacobian_(static_cast<size_t>(max_residual_count) * parameter_count) {}

  ConstrainedFit fit(int held, double value, const parameter_set& start) override {
    // 1. The start in the box, the held value in place.
    parameter_set from{};
    for (int j = 0; j < parameter_count; ++j) from[j] = std::clamp(start[j], box_low(exact_[j]), box_high(exact_[j]));
    const unsigned held_mask = held >= 0 ? 1u << held : 0u;
    if (held >= 0) from[held] = value;
    // 2. Parameters on a bound held there as well.
    unsigned on_bound = 0;
    for (int j = 0; j < parameter_count; ++j) {
      if (j != held && (from[j] == box_low(exact_[j]) || from[j] == box_high(exact_[j]))) on_bound |= 1u << j;
    }
    LeastSquaresFit fit = solve(held_mask | on_bound, from);
    // 3. Released when the misfit falls inward (the gradient J^T r points out of the box).
    if (on_bound != 0 && fit.usable && inward_descent(fit.estimate, on_bound)) fit = solve(held_mask, fit.estimate);
    return {fit.estimate, fit.functional, fit.usable};
  }

 private:
  LeastSquaresFit solve(unsigned held_mask, const parameter_set& from) {
    LeastSquaresOptions options = options_;
    options.held_parameters = held_mask;
    return fit_least_squares(context_, variances_.data(), exact_, from, options, *buffers_);
  }

  bool inward_descent(const parameter_set& p, unsigned on_bound) {
    const int rows = weighted_residual_count(context_.plan);
    if (rows == 0) return false;
    weighted_residuals_and_jacobian(context_, residual_scales(variances_.data()), p, residuals_.data(), jacobian_.data());
    for (int j = 0; j < parameter_count; ++j) {
      if (!(on_bound & (1u << j))) continue;
      double gradient = 0.0;
      for (int i = 0; i < rows; ++i) gradient += jacobian_[i * parameter_count + j] * residuals_[i];
      const bool at_low = p[j] == box_low(exact_[j]);
      if ((at_low && gradient < 0.0) || (!at_low && gradient > 0.0)) return true;
    }
    return false;
  }

  MeasurementContext context_;  // a copy: the pointers in it must outlive the fitter
  std::array<double, observable_count> variances_;
  parameter_set exact_;
  LeastSquaresOptions options_;
  std::unique_ptr<EvaluationBuffers> buffers_;
  std::vector<double> residuals_, jacobian_;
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
  options.validate();
  return std::make_unique<LeastSquaresRefit>(context, variance_estimates, exact_parameters, options);
}

}  // namespace estimator
