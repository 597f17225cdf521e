// The module generated from a model file: compiled once into a cache of the
// test's own, bit for bit the built-in integrator on the example model,
// lanes equal to the scalar integration, derivatives equal to differences,
// and a first use by many processes at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "model/integrate_trajectory.h"
#include "model/model_derivatives.h"
#include "usermodel/code_generation.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_module.h"

namespace estimator {
namespace {

namespace fs = std::filesystem;

// One cache in the build tree for every run of these tests (each runs as
// its own process), so that each model compiles once.
fs::path suite_cache() { return MODULE_CACHE_DIR; }

// EXPECT, because ASSERT cannot be used in a function that returns a value; after a refusal the
// caller still receives a model.
ModelDefinition model_from_text(const std::string& text) {
  ModelDefinition model;
  ModelFileError error;
  EXPECT_TRUE(parse_model_text(text, "test.toml", model, error)) << error.message();
  return model;
}

std::unique_ptr<ModelModule> load(const ModelDefinition& model, const fs::path& cache = suite_cache()) {
  std::string problem;
  auto module = ModelModule::load(model, problem, cache);
  EXPECT_TRUE(module != nullptr) << problem;
  return module;
}

// Reads until the end of the file or the first thing that is not a number. A file that cannot be
// opened gives an empty vector, which is why the caller checks the size before using the values.
std::vector<double> numbers_in(const std::string& file) {
  std::ifstream in(file);
  std::vector<double> values;
  for (double x; in >> x;) values.push_back(x);
  return values;
}

// Rows of a trajectory with `width` doubles per grid point.
struct Rows {
  // There is one grid point more than there are steps, for the initial state. The cast makes the
  // product a size_t, so long runs with wide rows do not overflow int.
  Rows(int count, int steps, int width) : values(count, std::vector<double>(static_cast<size_t>(steps + 1) * width)) {
    for (auto& row : values) pointers.push_back(row.data());
  }
  // One buffer per row; value k of grid point j is at j * width + k. With eight lanes, lane 3 of
  // point 2 is entry 19.
  std::vector<std::vector<double>> values;
  // Addresses inside values, in the form the integrators take. They hold only while the buffers
  // are not resized, and a copied Rows would still point into the original.
  std::vector<double*> pointers;
};

// Stricter than ==, which takes 0.0 and -0.0 as equal, and unlike == it accepts two NaNs with the
// same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ModelModule, TheExampleModelIntegratesBitForBitLikeTheBuiltInModel) {
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(read_model_file(MODELS_DIR "/example.toml", model, error)) << error.message();
  const auto module = load(model);
  ASSERT_TRUE(module);
  const std::vector<double> initial = numbers_in(EXAMPLES_DIR "/initial_data.txt");
  const std::vector<double> parameters = numbers_in(EXAMPLES_DIR "/exact_parameters.txt");
  ASSERT_EQ(initial.size(), 6u);
  ASSERT_EQ(parameters.size(), 4u);

