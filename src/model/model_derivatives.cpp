#include "model/model_derivatives.h"

#include "model/model_formulas.h"

namespace estimator {

void model_derivatives(const double* y, const double* p, double* derivatives) {
  const auto d = model_formulas::evaluate(y[0], y[1], y[2], y[3], y[4], y[5], p[0], p[1], p[2], p[3]);
  derivatives[0] = d.d0;
  derivatives[1] = d.d1;
  derivatives[2] = d.d2;
  derivatives[3] = d.d3;
  derivatives[4] = d.d4;
  derivatives[5] = d.d5;
}

}  // namespace estimator
