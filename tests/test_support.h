#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "estimation/evaluation_context.h"
#include "measurements/synthetic_measurements.h"
#include "model/batch_integration.h"

using namespace estimator;

namespace test_support {

// The instruction sets this processor runs, for tests that cover each.
inline std::vector<SimdTarget> supported_targets() {
  std::vector<SimdTarget> targets;
  for (const SimdTarget t : {SimdTarget::sse2, SimdTarget::avx2, SimdTarget::avx512}) {
    if (simd_target_supported(t)) targets.push_back(t);
  }
  return targets;
}

inline const double nan_value = std::numeric_limits<double>::quiet_NaN();

inline const state_vector example_initial_state = {500, 1.5, 5, 0.02, 30, 0.02};
inline const parameter_set example_exact_parameters = {0.1, 0.3198, 0.8, 0.1};
// With this start, about 3 in 10 parameter sets of the search range overflow.
inline const state_vector diverging_initial_state = {1000, 3.198, 0.0001, 0.0001, 0.001, 0.01};

// Measurements made the way the run makes them, from a chosen start and a
// simple deterministic noise table (entries of a few per cent).
struct MeasuredFixture {
  state_vector initial_state;
  Trajectory measured;
  SamplingPlan plan;

  MeasuredFixture(const state_vector& initial, const parameter_set& exact, int measurement_count,
                  double noise_scale = 0.03)
      : initial_state(initial), plan(sampling_plan(measurement_count)) {
    Rk4Workspace workspace;
    integrate_over_run_grid(initial_state, exact, workspace, measured);
    noise_table table(grid_point_count);
    for (int i = 0; i < grid_point_count; ++i) {
      for (int c = 0; c < noise_column_count; ++c) table[i][c] = noise_scale * (((i * 7 + c * 3) % 11) - 5) / 5.0;
    }
    apply_measurement_noise(measured.rows(), table, plan);
  }
  MeasurementContext context() const { return {&initial_state, &measured, plan}; }
};

// True when two doubles hold the same bytes: NaN equals NaN, 0 differs from -0.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

#ifdef EXAMPLES_DIR
// Copies the six example inputs into `run` (created if needed) and sets
// Noise_measurements.txt to `noise_settings`.
inline void copy_example_inputs(const std::filesystem::path& run, const std::string& noise_settings) {
  std::filesystem::create_directories(run);
  for (const char* name : {"initial_data.txt", "exact_parameters.txt", "Noise_measurements.txt", "Noise_5.txt",
                           "Noise_10.txt", "Noise_15.txt"}) {
    std::filesystem::copy_file(std::filesystem::path(EXAMPLES_DIR) / name, run / name);
  }
  write_file(run / "Noise_measurements.txt", noise_settings);
}
#endif

// A fresh, empty directory under the system's temporary directory, removed
// when the object goes away.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& label) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("estimator_test_" + label + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A production-decay chain of three parameters (b feeds x, a moves x to y,
// c removes y), both states measured: a model file that is quick to study.
inline const char* const chain_model_text =
    "states = [\"x\", \"y\"]\nparameters = [\"a\", \"b\", \"c\"]\n"
    "final_time = 10.0\nsteps = 400\n"
    "[equations]\nx = \"b - a * x\"\ny = \"a * x - c * y\"\n"
    "[measurements]\ncomponents = [\"x\", \"y\"]\nobservables = [\"x\", \"y\"]\n";

}  // namespace test_support