  Rows rows(6, step_count, 1);
  module->integrate(initial.data(), parameters.data(), step_count, final_time, rows.pointers.data());
  state_vector y0;
  parameter_set p;
  std::copy(initial.begin(), initial.end(), y0.begin());
  std::copy(parameters.begin(), parameters.end(), p.begin());
  Rk4Workspace workspace;
  Trajectory reference;
  integrate_over_run_grid(y0, p, workspace, reference);
  for (int r = 0; r < 6; ++r) {
    for (int j = 0; j <= step_count; ++j) {
      ASSERT_TRUE(same_bits(rows.values[r][j], reference.row(r)[j])) << "row " << r << ", column " << j;
    }
  }
  // Eight lanes of the same run are each the built-in trajectory too.
  constexpr int lanes = ModelModule::lane_count;
  // State r of a lane is at r * lanes + lane, so the same state of all lanes lies side by side;
  // the parameters are packed the same way.
  std::vector<double> packed_initial(6 * lanes), packed_parameters(4 * lanes);
  for (int lane = 0; lane < lanes; ++lane) {
    for (int r = 0; r < 6; ++r) packed_initial[r * lanes + lane] = initial[r];
    for (int g = 0; g < 4; ++g) packed_parameters[g * lanes + lane] = parameters[g];
  }
  Rows packed(6, step_count, lanes);
  module->integrate_lanes(packed_initial.data(), packed_parameters.data(), step_count, final_time,
                          packed.pointers.data());
  for (int r = 0; r < 6; ++r) {
    for (int j = 0; j <= step_count; ++j) {
      for (int lane = 0; lane < lanes; ++lane) {
        ASSERT_TRUE(same_bits(packed.values[r][static_cast<size_t>(j) * lanes + lane], reference.row(r)[j]))
            << "lane " << lane << ", row " << r << ", column " << j;
      }
    }
  }
  // The observables: y0 + y2, y4, y5 of the components y0, y2, y4, y5.
  const double components[4] = {1.5, 2.25, 3.0, 4.0};
  double observables[3];
  module->observe(components, observables);
  EXPECT_EQ(observables[0], 3.75);
  EXPECT_EQ(observables[1], 3.0);
  EXPECT_EQ(observables[2], 4.0);
  // Per lane and with derivatives (value first, then one per parameter).
  double lanes_in[4 * 8], lanes_out[3 * 8];
  for (int k = 0; k < 4; ++k) std::fill(lanes_in + 8 * k, lanes_in + 8 * k + 8, components[k]);
  module->observe_lanes(lanes_in, lanes_out);
  // Entry 7 is the last lane of the first observable and 8 + 7 the last lane of the second, so an
  // incomplete fill is caught.
  EXPECT_EQ(lanes_out[7], 3.75);
  EXPECT_EQ(lanes_out[8 + 7], 3.0);
  // Five numbers per component: its value and its derivatives by the four parameters. The first
  // two have slope 1 in parameter 0 and slope 2 in parameter 1, so their sum must carry 3.75, 1,
  // 2, 0, 0.
  const double jets_in[4 * 5] = {1.5, 1, 0, 0, 0, 2.25, 0, 2, 0, 0, 3.0, 0, 0, 0, 0, 4.0, 0, 0, 0, 1};
  double jets_out[3 * 5];
  module->observe_derivatives(jets_in, jets_out);
  EXPECT_EQ(std::vector<double>(jets_out, jets_out + 5), (std::vector<double>{3.75, 1, 2, 0, 0}));
  EXPECT_EQ(std::vector<double>(jets_out + 10, jets_out + 15), (std::vector<double>{4.0, 0, 0, 0, 1}));

  // A second load finds the module in the cache.
  const auto again = load(model);
  ASSERT_TRUE(again);
  // Only the second load is asked, because the first may have found a module from an earlier run
  // in the shared cache.
  EXPECT_FALSE(again->compiled_now());
  EXPECT_EQ(again->file(), module->file());
}

// Every function, a power, the time and a piecewise term whose branch differs
// between lanes, on eight lanes of different parameters.
const char* const functions_model = R"MODEL(
states = ["u", "v"]
parameters = ["a", "b", "c"]
final_time = 2.0
steps = 400
[constants]
half = 0.5
[equations]
u = "-a * u + b * exp(-t) * sin(3 * t) + pow(abs(v) + 1, half) - u ^ 2 / (1 + u ^ 2)"
v = "c * log(1 + u * u) - tanh(v) * cos(t) + sqrt(1 + t) / 10 + min(u, v) * 0.01 - max(u, 0.5) * log10(2 + v * v) * tan(0.1 * c) + piecewise(0.2 * (u - 0.6), u > 0.6, 0.01 * t, t < 1, 0.01)"
[measurements]
components = ["u", "v"]
observables = ["u + v"]
)MODEL";

