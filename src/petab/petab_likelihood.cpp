/*
 * Evaluates noise densities and parameter priors as negative logarithms, together with the slopes
 * and curvatures that optimisation needs. Values are first moved to the scale on which their
 * density is defined, and a Jacobian term is added where the density is of the untransformed
 * value. Prior derivatives are formed by the linear value and then chained to the parameter's
 * scale, except for priors already stated on that scale. The functions keep no state, and
 * out-of-range inputs show up as NaN or infinity in the result.
 */
#include "petab/petab_likelihood.h"

#include <cmath>
#include <numbers>

namespace estimator {

namespace {

// x on the linear, natural-log or decimal-log scale that an observable's
// transformation or a parameter's scale (the same three names) stands for.
template <class Scale>
double on_scale(Scale scale, double x) {
  switch (scale) {
    case Scale::lin: return x;
    case Scale::log: return std::log(x);
    case Scale::log10: return std::log10(x);
  }
  return x;
}

// The density of m is that of its transform times the transform's
// derivative: 1 on lin, 1/m on log, 1/(m ln 10) on log10.
double log_jacobian(ObservableTransformation transformation, double m) {
  // These are negative logs of the derivative, hence the positive sign: a factor 1/m in the
  // density adds log(m) to the objective. For m = 1 on log10 the term is log(2.3026), about 0.834.
  switch (transformation) {
    case ObservableTransformation::lin: return 0.0;
    case ObservableTransformation::log: return std::log(m);
    case ObservableTransformation::log10: return std::log(m * std::numbers::ln10);
  }
  return 0.0;
}

// -log of a normal (sd) or Laplace (scale b) density of x about mu.
double negative_log_normal(double x, double mu, double sd) {
  const double z = (x - mu) / sd;
  return 0.5 * std::log(2.0 * std::numbers::pi * sd * sd) + 0.5 * z * z;
}
double negative_log_laplace(double x, double mu, double b) { return std::log(2.0 * b) + std::abs(x - mu) / b; }
// Zero at the kink of a Laplace prior, where the slope jumps between -1/b and 1/b, so a parameter
// sitting exactly at the centre gets no pull from it.
double prior_sign(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

double negative_log_uniform(double x, double low, double high) {
  // Both bounds are inside the range. A NaN x fails the comparisons and gives infinity. For the
  // range 0 to 10 the value inside is log(10), about 2.303.
  return x >= low && x <= high ? std::log(high - low) : INFINITY;
}

}  // namespace

PointLikelihood point_likelihood(double m, double s, double sigma, ObservableTransformation transformation,
                                 NoiseDistribution distribution) {
  const double tm = transformed(transformation, m);
  const double ts = transformed(transformation, s);
  PointLikelihood point;
  // Positive when the simulation lies above the measurement. With m = 1, s = 2 and sigma = 1 on a
  // linear scale the residual is 1, and the normal term below is 0.919 + 0.5 = 1.419.
  point.residual = (ts - tm) / sigma;
  // The Jacobian depends on the measurement only, so it shifts the objective by a constant and
  // adds nothing to the gradient.
  point.negative_log_likelihood =
      (distribution == NoiseDistribution::normal ? negative_log_normal(ts, tm, sigma)
                                                 : negative_log_laplace(ts, tm, sigma)) +
      log_jacobian(transformation, m);
  return point;
}

double transformed(ObservableTransformation transformation, double x) { return on_scale(transformation, x); }

double transformed_slope(ObservableTransformation transformation, double x) {
  switch (transformation) {
    case ObservableTransformation::lin: return 1.0;
    case ObservableTransformation::log: return 1.0 / x;
    case ObservableTransformation::log10: return 1.0 / (x * std::numbers::ln10);
  }
  return 1.0;
}

double to_parameter_scale(ParameterScale scale, double value) { return on_scale(scale, value); }

double negative_log_prior(const PetabParameter& parameter, double value) {
  // The pair's meaning follows the prior type: the bounds of a uniform, the mean and standard
  // deviation of a normal, or the location and scale of a Laplace. For the log and parameterScale
  // types these are on the log or parameter scale.
  const double a = parameter.prior_parameters[0];
  const double b = parameter.prior_parameters[1];
  const double scaled = to_parameter_scale(parameter.scale, value);
  switch (parameter.prior) {
    case PriorType::none: return 0.0;
    case PriorType::uniform: return negative_log_uniform(value, a, b);
    case PriorType::normal: return negative_log_normal(value, a, b);
    case PriorType::laplace: return negative_log_laplace(value, a, b);
    // log x is normal or Laplace: the density of x carries 1/x.
    case PriorType::log_normal: return negative_log_normal(std::log(value), a, b) + std::log(value);
    case PriorType::log_laplace: return negative_log_laplace(std::log(value), a, b) + std::log(value);
    // The parameterScale priors are densities of the scaled value itself, so no Jacobian term is
    // added here.
    case PriorType::parameter_scale_uniform: return negative_log_uniform(scaled, a, b);
    case PriorType::parameter_scale_normal: return negative_log_normal(scaled, a, b);
    case PriorType::parameter_scale_laplace: return negative_log_laplace(scaled, a, b);
  }
  return 0.0;
}

double from_parameter_scale(ParameterScale scale, double scaled) {
  switch (scale) {
    case ParameterScale::lin: return scaled;
    case ParameterScale::log: return std::exp(scaled);
    case ParameterScale::log10: return std::pow(10.0, scaled);
  }
  return scaled;
}

double linear_by_scaled(ParameterScale scale, double linear) {
  switch (scale) {
    case ParameterScale::lin: return 1.0;
    // The derivative of exp(scaled) is exp(scaled), which is the linear value already at hand. On
    // log10 a factor ln 10 joins it: at linear 100 the result is about 230.26.
    case ParameterScale::log: return linear;
    case ParameterScale::log10: return linear * std::numbers::ln10;
  }
  return 1.0;
}

double negative_log_prior_slope(const PetabParameter& parameter, double linear) {
  const double a = parameter.prior_parameters[0], b = parameter.prior_parameters[1];
  const double scaled = to_parameter_scale(parameter.scale, linear);
  const double by_scaled = linear_by_scaled(parameter.scale, linear);
  switch (parameter.prior) {
    case PriorType::none:
    case PriorType::uniform:
    // Flat priors have slope 0 outside their range as well, where negative_log_prior is infinite,
    // so the slope alone does not lead back into the range.
    case PriorType::parameter_scale_uniform: return 0.0;
    case PriorType::normal: return (linear - a) / (b * b) * by_scaled;
    case PriorType::laplace: return prior_sign(linear - a) / b * by_scaled;
    // The 1.0 comes from the log(value) Jacobian term, whose derivative is 1/linear. On a natural
    // log scale by_scaled cancels the division, leaving (log(linear) - a)/b^2 + 1.
    case PriorType::log_normal: return ((std::log(linear) - a) / (b * b) + 1.0) / linear * by_scaled;
    case PriorType::log_laplace: return (prior_sign(std::log(linear) - a) / b + 1.0) / linear * by_scaled;
    // Already a derivative by the scaled value, so by_scaled must not be applied.
    case PriorType::parameter_scale_normal: return (scaled - a) / (b * b);
    case PriorType::parameter_scale_laplace: return prior_sign(scaled - a) / b;
  }
  return 0.0;
}

namespace {

// d^2 linear / d scaled^2, at the linear value `linear`.
double linear_by_scaled_twice(ParameterScale scale, double linear) {
  switch (scale) {
    case ParameterScale::lin: return 0.0;
    case ParameterScale::log: return linear;
    case ParameterScale::log10: return linear * std::numbers::ln10 * std::numbers::ln10;
  }
  return 0.0;
}

}  // namespace

double negative_log_prior_curvature(const PetabParameter& parameter, double linear) {
  const double a = parameter.prior_parameters[0], b = parameter.prior_parameters[1];
  // 1. The density's first and second derivatives by the linear value
  //    (the parameterScale priors are on the scaled value: their curvature
  //    is their own).
  double first = 0.0, second = 0.0;
  switch (parameter.prior) {
    case PriorType::none:
    case PriorType::uniform:
    case PriorType::laplace:
    case PriorType::parameter_scale_uniform:
    case PriorType::parameter_scale_laplace: return 0.0;
    // Returns early because the chain rule below would transform a curvature that is already on
    // the parameter's scale.
    case PriorType::parameter_scale_normal: return 1.0 / (b * b);
    case PriorType::normal:
      first = (linear - a) / (b * b);
      second = 1.0 / (b * b);
      break;
    case PriorType::log_normal:
      first = ((std::log(linear) - a) / (b * b) + 1.0) / linear;
      // The quotient rule applied to `first`. With a = 0, b = 1 and linear = 1, first is 1 and
      // second is 0; on a natural log scale the result is then 0 * 1 + 1 * 1 = 1, which is 1/b^2
      // as expected for a normal in log x.
      second = (1.0 / (b * b) - (std::log(linear) - a) / (b * b) - 1.0) / (linear * linear);
      break;
    case PriorType::log_laplace:
      first = (prior_sign(std::log(linear) - a) / b + 1.0) / linear;
      // Away from the kink the sign is constant, so `first` is a constant over linear and its
      // derivative is -first/linear. On a natural log scale the two chain-rule terms then cancel
      // to 0.
      second = -first / linear;
      break;
  }
  // 2. The chain rule through the scale: P'' g'^2 + P' g''.
  const double by_scaled = linear_by_scaled(parameter.scale, linear);
  return second * by_scaled * by_scaled + first * linear_by_scaled_twice(parameter.scale, linear);
}

}  // namespace estimator
