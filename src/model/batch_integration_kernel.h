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

// One chain's registers: its six state components and four parameters.
struct ChainRegisters {
  lanes y[state_size];
  lanes p[parameter_count];
};

inline model_formulas::Derivatives<lanes> slope(const ChainRegisters& c, const lanes& z0, const lanes& z1,
                                                const lanes& z2, const lanes& z3, const lanes& z4,
                                                const lanes& z5) {
  return model_formulas::evaluate(z0, z1, z2, z3, z4, z5, c.p[0], c.p[1], c.p[2], c.p[3]);
}

// K chains advance step by step together, stage by stage, so that the
// processor always has another chain's work while one waits on a division.
// Every chain's lanes perform exactly the scalar reference's operations; a
// chain whose samples are all stored keeps stepping harmlessly until the
// longest chain ends. The scalar reference halves with "/ 2.0"; "* 0.5"
// gives the identical correctly rounded result (halving is exact scaling)
// without a division.
template <int K>
void integrate_together(const LaneChain* const* chain, int* next) {
  const double h = final_time / static_cast<double>(step_count);
  const double h_sixth = h / 6.0;
  ChainRegisters c[K];
  int last_step = 0;
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    for (int g = 0; g < parameter_count; ++g) c[k].p[g] = load(chain[k]->parameters->gene[g]);
    for (int r = 0; r < state_size; ++r) c[k].y[r] = broadcast(chain[k]->initial_state[r]);
    const int last = chain[k]->sample_indices[chain[k]->sample_count - 1];
    last_step = last > last_step ? last : last_step;
  }

  for (int j = 0; j < last_step; ++j) {
    model_formulas::Derivatives<lanes> s1[K], s2[K], s3[K], s4[K];
    // Stage 1: slope at the start of the step.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const lanes* y = c[k].y;
      s1[k] = slope(c[k], y[0], y[1], y[2], y[3], y[4], y[5]);
    }
    // Stage 2: slope at the midpoint reached with the stage-1 slope.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const lanes* y = c[k].y;
      const auto& s = s1[k];
      s2[k] = slope(c[k], y[0] + (h * s.d0) * 0.5, y[1] + (h * s.d1) * 0.5, y[2] + (h * s.d2) * 0.5,
                    y[3] + (h * s.d3) * 0.5, y[4] + (h * s.d4) * 0.5, y[5] + (h * s.d5) * 0.5);
    }
    // Stage 3: slope at the midpoint reached with the stage-2 slope.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const lanes* y = c[k].y;
      const auto& s = s2[k];
      s3[k] = slope(c[k], y[0] + (h * s.d0) * 0.5, y[1] + (h * s.d1) * 0.5, y[2] + (h * s.d2) * 0.5,
                    y[3] + (h * s.d3) * 0.5, y[4] + (h * s.d4) * 0.5, y[5] + (h * s.d5) * 0.5);
    }
    // Stage 4: slope at the end point reached with the stage-3 slope.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const lanes* y = c[k].y;
      const auto& s = s3[k];
      s4[k] = slope(c[k], y[0] + h * s.d0, y[1] + h * s.d1, y[2] + h * s.d2, y[3] + h * s.d3,
                    y[4] + h * s.d4, y[5] + h * s.d5);
    }
    // Combine: weights 1, 2, 2, 1, summed left to right, scaled by h / 6.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      lanes* y = c[k].y;
      const auto &a = s1[k], &b = s2[k], &e = s3[k], &f = s4[k];
      y[0] = y[0] + h_sixth * (((a.d0 + 2.0 * b.d0) + 2.0 * e.d0) + f.d0);
      y[1] = y[1] + h_sixth * (((a.d1 + 2.0 * b.d1) + 2.0 * e.d1) + f.d1);
      y[2] = y[2] + h_sixth * (((a.d2 + 2.0 * b.d2) + 2.0 * e.d2) + f.d2);
      y[3] = y[3] + h_sixth * (((a.d3 + 2.0 * b.d3) + 2.0 * e.d3) + f.d3);
      y[4] = y[4] + h_sixth * (((a.d4 + 2.0 * b.d4) + 2.0 * e.d4) + f.d4);
      y[5] = y[5] + h_sixth * (((a.d5 + 2.0 * b.d5) + 2.0 * e.d5) + f.d5);
    }
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      if (next[k] < chain[k]->sample_count && j + 1 == chain[k]->sample_indices[next[k]]) {
        store_sample(chain[k]->samples[next[k]++], c[k].y[0], c[k].y[2], c[k].y[4], c[k].y[5]);
      }
    }
  }
}

// Stores each chain's samples at index 0 from its start, then integrates
// the chains that still need samples, all in one loop.
inline void integrate_chains(const LaneChain* chains, int chain_count) {
  if (chain_count < 1 || chain_count > max_chain_count) return;
  const LaneChain* active[max_chain_count];
  int next[max_chain_count];
  int active_count = 0;
  for (int k = 0; k < chain_count; ++k) {
    const LaneChain& chain = chains[k];
    int n = 0;
    while (n < chain.sample_count && chain.sample_indices[n] == 0) {
      const double* y = chain.initial_state;
      store_sample(chain.samples[n++], broadcast(y[0]), broadcast(y[2]), broadcast(y[4]), broadcast(y[5]));
    }
    if (n == chain.sample_count) continue;
    active[active_count] = &chain;
    next[active_count++] = n;
  }
  switch (active_count) {
    case 1: integrate_together<1>(active, next); break;
    case 2: integrate_together<2>(active, next); break;
    case 3: integrate_together<3>(active, next); break;
    case 4: integrate_together<4>(active, next); break;
    default: break;
  }
}

inline void integrate(const double* initial_state, const LaneParameters& parameters,
                      const int* sample_indices, int sample_count, LaneSamples* samples) {
  const LaneChain chain{initial_state, &parameters, sample_indices, sample_count, samples};
  integrate_chains(&chain, 1);
}

}  // namespace batch_kernel
}  // namespace