// Eight lanes, and sixteen (two chains interleaved), of the model that
// calls every function: each lane is the scalar integration, in both forms,
// over the whole grid and kept at a few indices only (the start among
// them, the last before the grid's end).
TEST(ModelModule, EachLaneOfEightOrSixteenEqualsTheScalarIntegrationBitForBit) {
  const ModelDefinition model = model_from_text(functions_model);
  for (const ModuleForm form : {ModuleForm::templated, ModuleForm::plain}) {
    std::string problem;
    const auto module = ModelModule::load(model, problem, suite_cache(), configured_module_compiler(), form);
    ASSERT_TRUE(module) << problem;
    for (const int lanes : {ModelModule::lane_count, ModelModule::wide_lane_count}) {
      const int steps = model.steps;
      std::vector<double> initial(2 * lanes), parameters(3 * lanes);
      for (int lane = 0; lane < lanes; ++lane) {
        initial[0 * lanes + lane] = 0.5 + 0.125 * lane;
        initial[1 * lanes + lane] = -0.25 * lane;
        parameters[0 * lanes + lane] = 0.75 + 0.1 * lane;
        parameters[1 * lanes + lane] = 1.5 - 0.05 * lane;
        parameters[2 * lanes + lane] = 0.3 * lane;
      }
      Rows packed(2, steps, lanes);
      const std::vector<int> kept = {0, 1, 7, steps / 2, steps - 3};
      std::vector<double> samples(kept.size() * 2 * static_cast<size_t>(lanes), -1.0);
      if (lanes == ModelModule::lane_count) {
        module->integrate_lanes(initial.data(), parameters.data(), steps, model.final_time, packed.pointers.data());
        module->integrate_lanes_at(initial.data(), parameters.data(), steps, model.final_time, kept.data(),
                                   static_cast<int>(kept.size()), samples.data());
      } else {
        module->integrate_wide_lanes(initial.data(), parameters.data(), steps, model.final_time, packed.pointers.data());
        module->integrate_wide_lanes_at(initial.data(), parameters.data(), steps, model.final_time, kept.data(),
                                        static_cast<int>(kept.size()), samples.data());
      }
      for (int lane = 0; lane < lanes; ++lane) {
        const double y0[2] = {initial[lane], initial[lanes + lane]};
        const double p[3] = {parameters[lane], parameters[lanes + lane], parameters[2 * lanes + lane]};
        Rows scalar(2, steps, 1);
        module->integrate(y0, p, steps, model.final_time, scalar.pointers.data());
        for (int r = 0; r < 2; ++r) {
          for (int j = 0; j <= steps; ++j) {
            ASSERT_TRUE(same_bits(packed.values[r][static_cast<size_t>(j) * lanes + lane], scalar.values[r][j]))
                << (form == ModuleForm::plain ? "plain, " : "templated, ") << lanes << " lanes, lane " << lane
                << ", row " << r << ", column " << j;
          }
          for (size_t s = 0; s < kept.size(); ++s) {
            ASSERT_TRUE(same_bits(samples[(s * 2 + r) * lanes + lane], scalar.values[r][kept[s]]))
                << (form == ModuleForm::plain ? "plain, " : "templated, ") << lanes << " lanes kept, lane " << lane
                << ", row " << r << ", index " << kept[s];
          }
        }
      }
    }
  }
}

