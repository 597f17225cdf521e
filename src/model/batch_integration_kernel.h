#pragma once

// The batch integration kernel. Included by one source file per instruction
// set; each compiles the same code for its own vector width (GCC lowers the
// eight-lane vector type to one AVX-512 register, two AVX2 or four SSE2
// registers). Only IEEE add, subtract, multiply and divide are used, and
// -ffp-contract=off keeps them unfused.

#include <cstring>

#include "model/batch_integration.h"
#include "model/model_formulas.h"

namespace estimator {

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

// The two midpoint transitions use one multiplication by h/2 where the
// reference multiplies by h and then halves:
//   reference  z = y + RN(RN(h * s) * 0.5),   here  z = y + RN(hh * s),
// with hh = h * 0.5 exact; on y5 this shortens the step's critical path (its
// slope waits on two divisions), and everywhere it saves a multiplication.
// Why the sums agree: with x = h * s exact, RN(x / 2) = RN(x) / 2 whenever
// x / 2 is normal (scaling by two commutes with rounding there), and |h| < 1
// means RN(x) cannot overflow for finite s; infinite or NaN s gives the
// same infinity or NaN both ways. So the two addends differ only when both
// are below 2^-1021 in magnitude; then, if |y| >= 2^-960, half the spacing
// of the doubles around y is at least 2^-1014 and both sums round to y
// itself. A lane with a component below 2^-960 at the start of any step (a
// sticky minimum of the six, off the critical path; a negative component
// counts as below, which only costs time) sends its chain back through the
// reference order.
inline constexpr double guarded_state_bound = 0x1p-960;

// A NaN leaves the minimum alone (a NaN component is carried exactly both
// ways).
inline lanes smaller(const lanes& a, const lanes& m) { return a < m ? a : m; }

// K chains advance step by step together, stage by stage, so that the
// processor always has another chain's work while one waits on a division.
// Every chain's lanes perform the scalar reference's operations (the midpoint
// transitions as above when halved); a chain whose samples are all
// stored keeps stepping harmlessly until the longest chain ends. The scalar
// reference halves with "/ 2.0"; "* 0.5" gives the identical correctly
// rounded result (halving is exact scaling) without a division. Returns,
// per chain, whether a lane entered the guarded range.
template <int K, bool halved>
void integrate_together(const LaneChain* const* chain, int* next, bool* guarded) {
  const double h = final_time / static_cast<double>(step_count);
  const double h_half = h * 0.5;
  const double h_sixth = h / 6.0;
  ChainRegisters c[K];
  lanes least_state[K];
  int last_step = 0;
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    for (int g = 0; g < parameter_count; ++g) c[k].p[g] = load(chain[k]->parameters->gene[g]);
    for (int r = 0; r < state_size; ++r) c[k].y[r] = broadcast(chain[k]->initial_state[r]);
    least_state[k] = broadcast(__builtin_inf());
    const int last = chain[k]->sample_indices[chain[k]->sample_count - 1];
    last_step = last > last_step ? last : last_step;
  }

  for (int j = 0; j < last_step; ++j) {
    model_formulas::Derivatives<lanes> s1[K], s2[K], s3[K], s4[K];
    // Stage 1: slope at the start of the step.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const lanes* y = c[k].y;
      if constexpr (halved) {
        for (int r = 0; r < state_size; ++r) least_state[k] = smaller(y[r], least_state[k]);
      }
      s1[k] = slope(c[k], y[0], y[1], y[2], y[3], y[4], y[5]);
    }
    // Stage 2: slope at the midpoint reached with the stage-1 slope.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const lanes* y = c[k].y;
      const auto& s = s1[k];
      if constexpr (halved) {
        s2[k] = slope(c[k], y[0] + h_half * s.d0, y[1] + h_half * s.d1, y[2] + h_half * s.d2,
                      y[3] + h_half * s.d3, y[4] + h_half * s.d4, y[5] + h_half * s.d5);
      } else {
        s2[k] = slope(c[k], y[0] + (h * s.d0) * 0.5, y[1] + (h * s.d1) * 0.5, y[2] + (h * s.d2) * 0.5,
                      y[3] + (h * s.d3) * 0.5, y[4] + (h * s.d4) * 0.5, y[5] + (h * s.d5) * 0.5);
      }
    }
    // Stage 3: slope at the midpoint reached with the stage-2 slope.
#pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
      const lanes* y = c[k].y;
      const auto& s = s2[k];
      if constexpr (halved) {
        s3[k] = slope(c[k], y[0] + h_half * s.d0, y[1] + h_half * s.d1, y[2] + h_half * s.d2,
                      y[3] + h_half * s.d3, y[4] + h_half * s.d4, y[5] + h_half * s.d5);
      } else {
        s3[k] = slope(c[k], y[0] + (h * s.d0) * 0.5, y[1] + (h * s.d1) * 0.5, y[2] + (h * s.d2) * 0.5,
                      y[3] + (h * s.d3) * 0.5, y[4] + (h * s.d4) * 0.5, y[5] + (h * s.d5) * 0.5);
      }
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
#pragma GCC unroll 4
  for (int k = 0; k < K; ++k) {
    guarded[k] = false;
    for (int lane = 0; lane < batch_lane_count; ++lane) guarded[k] = guarded[k] || least_state[k][lane] < guarded_state_bound;
  }
}

// Returns the number of chains integrated again in the reference order.
template <int K>
int integrate_guarded(const LaneChain* const* chain, const int* first) {
  int next[K];
  bool guarded[K];
  for (int k = 0; k < K; ++k) next[k] = first[k];
  integrate_together<K, true>(chain, next, guarded);
  int repeated = 0;
  for (int k = 0; k < K; ++k) {
    if (!guarded[k]) continue;
    next[k] = first[k];
    integrate_together<1, false>(&chain[k], &next[k], &guarded[k]);
    ++repeated;
  }
  return repeated;
}

// Stores each chain's samples at index 0 from its start, then integrates
// the chains that still need samples, all in one loop.
inline int integrate_chains(const LaneChain* chains, int chain_count) {
  if (chain_count < 1 || chain_count > max_chain_count) return 0;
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
    case 1: return integrate_guarded<1>(active, next);
    case 2: return integrate_guarded<2>(active, next);
    case 3: return integrate_guarded<3>(active, next);
    case 4: return integrate_guarded<4>(active, next);
    default: return 0;
  }
}

inline void integrate(const double* initial_state, const LaneParameters& parameters,
                      const int* sample_indices, int sample_count, LaneSamples* samples) {
  const LaneChain chain{initial_state, &parameters, sample_indices, sample_count, samples};
  integrate_chains(&chain, 1);
}

}  // namespace batch_kernel
}  // namespace

}  // namespace estimator

// The two entry points of one instruction set's compiled kernel, named
// after it (integrate_TARGET and integrate_chains_TARGET); each
// batch_integration_TARGET.cpp expands this once, under its own compile
// options.
#define ESTIMATOR_BATCH_INTEGRATION_TARGET(target)                                                    \
  namespace estimator::batch_integration_targets {                                                    \
  void integrate_##target(const double* initial_state, const LaneParameters& parameters,              \
                          const int* sample_indices, int sample_count, LaneSamples* samples) {        \
    batch_kernel::integrate(initial_state, parameters, sample_indices, sample_count, samples);        \
  }                                                                                                   \
  int integrate_chains_##target(const LaneChain* chains, int chain_count) {                           \
    return batch_kernel::integrate_chains(chains, chain_count);                                       \
  }                                                                                                   \
  }
