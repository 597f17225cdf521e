/*
 * Instantiates the shared formula template for plain double, one state per call.
 */
#include "model/model_derivatives.h"

#include "model/model_formulas.h"

namespace estimator {

void model_derivatives(const double* y, const double* p, double* derivatives) {
  model_formulas::slope(y, p, derivatives);
}

}  // namespace estimator
