#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "usermodel/code_generation.h"
#include "usermodel/model_definition.h"
#include "usermodel/module_cache.h"

namespace estimator {

// A model file's compiled module, loaded: the slope, the observables and the
// fixed-step RK4 integrator over double, eight or sixteen lanes and
// parameter derivatives. Every integrator of a model sits behind this interface.
// Non-finite values are carried through; nothing is checked.
class ModelModule {
 public:
  // Finds the model's module in `cache` (default_module_cache() when
  // empty; a private temporary cache, after one line on stderr, when
  // someone else could change that one), compiling it on first use or when
  // its bytes no longer match their digest, and loads it through the
  // descriptor it was checked through. Returns null with one line in
  // `problem` when it cannot be built or loaded, or when the loaded module
  // is not this model's. `form` chooses the module's form (by the model's
  // size unless a test asks for one). Safe to call from several threads at
  // once.
  static std::unique_ptr<ModelModule> load(const ModelDefinition& model, std::string& problem,
                                           const std::filesystem::path& cache = {},
                                           const ModuleCompiler& compiler = configured_module_compiler(),
                                           ModuleForm form = ModuleForm::by_size);
  ~ModelModule();
  ModelModule(const ModelModule&) = delete;
  ModelModule& operator=(const ModelModule&) = delete;

  static constexpr int lane_count = 8;
  static constexpr int wide_lane_count = 16;

  int state_count() const { return sizes_[0]; }
  int parameter_count() const { return sizes_[1]; }
  int component_count() const { return sizes_[2]; }
  int observable_count() const { return sizes_[3]; }
  bool compiled_now() const { return compiled_now_; }
  const std::filesystem::path& file() const { return file_; }

  // d(state)/dt at `state` under `parameters` and time t, into `slope`.
  void slope(const double* state, const double* parameters, double t, double* slope) const {
    slope_(state, parameters, t, slope);
  }
  // The observables from the measured components (in the model's order).
  void observe(const double* components, double* observables) const { observe_(components, observables); }
  // The same per lane: components[k * 8 + lane] into observables[i * 8 + lane].
  void observe_lanes(const double* components, double* observables) const { observe_lanes_(components, observables); }
  // The same with derivatives: components[k * (1 + P) + g], value first,
  // into observables[i * (1 + P) + g].
  void observe_derivatives(const double* components, double* observables) const {
    observe_jets_(components, observables);
  }
  // Columns 0..steps of rows[r] (r < state_count): RK4 with h = final_time / steps.
  void integrate(const double* initial_state, const double* parameters, int steps, double final_time,
                 double* const* rows) const {
    integrate_(initial_state, parameters, steps, final_time, rows);
  }
  // Eight integrations at once: initial_state[r * 8 + lane],
  // parameters[g * 8 + lane]; rows[r][j * 8 + lane], bit for bit the
  // scalar integration of each lane.
  void integrate_lanes(const double* initial_state, const double* parameters, int steps, double final_time,
                       double* const* rows) const {
    integrate_lanes_(initial_state, parameters, steps, final_time, rows);
  }
  // The same over sixteen lanes (two chains of eight interleaved, so that
  // one's arithmetic fills the wait on the other's): initial_state[r * 16 +
  // lane] and so on, bit for bit the scalar integration of each lane.
  void integrate_wide_lanes(const double* initial_state, const double* parameters, int steps, double final_time,
                            double* const* rows) const {
    integrate_wide_lanes_(initial_state, parameters, steps, final_time, rows);
  }
  // The same kept only at the grid indices indices[0 .. count) (ascending,
  // each in 0 .. steps), stopping at the last: samples[(s * state_count +
  // r) * 8 + lane] for lane_count lanes, or * 16 for wide_lane_count; bit
  // for bit the full integration's values there.
  void integrate_lanes_at(const double* initial_state, const double* parameters, int steps, double final_time,
                          const int* indices, int count, double* samples) const {
    integrate_lanes_at_(initial_state, parameters, steps, final_time, indices, count, samples);
  }
  void integrate_wide_lanes_at(const double* initial_state, const double* parameters, int steps, double final_time,
                               const int* indices, int count, double* samples) const {
    integrate_wide_lanes_at_(initial_state, parameters, steps, final_time, indices, count, samples);
  }
  // Forward-mode derivatives: parameters[g * (1 + P) + k] is parameter g's
  // value (k = 0) and its derivative along direction k - 1; rows[r][j * (1 + P) + k]
  // likewise for state r at t_j. The initial state is held constant.
  void integrate_derivatives(const double* initial_state, const double* parameters, int steps, double final_time,
                             double* const* rows) const {
    integrate_jets_(initial_state, parameters, steps, final_time, rows);
  }

 private:
  ModelModule() = default;
  using Slope = void (*)(const double*, const double*, double, double*);
  using Observe = void (*)(const double*, double*);
  using Integrate = void (*)(const double*, const double*, int, double, double* const*);
  using IntegrateAt = void (*)(const double*, const double*, int, double, const int*, int, double*);
  void* handle_ = nullptr;
  int sizes_[4] = {};
  bool compiled_now_ = false;
  std::filesystem::path file_;
  Slope slope_ = nullptr;
  Observe observe_ = nullptr;
  Observe observe_lanes_ = nullptr;
  Observe observe_jets_ = nullptr;
  Integrate integrate_ = nullptr;
  Integrate integrate_lanes_ = nullptr;
  Integrate integrate_wide_lanes_ = nullptr;
  IntegrateAt integrate_lanes_at_ = nullptr;
  IntegrateAt integrate_wide_lanes_at_ = nullptr;
  Integrate integrate_jets_ = nullptr;
};

}  // namespace estimator
