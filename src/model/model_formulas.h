#pragma once

namespace estimator {

// The model's equations, written once for any arithmetic type T that has
// IEEE double +, -, *, / per element (double, or a vector of doubles).
// The grouping of every expression is part of the result: do not regroup.
namespace model_formulas {
// Internal linkage on purpose: the batch kernels compile this template for
// the same vector type under different instruction sets, and a shared
// (inline) instantiation would let the linker keep only one of them.
namespace {

template <class T>
struct Derivatives {
  T d0, d1, d2, d3, d4, d5;
};

// p0..p3 are lambda_1, lambda_2, k_1, k_2.
template <class T>
inline Derivatives<T> evaluate(const T& y0, const T& y1, const T& y2, const T& y3,
                               const T& y4, const T& y5, const T& p0, const T& p1,
                               const T& p2, const T& p3) {
  Derivatives<T> d;
  d.d0 = (100.0 * p0 - 0.01 * y0) - ((0.001 * p2) * y4) * y0;
  d.d1 = (0.1 * p1 - 0.01 * y1) - (p3 * y4) * y1;
  d.d2 = (((0.001 * p2) * y4) * y0 - 0.7 * y2) - (0.01 * y5) * y2;
  d.d3 = ((p3 * y4) * y1 - 0.7 * y3) - (0.01 * y5) * y3;
  d.d4 = ((y2 + y3) * 70.0 - 13.0 * y4) - ((0.001 * p2) * y0 + (1.0 * p3) * y1) * y4;
  // Each quotient whole, then + 0.001, then the second quotient, then the decay.
  d.d5 = (((((y2 + y3) * 0.3) * y5) / ((y2 + y3) + 0.1) + 0.001) -
          (((y2 + y3) * 0.25) * y5) / ((y2 + y3) + 0.5)) -
         0.1 * y5;
  return d;
}

// The six derivatives at state y[0..5] under parameters p[0..3], into s.
template <class T>
inline void slope(const T* y, const T* p, T* s) {
  const Derivatives<T> d = evaluate(y[0], y[1], y[2], y[3], y[4], y[5], p[0], p[1], p[2], p[3]);
  s[0] = d.d0;
  s[1] = d.d1;
  s[2] = d.d2;
  s[3] = d.d3;
  s[4] = d.d4;
  s[5] = d.d5;
}

}  // namespace
}  // namespace model_formulas

}  // namespace estimator