// Each state counts the stages evaluated at one time: stage times must be
// t_j, t_j + h/2 (twice) and t_j + h with t_j = j * h (h = 0.25, all exact).
TEST(ModelModule, StagesSeeTheStepStartTheMidpointTwiceAndTheStepEnd) {
  // The slopes depend on time alone, so a state's growth shows which stage times the integrator
  // used. Comparing times with == works because 0.125, 0.25, 0.375 and 0.5 are exact in binary.
  const ModelDefinition model = model_from_text(R"MODEL(
states = ["at_0", "at_midpoints", "at_0_25", "at_0_5"]
parameters = ["unused"]
final_time = 0.5
steps = 2
[equations]
at_0 = "piecewise(1, t == 0, 0)"
at_midpoints = "piecewise(1, t == 0.125, 0) + piecewise(1, t == 0.375, 0)"
at_0_25 = "piecewise(1, t == 0.25, 0)"
at_0_5 = "piecewise(1, t == 0.5, 0)"
[measurements]
components = ["at_0"]
observables = ["at_0"]
)MODEL");
  const auto module = load(model);
  ASSERT_TRUE(module);
  const double y0[4] = {0, 0, 0, 0}, p[1] = {1.0};
  Rows rows(4, 2, 1);
  module->integrate(y0, p, 2, 0.5, rows.pointers.data());
  // Per state and step, which of the four stages saw its time.
  const double stages[4][2][4] = {{{1, 0, 0, 0}, {0, 0, 0, 0}},
                                  {{0, 1, 1, 0}, {0, 1, 1, 0}},
                                  {{0, 0, 0, 1}, {1, 0, 0, 0}},
                                  {{0, 0, 0, 0}, {0, 0, 0, 1}}};
  const double h = 0.25;
  for (int r = 0; r < 4; ++r) {
    double y = 0.0;
    for (int j = 0; j < 2; ++j) {
      const double* s = stages[r][j];
      // Weights 1, 2, 2, 1, with h / 6 formed first; another order of operations could round
      // differently and break the exact comparison. For at_midpoints each step adds 0.25 / 6 * 4,
      // about 0.1667, while at_0_25 gains 0.25 / 6 in each step, first from the last stage and
      // then from the first.
      y = y + (h / 6.0) * (((s[0] + 2.0 * s[1]) + 2.0 * s[2]) + s[3]);
      EXPECT_EQ(rows.values[r][j + 1], y) << "state " << r << ", step " << j;
    }
  }
}

TEST(ModelModule, ParameterDerivativesAgreeWithCentralDifferences) {
  const ModelDefinition model = model_from_text(functions_model);
  const auto module = load(model);
  ASSERT_TRUE(module);
  const int steps = model.steps;
  constexpr int P = 3, width = 1 + P;
  const double y0[2] = {0.7, -0.3};
  const double p[P] = {0.9, 1.4, 0.6};
  // Each parameter takes four entries, its value and then its derivative by each parameter, 1 by
  // itself and 0 otherwise: 0.9, 1, 0, 0, then 1.4, 0, 1, 0, then 0.6, 0, 0, 1.
  std::vector<double> seeded(P * width, 0.0);
  for (int g = 0; g < P; ++g) {
    seeded[g * width] = p[g];
    seeded[g * width + 1 + g] = 1.0;
  }
  Rows derivatives(2, steps, width);
  module->integrate_derivatives(y0, seeded.data(), steps, model.final_time, derivatives.pointers.data());
  Rows plain(2, steps, 1);
  module->integrate(y0, p, steps, model.final_time, plain.pointers.data());
  for (int g = 0; g < P; ++g) {
    const double step = 1e-6 * p[g];
    double up[P], down[P];
    std::copy(p, p + P, up);
    std::copy(p, p + P, down);
    up[g] += step;
    down[g] -= step;
    Rows above(2, steps, 1), below(2, steps, 1);
    module->integrate(y0, up, steps, model.final_time, above.pointers.data());
    module->integrate(y0, down, steps, model.final_time, below.pointers.data());
    for (int r = 0; r < 2; ++r) {
      // Grid points 100 and 400 are t = 0.5 and t = 2, one on each side of the t < 1 condition in
      // the model.
      for (const int j : {steps / 4, steps}) {
        const double* at = &derivatives.values[r][static_cast<size_t>(j) * width];
        // Carrying derivatives must not disturb the value: it has to match the plain run to the
        // last bit.
        EXPECT_TRUE(same_bits(at[0], plain.values[r][j]));
        const double difference = (above.values[r][j] - below.values[r][j]) / (2 * step);
        EXPECT_NEAR(at[1 + g], difference, 1e-6 * (1 + std::fabs(difference))) << "parameter " << g << ", row " << r;
      }
    }
  }
}

