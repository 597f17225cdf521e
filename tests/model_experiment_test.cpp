// A model file's experiment: the built-in model written as a model file
// estimates the same bits as the built-in model, and its Fisher information
// reads the same; a small model's noise-free
// measurements give back its parameters; even plans spread over any grid;
// run directories are read with the model's counts; the inspect command on
// a model file writes its files or fails with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "experiment/experiment.h"
#include "experiment/model_experiment.h"
#include "measurements/even_plan.h"
#include "profile/fisher_information.h"
#include "profile/fisher_information.h"
#include "runfiles/model_run_inputs.h"
#include "runfiles/run_inputs.h"
#include "child_process.h"
#include "test_support.h"

namespace estimator {
namespace {

namespace fs = std::filesystem;

// The caller receives the model even after a read error; that error has by then failed the test
// with its message.
ModelDefinition model_file(const std::string& name) {
  ModelDefinition model;
  ModelFileError error;
  EXPECT_TRUE(read_model_file(fs::path(MODELS_DIR) / name, model, error)) << error.message();
  return model;
}

// Returns null when the module cannot be loaded, with the problem reported here; the callers
// therefore assert on the pointer before they dereference it.
std::unique_ptr<ModelModule> load(const ModelDefinition& model) {
  std::string problem;
  auto module = ModelModule::load(model, problem, MODULE_CACHE_DIR);
  EXPECT_TRUE(module != nullptr) << problem;
  return module;
}

using test_support::same_bits;

TEST(ModelExperiment, TheExampleModelFileEstimatesTheBuiltInModelsBitsWithEachEstimator) {
  // Both readers take the same directory, so the two runs start from the same initial values, plan
  // and noise, and a difference in the results points to the estimation.
  RunInputs builtin;
  InputError error;
  ASSERT_TRUE(read_run_inputs(EXAMPLES_DIR, builtin, error)) << error.problem;
  const ModelDefinition model = model_file("example.toml");
  ModelRunInputs in;
  ASSERT_TRUE(read_model_run_inputs(EXAMPLES_DIR, model, in, error)) << error.file << ": " << error.problem;
  const auto module = load(model);
  ASSERT_TRUE(module);

#ifdef ESTIMATOR_SANITIZE_BUILD
  // A whole genetic run takes minutes under the sanitizers.
  const std::pair<Estimator, int32_t> runs[] = {{Estimator::multistart, 7}};
#else
  const std::pair<Estimator, int32_t> runs[] = {
      {Estimator::multistart, 7}, {Estimator::multistart, 123456}, {Estimator::genetic, 7}, {Estimator::weighted, 7}};
#endif
  for (const auto& [estimator, seed] : runs) {
    // Names the estimator in each failure message of this pass, since several checks below print
    // no more than an index.
    SCOPED_TRACE(estimator_name(estimator));
    ExperimentSettings settings;
    settings.seed = seed;
    settings.estimator = estimator;
    settings.starts = 4;
    settings.thread_count = 1;  // against the model's two threads below
    // Kept to the end of the pass: the Fisher information and the trajectory comparisons below
    // read the measurements and trajectories that the run leaves in these buffers.
    auto buffers = std::make_unique<ExperimentBuffers>();
    const ExperimentResult expected = run_experiment_in_memory(builtin.experiment, settings, *buffers);

    ModelExperimentSettings model_settings;
    model_settings.seed = seed;
    model_settings.estimator = estimator;
    model_settings.starts = 4;
    // The genetic searches split each batch over two threads: the bits do
    // not depend on it.
    model_settings.thread_count = 2;
    auto model_buffers = std::make_unique<ModelExperimentBuffers>();
    const ModelExperimentResult got = run_model_experiment(model, *module, in.experiment, model_settings, *model_buffers);

    ASSERT_FALSE(got.failed()) << got.failure_reason;
    EXPECT_TRUE(same_bits(got.functional, expected.functional)) << seed;
    EXPECT_EQ(got.ols_iteration, expected.ols_iteration);
    EXPECT_TRUE(same_bits(got.errors.common_relative_error, expected.errors.common_relative_error));
    for (int j = 0; j < parameter_count; ++j) {
      EXPECT_TRUE(same_bits(got.estimate[j], expected.estimate[j])) << "seed " << seed << " parameter " << j;
      EXPECT_TRUE(same_bits(got.errors.relative_errors[j], expected.errors.relative_errors[j]));
    }
    for (int k = 0; k < observable_count; ++k) {
      EXPECT_TRUE(same_bits(got.variance_estimates[k], expected.variance_estimates[k])) << "observable " << k;
    }
    EXPECT_EQ(got.generations, expected.generations);
    // The weighted estimator's per-point variances, from the variance
    // functions linearised in the measured components.
    ASSERT_EQ(got.point_variances.size(), expected.point_variances.size());
    for (size_t i = 0; i < got.point_variances.size(); ++i) {
      EXPECT_TRUE(same_bits(got.point_variances[i], expected.point_variances[i])) << "residual " << i;
    }
    EXPECT_EQ(got.points_without_weight, expected.points_without_weight);
    // The local view of the estimate, file for file.
    const ModelContext context{&model, module.get(), in.experiment.initial_state, &model_buffers->measured,
                               in.experiment.plan};
    // The counterpart of context for the built-in functions. It holds pointers into builtin and
    // buffers, so both must outlive the calls below.
    const MeasurementContext builtin_context{&builtin.experiment.initial_state, &buffers->measured,
                                             measurement_plan(builtin.experiment)};
    // A scratch of its own, so that the Fisher computation cannot overwrite
    // model_buffers->scratch, whose trajectory is compared at the end of the pass.
    ModelScratch scratch;
    // The weighted estimator has a variance for each residual, the others one for each observable.
    // The model's function takes both, with a null pointer where there are no per-point variances;
    // the built-in side has a separate function for each case.
    const bool weighted = estimator == Estimator::weighted;
    // The finished texts are compared, so headings and number formatting must agree along with the
    // values.
    EXPECT_EQ(model_fisher_csv(model_fisher_information(context, got.variance_estimates.data(), got.estimate,
                                                        in.experiment.exact_parameters, scratch,
                                                        weighted ? got.point_variances.data() : nullptr),
                               model, in.experiment.exact_parameters),
              fisher_csv(weighted ? fisher_information_point_weighted(builtin_context, expected.point_variances.data(),
                                                                      expected.estimate,
                                                                      builtin.experiment.exact_parameters)
                                  : fisher_information(builtin_context, expected.variance_estimates.data(),
                                                       expected.estimate, builtin.experiment.exact_parameters),
                         builtin.experiment.exact_parameters));
    // The estimate's trajectory and the measurements, column for column.
    for (int r = 0; r < state_size; ++r) {
      EXPECT_EQ(std::memcmp(model_buffers->measured.row(r), buffers->measured.row(r), sizeof(double) * grid_point_count), 0);
      EXPECT_EQ(std::memcmp(model_buffers->scratch.trajectory.row(r), buffers->evaluation.model_trajectory.row(r),
                            sizeof(double) * grid_point_count),
                0);
    }
  }
}

// The weighted estimator's variance function of each observable, linearised
// in the measured components at the trajectory's values: 2 x gives
// (2 x)^2, x * y gives (y x)^2 + (x y)^2 and x + y gives x^2 + y^2.
TEST(ModelWeighted, VarianceFunctionsAreTheObservablesLinearisedInTheMeasuredComponents) {
  test_support::ScratchDirectory scratch("model_variance_functions");
  const fs::path file = scratch.path() / "pair.toml";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // read_model_file opens it.
  std::ofstream(file) << "states = [\"x\", \"y\"]\nparameters = [\"a\", \"b\"]\nfinal_time = 1.0\nsteps = 10\n"
                         "[equations]\nx = \"-a * x\"\ny = \"a * x - b * y\"\n"
                         "[measurements]\ncomponents = [\"x\", \"y\"]\n"
                         "observables = [\"2 * x\", \"x * y\", \"x + y\"]\n";
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(read_model_file(file, model, error)) << error.message();
  const auto module = load(model);
  ASSERT_TRUE(module);
  ModelTrajectory trajectory;
  // Two states over 10 steps, hence 11 grid points; just point 4 is given values, the one asked
  // for below.
  trajectory.resize(2, 11);
  // With these values phi comes to 1.5^2 = 2.25, then 2 * 1.125^2 = 2.53125, and 0.5625 + 2.25 =
  // 2.8125.
  const double x = 0.75, y = -1.5;
  trajectory.rows[0][4] = x;
  trajectory.rows[1][4] = y;
  const ModelContext context{&model, module.get(), {1.0, 0.0}, &trajectory, SamplingPlan{}};
  ModelScratch model_scratch;
  double phi[3];
  model_variance_functions(context, trajectory, 4, model_scratch, phi);
  EXPECT_DOUBLE_EQ(phi[0], (2.0 * x) * (2.0 * x));
  EXPECT_DOUBLE_EQ(phi[1], 2.0 * (x * y) * (x * y));
  EXPECT_DOUBLE_EQ(phi[2], x * x + y * y);
}

TEST(ModelExperiment, NoiseFreeMultistartRecoversASmallModelsParameters) {
  for (const char* name : {"predator_prey", "enzyme_hill"}) {
    const ModelDefinition model = model_file(std::string(name) + ".toml");
    const auto module = load(model);
    ASSERT_TRUE(module);
    ModelExperimentInputs inputs;
    InputError error;
    ModelRunInputs in;
    // The directory has no noise settings: the model's own inputs, eight even points.
    const fs::path directory = fs::path(MODELS_DIR) / name;
    std::ifstream initial(directory / "initial_data.txt"), exact(directory / "exact_parameters.txt");
    // Reads numbers until the stream ends or a token is not a number, so the counts come from the
    // files themselves.
    for (double x; initial >> x;) inputs.initial_state.push_back(x);
    for (double x; exact >> x;) inputs.exact_parameters.push_back(x);
    // even_plan returns its problem as text; the empty string means success.
    ASSERT_EQ(even_plan(8, model.steps, inputs.plan), "");
    ModelExperimentSettings settings;
    settings.seed = 2026;
    settings.starts = 5;
    auto buffers = std::make_unique<ModelExperimentBuffers>();
    const ModelExperimentResult got = run_model_experiment(model, *module, inputs, settings, *buffers);
    ASSERT_FALSE(got.failed()) << got.failure_reason;
    for (size_t j = 0; j < inputs.exact_parameters.size(); ++j) {
      // Without noise the exact parameters fit the measurements exactly, so the search has to end
      // there, bar rounding and its own stopping rule: hence a relative error of 1e-10 and not
      // equal bits.
      EXPECT_LE(got.errors.relative_errors[j], 1e-10) << name << " parameter " << model.parameters[j];
    }
  }
}

TEST(ModelExperiment, ResidualDerivativesOfAnyObservableAgreeWithCentralDifferences) {
  // Three parameters, a time-dependent forcing, and observables that are a
  // scaled difference and a plain sum.
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(parse_model_text("states = [\"x\", \"y\"]\nparameters = [\"a\", \"b\", \"c\"]\n"
                               "final_time = 5.0\nsteps = 500\n[equations]\n"
                               "x = \"a * exp(-t) - b * x ^ 1.5\"\ny = \"b * x ^ 1.5 - c * y\"\n"
                               "[measurements]\ncomponents = [\"x\", \"y\"]\n"
                               "observables = [\"2 * x - y\", \"x + y\"]\n",
                               "jacobian.toml", model, error))
      << error.message();
  const auto module = load(model);
  ASSERT_TRUE(module);
  ModelExperimentInputs inputs;
  inputs.initial_state = {1.0, 0.0};
  inputs.exact_parameters = {2.0, 0.7, 0.3};
  ASSERT_EQ(even_plan(6, model.steps, inputs.plan), "");
  ModelTrajectory measured;
  // The inputs hold no noise, so the measurements are the trajectory at the exact parameters 2.0,
  // 0.7 and 0.3.
  make_model_measurements(model, *module, inputs, measured);
  const ModelContext context{&model, module.get(), inputs.initial_state, &measured, inputs.plan};
  // Unequal scales, so that a scale applied to the wrong observable, or to the residuals but not
  // to the Jacobian, shows.
  const double scales[2] = {0.5, 3.0};
  // Away from the exact parameters, where the residuals would all be zero.
  const std::vector<double> at = {2.4, 0.6, 0.35};
  const int rows = 2 * inputs.plan.count;
  // Two observables at six points make 12 residuals. The Jacobian is stored by rows of three
  // parameters, 36 numbers, so row i, parameter g is at i * 3 + g.
  std::vector<double> residuals(rows), jacobian(rows * 3), plus(rows), minus(rows);
  ModelScratch scratch;
  model_weighted_residuals(context, scales, at.data(), residuals.data(), jacobian.data(), scratch);
  for (int g = 0; g < 3; ++g) {
    std::vector<double> up = at, down = at;
    // The step follows the parameter's size: 2.4e-6 for the first, 3.5e-7 for the last.
    const double step = 1e-6 * at[g];
    up[g] += step;
    down[g] -= step;
    // A null Jacobian pointer asks for the residuals alone. One scratch serves the calls in turn,
    // since the results go to the caller's arrays.
    model_weighted_residuals(context, scales, up.data(), plus.data(), nullptr, scratch);
    model_weighted_residuals(context, scales, down.data(), minus.data(), nullptr, scratch);
    for (int i = 0; i < rows; ++i) {
      // Divides by the distance between the two points as stored: at + step and at - step are
      // rounded, so it may differ slightly from 2 * step.
      const double difference = (plus[i] - minus[i]) / (up[g] - down[g]);
      EXPECT_NEAR(jacobian[i * 3 + g], difference, 1e-6 * (1.0 + std::fabs(difference))) << "row " << i << " parameter " << g;
    }
  }
  // The residual values of both paths agree, and vanish at the exact parameters.
  model_weighted_residuals(context, scales, at.data(), plus.data(), nullptr, scratch);
  // Equal bits are not asked for here, since the path with derivatives may round differently from
  // the one without.
  for (int i = 0; i < rows; ++i) EXPECT_NEAR(plus[i], residuals[i], 1e-12 * (1.0 + std::fabs(residuals[i])));
  model_weighted_residuals(context, scales, inputs.exact_parameters.data(), plus.data(), nullptr, scratch);
  // Exactly zero, not nearly: the same module integrates the same parameters as for the
  // measurements, so equal numbers are subtracted.
  for (int i = 0; i < rows; ++i) EXPECT_EQ(plus[i], 0.0);
}

TEST(EvenPlan, SpreadsFromIndexTwoToStepsMinusTwoAndKeepsTheBuiltInPlans) {
  for (const int count : {15, 8, 4}) {
    SamplingPlan plan;
    ASSERT_EQ(even_plan(count, step_count, plan), "");
    const SamplingPlan builtin = sampling_plan(count);
    ASSERT_EQ(plan.count, builtin.count);
    for (int i = 0; i < plan.count; ++i) EXPECT_EQ(plan.indices[i], builtin.indices[i]) << count;
  }
  // The last pair is the tightest: with 103 steps the indices 2 to 101 are just the 100 needed, so
  // the plan has to take each one.
  for (const auto& [count, steps] : std::vector<std::pair<int, int>>{{2, 3000}, {7, 4000}, {100, 3000}, {100, 103}}) {
    SamplingPlan plan;
    ASSERT_EQ(even_plan(count, steps, plan), "");
    ASSERT_EQ(plan.count, count);
    EXPECT_EQ(plan.indices[0], 2);
    EXPECT_EQ(plan.indices[count - 1], steps - 2);
    // Strictly rising: rounding the even spacing must not place two points on one index.
    for (int i = 1; i < count; ++i) EXPECT_LT(plan.indices[i - 1], plan.indices[i]);
  }
  SamplingPlan plan;
  // Refused are a single point, which cannot reach both ends; 101 points, even on a grid of 10000
  // steps; and 100 points on 102 steps, where 2 to 100 leaves 99 indices.
  EXPECT_NE(even_plan(1, 3000, plan), "");
  EXPECT_NE(even_plan(101, 10000, plan), "");
  EXPECT_NE(even_plan(100, 102, plan), "");
}

TEST(ModelRunInputs, ACountThatDoesNotFitTheModelNamesItsFile) {
  // The built-in run directory has six initial values and four parameters.
  const ModelDefinition model = model_file("predator_prey.toml");
  ModelRunInputs in;
  InputError error;
  // Four parameters suit predator_prey too, so the mismatch is in the six initial values against
  // its two states.
  ASSERT_FALSE(read_model_run_inputs(EXAMPLES_DIR, model, in, error));
  EXPECT_EQ(error.file, "initial_data.txt");
  EXPECT_NE(error.problem.find("more numbers than the model's 2 states"), std::string::npos) << error.problem;
}

TEST(ModelRunInputs, ANoiseTableOfAnotherShapeNamesItsFileTheRowsFoundAndNeeded) {
  const ModelDefinition model = model_file("predator_prey.toml");  // 3000 steps, two measured components
  test_support::ScratchDirectory scratch("model_noise_shape");
  const std::filesystem::path run = scratch.path() / "run";
  // Works on a copy, since the noise table is overwritten for each case below.
  std::filesystem::copy(std::filesystem::path(MODELS_DIR) / "predator_prey", run);
  // Builds a table of full rows and, after them, an unfinished row of extra_numbers with no line
  // end.
  const auto rows_of = [](int rows, int extra_numbers) {
    std::string text;
    for (int i = 0; i < rows; ++i) text += "0.01 -0.02\n";
    for (int i = 0; i < extra_numbers; ++i) text += "0.03 ";
    return text;
  };
  // The reader has to tell three shapes apart: short by whole rows, short by one number (3000 rows
  // and 1 of the next 2), and one row too long (3002 against 3000 + 1).
  const struct {
    std::string table, expected;
  } cases[] = {
      {rows_of(100, 0), "the table ends after 100 rows; the model needs 3001 rows (steps + 1) of 2 numbers"},
      {rows_of(3000, 1), "the table ends after 3000 rows and 1 number of the next; the model needs 3001 rows"},
      {rows_of(3002, 0), "the table holds more than 3001 rows; the model needs 3001 rows"},
  };
  for (const auto& c : cases) {
    test_support::write_file(run / "Noise_10.txt", c.table);
    ModelRunInputs in;
    InputError error;
    EXPECT_FALSE(read_model_run_inputs(run, model, in, error)) << c.expected;
    EXPECT_EQ(error.file, "Noise_10.txt");
    EXPECT_NE(error.problem.find(c.expected), std::string::npos) << error.problem;
  }
  // The control: the same directory with 3001 rows is accepted, so the refusals above are due to
  // the table alone.
  test_support::write_file(run / "Noise_10.txt", rows_of(3001, 0));
  ModelRunInputs in;
  InputError error;
  EXPECT_TRUE(read_model_run_inputs(run, model, in, error)) << error.problem;
}

// One reader serves both models: a bad number in the level's noise table
// is named by its file, row and number alike; only the built-in model
// opens every level's noise file first, as the estimator does.
TEST(RunDirectory, EitherModelsReaderNamesABadNoiseTableAndOnlyTheBuiltInOpensEveryLevelsFile) {
  const ModelDefinition model = model_file("example.toml");  // the built-in model's shape
  test_support::ScratchDirectory scratch("run_directory_reader");
  const fs::path run = scratch.path() / "run";
  fs::copy(EXAMPLES_DIR, run);  // noise level 5
  // Rows count from 1 and grid indices from 0, so the x is in row 2 at grid index 1. The table is
  // also far too short, yet the bad number is what must be reported, as it is met first.
  test_support::write_file(run / "Noise_5.txt", "0.01 0.02 0.03 0.04\n0.01 x 0.03 0.04\n");
  const std::string bad_number = "row 2 (grid index 1), number 2: \"x\" is not a number";
  RunInputs builtin;
  ModelRunInputs in;
  InputError builtin_error, model_error;
  EXPECT_FALSE(read_run_inputs(run, builtin, builtin_error));
  EXPECT_FALSE(read_model_run_inputs(run, model, in, model_error));
  for (const InputError& error : {builtin_error, model_error}) {
    EXPECT_EQ(error.file, "Noise_5.txt");
    EXPECT_EQ(error.problem, bad_number);
  }
  // The good table goes back before another level's file is removed; otherwise the model's reader
  // would still stop at Noise_5.txt. The option is needed because the target exists.
  fs::copy_file(fs::path(EXAMPLES_DIR) / "Noise_5.txt", run / "Noise_5.txt", fs::copy_options::overwrite_existing);
  fs::remove(run / "Noise_15.txt");
  // The run is at level 5, so it does not use the numbers in Noise_15.txt; the built-in reader
  // refuses all the same.
  EXPECT_FALSE(read_run_inputs(run, builtin, builtin_error));
  EXPECT_EQ(builtin_error.file, "Noise_15.txt");
  EXPECT_TRUE(read_model_run_inputs(run, model, in, model_error)) << model_error.file << ": " << model_error.problem;
}

}  // namespace
}  // namespace estimator

