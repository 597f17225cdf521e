#pragma once

#include "petab/petab_problem.h"

namespace estimator {

// One measurement point's contribution to the objective.
struct PointLikelihood {
  double negative_log_likelihood = 0.0;
  double residual = 0.0;  // (transformed s - transformed m) / sigma, signed
};

// The negative log-likelihood of measurement `m` given simulation `s` and
// noise `sigma` under the observable's transformation and distribution, as
// the PEtab format defines it (for a log transformation the density is of
// m itself, hence the m and ln 10 factors), and the normalised residual on
// the transformed scale. Pure; NaN or inf comes out where s <= 0 on a log
// scale or sigma <= 0, never an exception.
PointLikelihood point_likelihood(double m, double s, double sigma, ObservableTransformation transformation,
                                 NoiseDistribution distribution);

// The parameter's negative log prior density at `value` (linear scale),
// 0 for a parameter without an objective prior. Priors named
// parameterScale... are densities of the value on its parameterScale, the
// others of the linear value. Pure; inf outside a uniform prior's range.
double negative_log_prior(const PetabParameter& parameter, double value);

// `x` on the observable's transformation, and d transformed / d x. Pure;
// NaN or inf for x <= 0 on a log scale.
double transformed(ObservableTransformation transformation, double x);
double transformed_slope(ObservableTransformation transformation, double x);

// `value` (linear) on the parameter's scale, and back.
double to_parameter_scale(ParameterScale scale, double value);
double from_parameter_scale(ParameterScale scale, double scaled);

// d linear value / d scaled value, at the linear value `linear`.
double linear_by_scaled(ParameterScale scale, double linear);

// The derivative of negative_log_prior by the parameter's scaled value,
// at the linear value `linear`; 0 for a flat prior or none. Pure.
double negative_log_prior_slope(const PetabParameter& parameter, double linear);

// Its second derivative by the scaled value at the linear value `linear`:
// the prior's curvature on the parameter's scale; 0 for a flat prior or
// none and for a Laplace prior's kink-free sides. Pure.
double negative_log_prior_curvature(const PetabParameter& parameter, double linear);

}  // namespace estimator