// The functions the first model leaves out, a power with a varying
// exponent, a quotient of variables, and observables that call functions.
const char* const more_functions_model = R"MODEL(
states = ["u", "v", "w"]
parameters = ["a", "b"]
final_time = 1.0
steps = 200
[equations]
u = "-a * u + asin(0.3 * v) - acos(0.2 * w) / 4 + atan(u * b)"
v = "sinh(0.1 * u) - cosh(0.2 * v) / 3 + (u + 2) ^ (0.1 * b) - floor(3 * w) * ceil(u) * 0.01"
w = "u / (1 + v * v) - b * w + pow(1.5, a * u) / 10"
[measurements]
components = ["u", "w"]
observables = ["exp(u) * w", "sqrt(1 + w * w) / (2 + u)", "max(u, w) + min(u, 0.2)"]
)MODEL";

std::unique_ptr<ModelModule> load_as(const ModelDefinition& model, ModuleForm form) {
  std::string problem;
  auto module = ModelModule::load(model, problem, suite_cache(), configured_module_compiler(), form);
  EXPECT_TRUE(module != nullptr) << problem;
  return module;
}

// Seeds of the parameters' identity directions beside their values.
std::vector<double> seeded_parameters(const std::vector<double>& p) {
  const size_t width = 1 + p.size();
  std::vector<double> seeded(p.size() * width, 0.0);
  for (size_t g = 0; g < p.size(); ++g) {
    seeded[g * width] = p[g];
    seeded[g * width + 1 + g] = 1.0;
  }
  return seeded;
}

