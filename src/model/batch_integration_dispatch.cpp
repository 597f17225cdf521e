/*
 * Selects at run time which compiled copy of the batch kernel to call. The lookups return function
 * pointers without asking the processor, so a target must first pass simd_target_supported or come
 * from best_simd_target.
 */
#include "model/batch_integration.h"

namespace estimator {

bool simd_target_supported(SimdTarget target) {
  switch (target) {
    case SimdTarget::avx512: return __builtin_cpu_supports("avx512f");
    case SimdTarget::avx2: return __builtin_cpu_supports("avx2");
    case SimdTarget::sse2: return true;  // every x86-64 processor
  }
  return false;
}

SimdTarget best_simd_target() {
  // Widest first: a processor with AVX-512 also reports AVX2, so the opposite order would never
  // choose avx512.
  if (simd_target_supported(SimdTarget::avx512)) return SimdTarget::avx512;
  if (simd_target_supported(SimdTarget::avx2)) return SimdTarget::avx2;
  return SimdTarget::sse2;
}

const char* simd_target_name(SimdTarget target) {
  switch (target) {
    case SimdTarget::avx512: return "avx512";
    case SimdTarget::avx2: return "avx2";
    case SimdTarget::sse2: return "sse2";
  }
  return "unknown";
}

namespace {

// Both entry points of one instruction set's kernel.
struct TargetKernel {
  BatchIntegrator batch;
  ChainIntegrator chains;
};

TargetKernel kernel_for(SimdTarget target) {
  using namespace batch_integration_targets;
  switch (target) {
    case SimdTarget::avx512: return {&integrate_avx512, &integrate_chains_avx512};
    case SimdTarget::avx2: return {&integrate_avx2, &integrate_chains_avx2};
    case SimdTarget::sse2: return {&integrate_sse2, &integrate_chains_sse2};
  }
  // Reached only by a value outside the enumerators; SSE2 is the fallback because every x86-64
  // processor runs it.
  return {&integrate_sse2, &integrate_chains_sse2};
}

}  // namespace

BatchIntegrator batch_integrator_for(SimdTarget target) { return kernel_for(target).batch; }

ChainIntegrator chain_integrator_for(SimdTarget target) { return kernel_for(target).chains; }

}  // namespace estimator
