#pragma once

// The batch integration kernel. Included by one source file per instruction
// set; each compiles the same code for its own vector width (GCC lowers the
// eight-lane vector type to one AVX-512 register, two AVX2 or four SSE2
// registers). Only IEEE add, subtract, multiply and divide are used, and
// -ffp-contract=off keeps them unfused.

#include <cstring>

#include "model/batch_integration.h"
#include "model/model_formulas.h"

// Internal linkage: each instruction set's file must keep its own copy.
namespace {
namespace batch_kernel {

typedef double lanes __attribute__((vector_size(8 * sizeof(double))));

inline lanes load(const double* p) {
  lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline lanes broadcast(double x) { return lanes{} + x; }

inline void store_sample(LaneSamples& out, const lanes& y0, const lanes& y2, const lanes& y4,
                         const lanes& y5) {
  std::memcpy(out[0], &y0, sizeof y0);
  std::memcpy(out[1], &y2, sizeof y2);
  std::memcpy(out[2], &y4, sizeof y4);
  std::memcpy(out[3], &y5, sizeof y5);
}

inline void integrate(const double* initial_state, const LaneParameters& parameters,
                      const int* sample_indices, int sample_count, LaneSamples* samples) {
  const double h = final_time / static_cast<double>(step_count);
  const double h_sixth = h / 6.0;
  const lanes p0 = load(parameters.gene[0]), p1 = load(parameters.gene[1]);
  const lanes p2 = load(parameters.gene[2]), p3 = load(parameters.gene[3]);
  lanes y0 = broadcast(initial_state[0]), y1 = broadcast(initial_state[1]);
  lanes y2 = broadcast(initial_state[2]), y3 = broadcast(initial_state[3]);
  lanes y4 = broadcast(initial_state[4]), y5 = broadcast(initial_state[5]);

  int next = 0;
  while (next < sample_count && sample_indices[next] == 0) store_sample(samples[next++], y0, y2, y4, y5);
  if (next == sample_count) return;
  const int last_step = sample_indices[sample_count - 1];

  // The scalar reference halves with "/ 2.0"; "* 0.5" gives the identical
  // correctly rounded result (halving is exact scaling) without a division.
  for (int j = 0; j < last_step; ++j) {
    // Stage 1: slope at the start of the step.
    const auto s1 = model_formulas::evaluate(y0, y1, y2, y3, y4, y5, p0, p1, p2, p3);
    // Stage 2: slope at the midpoint reached with the stage-1 slope.
    const auto s2 = model_formulas::evaluate(
        y0 + (h * s1.d0) * 0.5, y1 + (h * s1.d1) * 0.5, y2 + (h * s1.d2) * 0.5,
        y3 + (h * s1.d3) * 0.5, y4 + (h * s1.d4) * 0.5, y5 + (h * s1.d5) * 0.5, p0, p1, p2, p3);
    // Stage 3: slope at the midpoint reached with the stage-2 slope.
    const auto s3 = model_formulas::evaluate(
        y0 + (h * s2.d0) * 0.5, y1 + (h * s2.d1) * 0.5, y2 + (h * s2.d2) * 0.5,
        y3 + (h * s2.d3) * 0.5, y4 + (h * s2.d4) * 0.5, y5 + (h * s2.d5) * 0.5, p0, p1, p2, p3);
    // Stage 4: slope at the end point reached with the stage-3 slope.
    const auto s4 = model_formulas::evaluate(y0 + h * s3.d0, y1 + h * s3.d1, y2 + h * s3.d2,
                                             y3 + h * s3.d3, y4 + h * s3.d4, y5 + h * s3.d5,
                                             p0, p1, p2, p3);
    // Combine: weights 1, 2, 2, 1, summed left to right, scaled by h / 6.
    y0 = y0 + h_sixth * (((s1.d0 + 2.0 * s2.d0) + 2.0 * s3.d0) + s4.d0);
    y1 = y1 + h_sixth * (((s1.d1 + 2.0 * s2.d1) + 2.0 * s3.d1) + s4.d1);
    y2 = y2 + h_sixth * (((s1.d2 + 2.0 * s2.d2) + 2.0 * s3.d2) + s4.d2);
    y3 = y3 + h_sixth * (((s1.d3 + 2.0 * s2.d3) + 2.0 * s3.d3) + s4.d3);
    y4 = y4 + h_sixth * (((s1.d4 + 2.0 * s2.d4) + 2.0 * s3.d4) + s4.d4);
    y5 = y5 + h_sixth * (((s1.d5 + 2.0 * s2.d5) + 2.0 * s3.d5) + s4.d5);
    if (j + 1 == sample_indices[next]) {
      store_sample(samples[next++], y0, y2, y4, y5);
    }
  }
}

}  // namespace batch_kernel
}  // namespace