// The plain form against the templated one, whose derivatives come from
// Ceres' jets: values, lanes and observables bit for bit, the derivatives
// of the trajectory and of the observables to rounding.
TEST(ModelModule, ThePlainFormHasTheTemplatedValuesBitForBitAndItsDerivativesToRounding) {
  for (const char* text : {functions_model, more_functions_model}) {
    const ModelDefinition model = model_from_text(text);
    const auto templated = load_as(model, ModuleForm::templated);
    const auto plain = load_as(model, ModuleForm::plain);
    ASSERT_TRUE(templated && plain);
    const int n = plain->state_count(), count = plain->parameter_count(), steps = model.steps;
    const int width = 1 + count, lanes = ModelModule::lane_count;
    std::vector<double> y0(static_cast<size_t>(n)), p(static_cast<size_t>(count));
    for (int r = 0; r < n; ++r) y0[r] = 0.3 + 0.2 * r;
    for (int g = 0; g < count; ++g) p[g] = 0.7 + 0.3 * g;
    // 1. One trajectory, eight lanes of different parameters, the slope.
    Rows one(n, steps, 1), one_plain(n, steps, 1), packed(n, steps, lanes), packed_plain(n, steps, lanes);
    templated->integrate(y0.data(), p.data(), steps, model.final_time, one.pointers.data());
    plain->integrate(y0.data(), p.data(), steps, model.final_time, one_plain.pointers.data());
    std::vector<double> lane_y0(static_cast<size_t>(n * lanes)), lane_p(static_cast<size_t>(count * lanes));
    for (int i = 0; i < n * lanes; ++i) lane_y0[i] = y0[i / lanes] - 0.05 * (i % lanes);
    for (int i = 0; i < count * lanes; ++i) lane_p[i] = p[i / lanes] + 0.1 * (i % lanes);
    templated->integrate_lanes(lane_y0.data(), lane_p.data(), steps, model.final_time, packed.pointers.data());
    plain->integrate_lanes(lane_y0.data(), lane_p.data(), steps, model.final_time, packed_plain.pointers.data());
    for (int r = 0; r < n; ++r) {
      for (size_t j = 0; j < one.values[r].size(); ++j) {
        ASSERT_TRUE(same_bits(one.values[r][j], one_plain.values[r][j])) << "state " << r << ", step " << j;
      }
      for (size_t j = 0; j < packed.values[r].size(); ++j) {
        ASSERT_TRUE(same_bits(packed.values[r][j], packed_plain.values[r][j])) << "state " << r << ", entry " << j;
      }
    }
    std::vector<double> slope(static_cast<size_t>(n)), slope_plain(static_cast<size_t>(n));
    templated->slope(y0.data(), p.data(), 0.25, slope.data());
    plain->slope(y0.data(), p.data(), 0.25, slope_plain.data());
    for (int r = 0; r < n; ++r) EXPECT_TRUE(same_bits(slope[r], slope_plain[r]));
    // 2. The derivatives of the whole trajectory.
    const std::vector<double> seeded = seeded_parameters(p);
    Rows jets(n, steps, width), tangents(n, steps, width);
    templated->integrate_derivatives(y0.data(), seeded.data(), steps, model.final_time, jets.pointers.data());
    plain->integrate_derivatives(y0.data(), seeded.data(), steps, model.final_time, tangents.pointers.data());
    for (int r = 0; r < n; ++r) {
      for (size_t j = 0; j < jets.values[r].size(); ++j) {
        const double expected = jets.values[r][j], got = tangents.values[r][j];
        if (j % width == 0) {
          ASSERT_TRUE(same_bits(expected, got)) << "state " << r << ", entry " << j;
        }
        ASSERT_NEAR(got, expected, 1e-12 * (1 + std::fabs(expected))) << "state " << r << ", entry " << j;
      }
    }
    // 3. The observables, alone, per lane and with derivatives.
    const int m = plain->component_count(), k = plain->observable_count();
    std::vector<double> c(static_cast<size_t>(m * width)), o(static_cast<size_t>(k * width)), o_plain(o.size());
    for (size_t i = 0; i < c.size(); ++i) c[i] = 0.1 + 0.37 * static_cast<double>(i % 7) - 0.2 * (i % 2);
    templated->observe_derivatives(c.data(), o.data());
    plain->observe_derivatives(c.data(), o_plain.data());
    for (size_t i = 0; i < o.size(); ++i) EXPECT_NEAR(o_plain[i], o[i], 1e-14 * (1 + std::fabs(o[i]))) << i;
    std::vector<double> lanes_c(static_cast<size_t>(m * lanes)), lanes_o(static_cast<size_t>(k * lanes)),
        lanes_o_plain(lanes_o.size());
    for (size_t i = 0; i < lanes_c.size(); ++i) lanes_c[i] = 0.9 - 0.13 * static_cast<double>(i);
    templated->observe_lanes(lanes_c.data(), lanes_o.data());
    plain->observe_lanes(lanes_c.data(), lanes_o_plain.data());
    for (size_t i = 0; i < lanes_o.size(); ++i) EXPECT_TRUE(same_bits(lanes_o[i], lanes_o_plain[i])) << i;
  }
}

