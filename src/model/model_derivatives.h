#pragma once

namespace estimator {

// The right-hand side of the six-state model: writes the six derivatives of
// `state` under `parameters` (lambda_1, lambda_2, k_1, k_2). Pure; a state
// that makes a denominator of y5' zero gives a non-finite derivative.
void model_derivatives(const double* state, const double* parameters, double* derivatives);

}  // namespace estimator
