#pragma once

#include <span>

#include "common/run_constants.h"
#include "model/model_formulas.h"

namespace estimator {

// One classical RK4 step of the model for any number type T with IEEE double
// arithmetic per element (double, or a forward-mode derivative type): from
// `y` at t_j to `next` at t_j + h under `p`. Every expression is grouped as
// in integrate_trajectory, so that T = double gives its columns bit for bit;
// non-finite values are carried through, nothing is checked.
template <class T>
inline void rk4_step(const T* y, const T* p, double h, T* next) {
  const auto slope = [p](const T* z, T* s) { model_formulas::slope(z, p, s); };
  T S1[state_size], S2[state_size], S3[state_size], S4[state_size], Z[state_size];
  // 1. Slope at the start of the step.
  slope(y, S1);
  // 2. Slope at the midpoint reached with the stage-1 slope.
  for (int r = 0; r < state_size; ++r) Z[r] = y[r] + (h * S1[r]) / 2.0;
  slope(Z, S2);
  // 3. Slope at the midpoint reached with the stage-2 slope.
  for (int r = 0; r < state_size; ++r) Z[r] = y[r] + (h * S2[r]) / 2.0;
  slope(Z, S3);
  // 4. Slope at the end point reached with the stage-3 slope.
  for (int r = 0; r < state_size; ++r) Z[r] = y[r] + h * S3[r];
  slope(Z, S4);
  // 5. Weights 1, 2, 2, 1, summed left to right, scaled by h / 6.
  for (int r = 0; r < state_size; ++r) next[r] = y[r] + (h / 6.0) * (((S1[r] + 2.0 * S2[r]) + 2.0 * S3[r]) + S4[r]);
}

// Steps the model from `initial_state` under `p` over the run's grid
// (rk4_step with h = final_time / step_count) and hands the state at each
// of the ascending grid indices `observed` (each at most step_count) to
// observe(n, state), n counting them from 0; returns after the last one,
// since later steps enter nothing, and at once when there are none.
template <class T, class Observe>
inline void step_and_observe(const state_vector& initial_state, const T* p, std::span<const int> observed,
                             Observe&& observe) {
  if (observed.empty()) return;
  const double h = final_time / static_cast<double>(step_count);
  T state[state_size], next[state_size];
  for (int r = 0; r < state_size; ++r) state[r] = T(initial_state[r]);
  size_t n = 0;
  for (int j = 0;; ++j) {
    if (j == observed[n]) {
      observe(static_cast<int>(n), static_cast<const T*>(state));
      if (++n == observed.size()) return;
    }
    rk4_step(state, p, h, next);
    for (int r = 0; r < state_size; ++r) state[r] = next[r];
  }
}

}  // namespace estimator