// Seven hundred decays y' = -a y, enough for the plain form to cut its code
// into several functions: RK4 multiplies each state by R(ha) per step, with
// R(z) = 1 - z + z^2/2 - z^3/6 + z^4/24, so that after n steps the state is
// R^n y0 and its derivative by a is n R^(n-1) R'(ha) h y0; by b it is zero.
// The observable y0 * y1 has the partials y1 and y0.
TEST(ModelModule, ThePlainFormsDerivativesAreTheAnalyticDerivativesOfTheSteps) {
  constexpr int n = 700, steps = 50;
  std::string states, equations;
  for (int i = 0; i < n; ++i) {
    states += (i ? ", \"y" : "\"y") + std::to_string(i) + "\"";
    equations += "y" + std::to_string(i) + " = \"-a * y" + std::to_string(i) + " * 1.0\"\n";
  }
  const ModelDefinition model = model_from_text("states = [" + states + "]\nparameters = [\"a\", \"b\"]\n" +
                                                "final_time = 1.0\nsteps = 50\n[equations]\n" + equations +
                                                "[measurements]\ncomponents = [\"y0\", \"y1\"]\n"
                                                "observables = [\"y0 * y1\"]\n");
  ASSERT_EQ(chosen_module_form(model, ModuleForm::by_size), ModuleForm::plain);
  EXPECT_NE(generate_module_source(model, "0").find("slope_and_jacobian_1("), std::string::npos);
  const auto module = load(model);
  ASSERT_TRUE(module);
  const double a = 0.8, h = model.final_time / steps, z = h * a;
  const double R = 1 - z + z * z / 2 - z * z * z / 6 + z * z * z * z / 24, dR = -1 + z - z * z / 2 + z * z * z / 6;
  std::vector<double> y0(n);
  for (int i = 0; i < n; ++i) y0[i] = 1.0 + static_cast<double>(i) / n;
  const std::vector<double> seeded = seeded_parameters({a, 0.5});
  Rows rows(n, steps, 3);
  module->integrate_derivatives(y0.data(), seeded.data(), steps, model.final_time, rows.pointers.data());
  for (int i = 0; i < n; ++i) {
    for (const int j : {1, steps / 2, steps}) {
      const double* at = &rows.values[i][static_cast<size_t>(j) * 3];
      const double value = std::pow(R, j) * y0[i], derivative = j * std::pow(R, j - 1) * dR * h * y0[i];
      ASSERT_NEAR(at[0], value, 1e-13 * value) << "state " << i << ", step " << j;
      ASSERT_NEAR(at[1], derivative, 1e-12 * std::fabs(derivative)) << "state " << i << ", step " << j;
      ASSERT_EQ(at[2], 0.0);
    }
  }
  const double components[6] = {2.0, 0.5, -1.0, 3.0, 0.25, 4.0};  // y0 = 2 with (0.5, -1), y1 = 3 with (0.25, 4)
  double observed[3];
  module->observe_derivatives(components, observed);
  EXPECT_EQ(observed[0], 6.0);
  EXPECT_EQ(observed[1], 3.0 * 0.5 + 2.0 * 0.25);
  EXPECT_EQ(observed[2], 3.0 * -1.0 + 2.0 * 4.0);
}

TEST(ModelModule, GeneratedCodeCarriesNoTextOfTheModelFile) {
  const ModelDefinition model = model_from_text(R"MODEL(
states = ["zz_state_name"]
parameters = ["qq_parameter_name"]
[constants]
ww_constant_name = 0.1
[equations]
zz_state_name = "-qq_parameter_name * zz_state_name + ww_constant_name + 0.1"
[measurements]
components = ["zz_state_name"]
observables = ["zz_state_name"]
)MODEL");
  const std::string source = generate_module_source(model, "0123abcd");
  // The first three entries are beginnings of the names, so a shortened name is caught as well;
  // 0.1 stands for a number copied as it was written.
  for (const char* name : {"zz_state", "qq_parameter", "ww_constant", "0.1"}) {
    EXPECT_EQ(source.find(name), std::string::npos) << name;
  }
  // Names become positions and the constant is replaced by its value, so 0.1 appears twice as the
  // same hexadecimal literal. One statement per operation fixes the grouping: the minus applies to
  // the parameter before the product is taken.
  EXPECT_NE(source.find("  const auto v0 = -p[0];\n"
                        "  const auto v1 = v0 * y[0];\n"
                        "  const auto v2 = v1 + 0x1.999999999999ap-4;\n"
                        "  const auto v3 = v2 + 0x1.999999999999ap-4;\n"
                        "  const T d0 = v3;\n"),
            std::string::npos)
      << source;
}