namespace estimator {
namespace {

using test_support::run_program;
using test_support::ScratchDirectory;
using test_support::read_file;

const std::string study_binary = STUDY_BINARY;

TEST(InspectModelCommand, ABadModelRunDirectoryOrOptionIsOneLineAndWritesNothing) {
  ScratchDirectory scratch("inspect_model_faults");
  const fs::path bad_model = scratch.path() / "bad.toml";
  // The unknown z is in the fourth line of this text and is the fifth character of "a * z", the
  // place the expected message names.
  std::ofstream(bad_model) << "states = [\"x\"]\nparameters = [\"a\"]\n[equations]\nx = \"a * z\"\n"
                              "[measurements]\ncomponents = [\"x\"]\nobservables = [\"x\"]\n";
  const fs::path long_plan = scratch.path() / "plan.txt";
  std::ofstream(long_plan) << "100\n3001\n";  // predator_prey has 3000 steps
  const std::string models = MODELS_DIR;
  const std::string pp = models + "/predator_prey";
  const struct {
    std::string directory, model, estimator, expected;
    std::vector<std::string> more;
  } cases[] = {
      {EXAMPLES_DIR, bad_model.string(), "multistart", "equations.x: line 4, column 5: unknown name 'z'", {}},
      {EXAMPLES_DIR, pp + ".toml", "multistart", "initial_data.txt: more numbers than the model's 2 states", {}},
      {pp, pp + ".toml", "annealing", "--estimator: 'annealing'", {}},
      {pp, pp + ".toml", "genetic", "--starts applies only to --estimator multistart", {"--starts", "3"}},
      {pp, pp + ".toml", "genetic", "grid index 3001 is beyond the model's 3000 steps", {"--plan", long_plan.string()}},
  };
  for (const auto& c : cases) {
    // One path serves all the cases: none of them may create it, so a directory left by one would
    // also fail those after it.
    const fs::path out = scratch.path() / "out";
    std::vector<std::string> arguments{study_binary, "inspect", c.directory, "--model", c.model, "--estimator",
                                       c.estimator, "--seed", "1", "--out", out.string()};
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    const auto result = run_program(arguments, scratch.path());
    EXPECT_EQ(result.exit_status, 1) << c.expected;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(out)) << c.expected;
  }
}

// A slope of log(-1) is NaN everywhere: every search and every start
// fails, and the run says so in its last line and exits 1 after writing.
TEST(InspectModelCommand, ARunWhoseFitsAllFailedExitsOneAfterWritingWithTheReason) {
  ScratchDirectory scratch("inspect_model_failed");
  ::setenv("XDG_CACHE_HOME", (fs::path(MODULE_CACHE_DIR) / "xdg").c_str(), 1);
  const fs::path model = scratch.path() / "nan.toml";
  // Twenty steps make 21 grid points, and the noise file below gets one row for each, i = 0 to 20.
  std::ofstream(model) << "states = [\"x\"]\nparameters = [\"a\"]\nfinal_time = 1.0\nsteps = 20\n"
                          "[equations]\nx = \"a * log(-1)\"\n"
                          "[measurements]\ncomponents = [\"x\"]\nobservables = [\"x\"]\n";
  const fs::path run = scratch.path() / "run";
  fs::create_directories(run);
  std::ofstream(run / "initial_data.txt") << "1.0\n";
  std::ofstream(run / "exact_parameters.txt") << "0.5\n";
  std::ofstream(run / "Noise_measurements.txt") << "5\n5\n";
  std::ofstream noise(run / "Noise_5.txt");
  for (int i = 0; i <= 20; ++i) noise << 0.01 << '\n';
  // Closed by hand, since a named stream could otherwise still hold unwritten text while the
  // program reads the file.
  noise.close();
  // The two estimators fail in different places: the genetic one counts its failed searches, while
  // multistart gives up in its first reweighting iteration.
  const struct {
    const char* estimator;
    const char* reason;
  } cases[] = {{"genetic", "10 of 10 searches found no parameter set with a finite functional"},
               {"multistart", "reweighting iteration 1: no start gave a usable fit"}};
  for (const auto& c : cases) {
    // Each estimator gets its own output directory, so a file found below was written by its own
    // run.
    const fs::path out = scratch.path() / (std::string("out_") + c.estimator);
    const auto result = run_program({study_binary, "inspect", run.string(), "--model", model.string(), "--estimator",
                                     c.estimator, "--seed", "1", "--threads", "1", "--out", out.string()},
                                    scratch.path());
    EXPECT_EQ(result.exit_status, 1) << c.estimator;
    // The text ends in a line break, so the search for the break before the last line starts one
    // character ahead of it: in "a\nb\n" it starts at 2, finds 1 and yields "b\n". With a single
    // line rfind gives npos, and npos + 1 wraps to 0, which takes the whole text.
    const std::string last = result.err.substr(result.err.rfind('\n', result.err.size() - 2) + 1);
    EXPECT_NE(last.find(std::string("the run gave no estimate (") + c.reason), std::string::npos) << result.err;
    EXPECT_TRUE(fs::is_regular_file(out / "estimated_parameters.txt")) << c.estimator;
    EXPECT_NE(result.out.find("Parameter a: "), std::string::npos) << result.out;
  }
}

// Parameters of 1.593e-5 and 1200: the files hold every digit (8 decimals
// would leave k four), so that the relative errors follow from the written
// estimate; the report shows 6 significant digits of each and the median
// relative error beside the common one, which c alone decides.
TEST(InspectModelCommand, ParametersOfAnyScaleKeepTheirDigitsInTheFilesAndTheReport) {
  ScratchDirectory scratch("inspect_model_scales");
  ::setenv("XDG_CACHE_HOME", (fs::path(MODULE_CACHE_DIR) / "xdg").c_str(), 1);
  const fs::path model = scratch.path() / "scales.toml";
  // The equations scale the parameters back, k * 100000 = 1.593 and c / 1000 = 1.2, so both decay
  // rates are of order one while the parameters are nearly eight powers of ten apart.
  std::ofstream(model) << "states = [\"x\", \"y\"]\nparameters = [\"k\", \"c\"]\nfinal_time = 2.0\nsteps = 40\n"
                          "[equations]\nx = \"-(k * 100000) * x\"\ny = \"-(c / 1000) * y\"\n"
                          "[measurements]\ncomponents = [\"x\", \"y\"]\nobservables = [\"x\", \"y\"]\n";
  const fs::path run = scratch.path() / "run";
  fs::create_directories(run);
  std::ofstream(run / "initial_data.txt") << "1.0\n1.0\n";
  const std::vector<double> exact{1.593e-5, 1200.0};
  std::ofstream(run / "exact_parameters.txt") << "1.593e-5\n1200\n";
  std::ofstream(run / "Noise_measurements.txt") << "5\n10\n";
  std::ofstream noise(run / "Noise_5.txt");
  // Noise from a formula: the same on each run, within 0.05, and different for the two components.
  // It has to move the estimate of k, or the check on error[0] below could not hold.
  for (int i = 0; i <= 40; ++i) noise << 0.05 * std::sin(1.7 * i) << ' ' << 0.05 * std::cos(2.3 * i) << '\n';
  noise.close();
  const fs::path out = scratch.path() / "out";
  const auto result = run_program({study_binary, "inspect", run.string(), "--model", model.string(), "--estimator",
                                   "multistart", "--starts", "2", "--seed", "1", "--threads", "1", "--out", out.string()},
                                  scratch.path());
  // A failure that does not mention gnuplot ends the test here, before the files are read.
  if (result.exit_status != 0) {
    ASSERT_NE(result.err.find("gnuplot"), std::string::npos) << result.err;
  }
  std::istringstream estimates(read_file(out / "estimated_parameters.txt"));
  std::istringstream errors(read_file(out / "relative_error.txt"));
  // The third number in relative_error.txt is the common relative error, after one for each
  // parameter.
  std::vector<double> estimate(2), error(3);
  for (double& v : estimate) estimates >> v;
  for (double& v : error) errors >> v;
  for (size_t j = 0; j < 2; ++j) {
    // Recomputing the error from the written estimate needs nearly full precision in both files.
    // Rounding k to 8 decimals can move it by 5e-9, which is 5e-9 / 1.593e-5 = 3e-4 of its value.
    EXPECT_NEAR(error[j], std::fabs(estimate[j] - exact[j]) / exact[j], 1e-14 * error[j]) << j;
  }
  EXPECT_GT(error[0], 1e-4) << "the test needs an error that 8 decimals of k would change";
  char line[128];
  std::snprintf(line, sizeof line, "Parameter k: %.6g\n", estimate[0]);
  EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  std::snprintf(line, sizeof line, "Parameter c: %.6g\n", estimate[1]);
  EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  std::snprintf(line, sizeof line, "Common relative error:  %.6g (", error[2]);
  EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
  // For two parameters the median is the mean of their errors.
  std::snprintf(line, sizeof line, "Median relative error:  %.6g (", 0.5 * (error[0] + error[1]));
  EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
}

TEST(InspectModelCommand, WritesTheResultFilesWithTheModelsNamesAndCounts) {
  ScratchDirectory scratch("inspect_model");
  ::setenv("XDG_CACHE_HOME", (fs::path(MODULE_CACHE_DIR) / "xdg").c_str(), 1);
  const fs::path out = scratch.path() / "out";
  const std::string models = MODELS_DIR;
  const auto result = run_program({study_binary, "inspect", models + "/predator_prey", "--model",
                                   models + "/predator_prey.toml", "--estimator", "multistart", "--starts", "2",
                                   "--seed", "5", "--out", out.string()},
                                  scratch.path());
  // gnuplot may be missing here; the CSVs are written before the picture.
  if (result.exit_status != 0) {
    ASSERT_NE(result.err.find("gnuplot"), std::string::npos) << result.err;
  }
  EXPECT_NE(result.out.find("Parameter alpha: "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Relative error for gamma: "), std::string::npos) << result.out;
  const std::string estimates = read_file(out / "estimated_parameters.txt");
  const std::string errors = read_file(out / "relative_error.txt");
  // One line for each of the four parameters; the error file has a fifth for the common error.
  EXPECT_EQ(std::count(estimates.begin(), estimates.end(), '\n'), 4);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 5);
  const std::string fit = read_file(out / "fit.csv");
  // Each state has an exact and an estimated column, and each measured component one more.
  EXPECT_EQ(fit.substr(0, fit.find('\n')),
            "grid_index,time,exact_prey,exact_predator,estimate_prey,estimate_predator,measured_prey,measured_predator");
  // A header and one row for each grid point, 3000 steps + 1.
  EXPECT_EQ(std::count(fit.begin(), fit.end(), '\n'), 1 + 3001);
  const std::string fisher = read_file(out / "fisher.csv");
  EXPECT_EQ(fisher.substr(0, fisher.find('\n')), "quantity,row,value,alpha,beta,delta,gamma");
  // The leading line break ties the match to the start of a row. The label stands in quotes
  // because it contains a comma, and its 10 is this run's noise level.
  EXPECT_NE(fisher.find("\npredicted_standard_error,,\"sandwich at the exact parameters, noise 10 %\","),
            std::string::npos)
      << fisher;
  const std::string trace = read_file(out / "trace.csv");
  EXPECT_EQ(trace.substr(0, trace.find('\n')),
            "search,step,evaluations,best_functional,variance_prey,variance_predator,start");
}

}  // namespace
}  // namespace estimator