// A module that cannot be had is one line (the compiler's first error line,
// not its summary), and nothing is left in the cache but the lock.
TEST(ModelModule, AFailingCompilerIsOneLineWithItsFirstError) {
  const ModelDefinition model = model_from_text(functions_model);
  const fs::path cache = fs::path(::testing::TempDir()) / ("usermodel_failing_" + std::to_string(::getpid()));
  fs::remove_all(cache);
  fs::create_directories(cache);
  ::chmod(cache.c_str(), 0700);
  const fs::path full_disk = cache.parent_path() / ("full_disk_" + std::to_string(::getpid()));
  std::ofstream(full_disk) << "#!/bin/sh\necho '/usr/bin/ld: final link failed: No space left on device'\n"
                              "echo 'collect2: error: ld returned 1 exit status'\nexit 1\n";
  ::chmod(full_disk.c_str(), 0700);
  ModuleCompiler missing = configured_module_compiler(), failing = missing, no_space = missing;
  missing.program = "/nonexistent/c++";
  failing.program = "/bin/false";
  no_space.program = full_disk.string();
  struct {
    const ModuleCompiler& compiler;
    const char* expected;
  } const cases[] = {
      {missing, "cannot start the compiler /nonexistent/c++: No such file or directory"},
      {failing, "the compiler /bin/false failed on a generated model module"},
      {no_space, "failed on a generated model module: /usr/bin/ld: final link failed: No space left on device"},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(ModelModule::load(model, problem, cache, c.compiler), nullptr);
    EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
    for (const auto& entry : fs::directory_iterator(cache)) {
      EXPECT_EQ(entry.path().extension(), ".lock") << entry.path();
    }
  }
  fs::remove_all(cache);
  fs::remove(full_disk);
}

// Sixteen processes load a model that no cache holds yet: one compiles,
// every one loads a whole module and gets the same trajectory.
TEST(ModelModule, SixteenProcessesAtFirstUseAllSucceedAndOneCompiles) {
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(read_model_file(MODELS_DIR "/predator_prey.toml", model, error)) << error.message();
  const fs::path cache = fs::path(::testing::TempDir()) / ("usermodel_fresh_" + std::to_string(::getpid()));
  fs::remove_all(cache);
  constexpr int process_count = 16;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < process_count; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      std::string problem;
      const auto module = ModelModule::load(model, problem, cache);
      double result[2] = {-1.0, 0.0};
      if (module) {
        const double y0[2] = {10.0, 5.0}, p[4] = {1.1, 0.4, 0.1, 0.4};
        Rows rows(2, model.steps, 1);
        module->integrate(y0, p, model.steps, model.final_time, rows.pointers.data());
        result[0] = module->compiled_now() ? 1.0 : 0.0;
        result[1] = rows.values[0][model.steps];
      }
      const ssize_t wrote = ::write(report[1], result, sizeof result);
      ::_exit(module && wrote == sizeof result ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(report[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<double> results;
  double pair[2];
  while (::read(report[0], pair, sizeof pair) == sizeof pair) results.insert(results.end(), pair, pair + 2);
  ::close(report[0]);
  ASSERT_EQ(results.size(), 2u * process_count);
  int compiled = 0;
  for (int i = 0; i < process_count; ++i) {
    compiled += results[2 * i] == 1.0;
    EXPECT_TRUE(same_bits(results[2 * i + 1], results[1]));
  }
  EXPECT_EQ(compiled, 1);
  EXPECT_TRUE(std::isfinite(results[1]));
  // Only the module, its digest and its lock are left: no temporary survives.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(cache)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.size() == 64 + 3 || name.size() == 64 + 5 || name.size() == 64 + 7) << name;
    ++files;
  }
  EXPECT_EQ(files, 3);
  fs::remove_all(cache);
}

}  // namespace
}  // namespace estimator
