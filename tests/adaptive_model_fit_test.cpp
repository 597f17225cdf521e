// A cvodes model estimated through the model route: residual Jacobians from
// forward sensitivities agree with the analytic derivatives of a decay whose
// initial value is a parameter and whose observable carries an offset, and
// a noise-free fit gives the parameters back; the stiff example model is
// inspected, profiled and designed end to end, and bad plans of times are
// refused with one line naming the file and line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "estimation/model_genetic_search.h"
#include "experiment/model_experiment.h"
#include "runfiles/model_run_inputs.h"
#include "runfiles/time_file.h"
#include "child_process.h"
#include "cvodes_decay_model.h"
#include "test_support.h"

namespace estimator {
namespace {

// x' = -k x, x(0) = m0, observed as x + s: x(t) = m0 exp(-k t).
const char* const decay_model = test_models::cvodes_decay_model;

ModelDefinition decay() {
  ModelDefinition model;
  ModelFileError error;
  EXPECT_TRUE(parse_model_text(decay_model, "decay.toml", model, error)) << error.message();
  return model;
}

ModelExperimentInputs decay_inputs(const ModelDefinition& model) {
  ModelExperimentInputs in;
  in.exact_parameters = {0.7, 2.0, 0.25};
  in.initial_state = {2.0};
  in.model_initial_values = true;
  in.plan_times = {0.5, 1.0, 1.5, 2.5, 4.0};
  in.plan.count = static_cast<int>(in.plan_times.size());
  for (int p = 0; p < in.plan.count; ++p) in.plan.indices[static_cast<size_t>(p)] = p + 1;
  (void)model;
  return in;
}

TEST(AdaptiveModelFit, ResidualJacobianIsTheAnalyticDerivativeWithInitialValueAndOffsetTerms) {
  const ModelDefinition model = decay();
  const ModelExperimentInputs in = decay_inputs(model);
  ModelTrajectory measured;
  ASSERT_EQ(make_model_measurements(model, nullptr, in, measured), "");
  const ModelContext context = model_experiment_context(model, nullptr, in, measured);
  const std::vector<double> p = {0.9, 1.5, 0.4};
  const double scale = 1.0;
  ModelScratch scratch;
  std::vector<double> residuals(5), jacobian(15);
  model_weighted_residuals(context, &scale, p.data(), residuals.data(), jacobian.data(), scratch);
  for (size_t point = 0; point < 5; ++point) {
    const double t = in.plan_times[point];
    const double model_value = p[1] * std::exp(-p[0] * t) + p[2];
    const double measured_value = 2.0 * std::exp(-0.7 * t) + 0.25;
    EXPECT_NEAR(residuals[point], model_value - measured_value, 1e-9) << t;
    EXPECT_NEAR(jacobian[point * 3 + 0], -t * p[1] * std::exp(-p[0] * t), 1e-8) << t;  // d/dk
    EXPECT_NEAR(jacobian[point * 3 + 1], std::exp(-p[0] * t), 1e-8) << t;              // d/dm0: the initial value
    EXPECT_EQ(jacobian[point * 3 + 2], 1.0) << t;                                      // d/ds: the direct term
  }
}

TEST(AdaptiveModelFit, NoiseFreeFitGivesBackAnInitialValueParameterAndAnOffset) {
  const ModelDefinition model = decay();
  for (const Estimator estimator : {Estimator::multistart, Estimator::weighted}) {
    ModelExperimentSettings settings;
    settings.estimator = estimator;
    settings.starts = 3;
    settings.seed = 7;
    ModelExperimentBuffers buffers;
    const ModelExperimentResult result = run_model_experiment(model, nullptr, decay_inputs(model), settings, buffers);
    ASSERT_FALSE(result.failed()) << result.failure_reason;
    for (size_t j = 0; j < 3; ++j) EXPECT_LT(result.errors.relative_errors[j], 1e-6) << model.parameters[j];
  }
}

// The genetic searches score a cvodes model by one CVODES integration per
// individual in each thread's own solver: the same scores on any number of
// threads, those of the scalar evaluation, and NaN where the solver fails.
TEST(AdaptiveModelFit, GeneticScoresAreTheScalarFunctionalOnAnyThreadCount) {
  const ModelDefinition model = decay();
  const ModelExperimentInputs in = decay_inputs(model);
  ModelTrajectory measured;
  ASSERT_EQ(make_model_measurements(model, nullptr, in, measured), "");
  const ModelContext context = model_experiment_context(model, nullptr, in, measured);
  std::vector<std::vector<double>> population;
  for (int i = 0; i < 11; ++i) population.push_back({0.5 + 0.05 * i, 1.5 + 0.1 * i, 0.2 + 0.01 * i});
  population[4][0] = std::nan("");
  const std::vector<double> variances = {0.01};
  ModelScratch scratch;
  std::vector<double> one(population.size()), three(population.size());
  ModelBatchEvaluator(context, 1).evaluate_batch(population.data(), 11, variances.data(), one.data());
  ModelBatchEvaluator(context, 3).evaluate_batch(population.data(), 11, variances.data(), three.data());
  for (size_t i = 0; i < population.size(); ++i) {
    const double scalar = evaluate_model_parameters(context, population[i].data(), variances.data(), scratch);
    if (i == 4) {
      EXPECT_TRUE(std::isnan(one[i]) && std::isnan(three[i]) && std::isnan(scalar));
      continue;
    }
    EXPECT_EQ(one[i], scalar) << i;
    EXPECT_EQ(three[i], scalar) << i;
    EXPECT_GT(scalar, 0.0) << i;
  }
}

TEST(AdaptiveModelFit, FailedMeasurementIntegrationIsTheResultsReason) {
  ModelDefinition model = decay();
  ModelExperimentInputs in = decay_inputs(model);
  in.exact_parameters[0] = std::nan("");  // a right-hand side that is never finite
  ModelExperimentSettings settings;
  ModelExperimentBuffers buffers;
  const ModelExperimentResult result = run_model_experiment(model, nullptr, in, settings, buffers);
  ASSERT_TRUE(result.failed());
  EXPECT_NE(result.failure_reason.find("cvodes"), std::string::npos) << result.failure_reason;
  EXPECT_EQ(result.failure_reason.find('\n'), std::string::npos);
}

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::ScratchDirectory;

const std::string study_binary = STUDY_BINARY;
const std::string fast_binding = std::string(MODELS_DIR) + "/fast_binding.toml";

// gnuplot may be missing here; the CSVs are written before the picture.
void expect_success_or_missing_gnuplot(const test_support::ProgramResult& result) {
  if (result.exit_status != 0) {
    EXPECT_NE(result.err.find("gnuplot"), std::string::npos) << result.err;
  }
}

// A run directory of only Noise_measurements.txt: the model's own values
// serve, and a level of 0 means no noise.
fs::path noise_free_run(const fs::path& directory, int count) {
  const fs::path run = directory / "run";
  fs::create_directories(run);
  std::ofstream(run / "Noise_measurements.txt") << "0\n" << count << "\n";
  return run;
}

std::vector<double> numbers_of(const std::string& text) {
  std::vector<double> values;
  std::istringstream in(text);
  for (double v = 0.0; in >> v;) values.push_back(v);
  return values;
}

// The binding relaxes within microseconds, the product forms over seconds:
// times from 1e-9 to 100 see both, and the noise-free fit gives back all
// six parameters, the substrate's initial amount (a parameter) among them.
TEST(AdaptiveModelCommands, InspectFitsTheStiffExampleAtLogarithmicTimesToItsExactValues) {
  ScratchDirectory scratch("adaptive_inspect");
  const fs::path run = noise_free_run(scratch.path(), 45);
  const fs::path out = scratch.path() / "out";
  const auto result = run_program({study_binary, "inspect", run.string(), "--model", fast_binding, "--plan",
                                   std::string(MODELS_DIR) + "/fast_binding_times.txt", "--estimator", "multistart",
                                   "--starts", "2", "--seed", "3", "--out", out.string()},
                                  scratch.path());
  expect_success_or_missing_gnuplot(result);
  const std::vector<double> errors = numbers_of(read_file(out / "relative_error.txt"));
  ASSERT_EQ(errors.size(), 7u);
  for (const double e : errors) EXPECT_LT(e, 1e-5);
  // fit.csv: t = 0 and the 45 plan times, at full precision.
  const std::string fit = read_file(out / "fit.csv");
  EXPECT_EQ(fit.substr(0, fit.find('\n')),
            "point,time,exact_observable_1,exact_C,estimate_observable_1,estimate_C,measured_observable_1,measured_C");
  EXPECT_EQ(std::count(fit.begin(), fit.end(), '\n'), 47);
  EXPECT_NE(fit.find("\n2,1.7780000000000001e-09,"), std::string::npos);
}

// The decay's profiles come from re-fitted functional values alone; on a
// model this close to linear their intervals agree with the Wald intervals
// of the sensitivities' information, to a tenth of the interval's width.
TEST(AdaptiveModelCommands, ProfileOfADecayWithAnInitialValueParameterAgreesWithItsWaldIntervals) {
  ScratchDirectory scratch("adaptive_profile");
  const fs::path model = scratch.path() / "decay.toml";
  std::ofstream(model) << decay_model;
  const fs::path run = scratch.path() / "run";
  fs::create_directories(run);
  std::ofstream(run / "Noise_measurements.txt") << "5\n8\n";
  std::ofstream noise(run / "Noise_5.txt");
  for (int i = 0; i < 8; ++i) noise << 0.05 * std::sin(1.7 * i) << '\n';
  noise.close();
  const fs::path out = scratch.path() / "out";
  const auto result = run_program({study_binary, "profile", run.string(), "--model", model.string(), "--seed", "3",
                                   "--threads", "1", "--out", out.string()},
                                  scratch.path());
  expect_success_or_missing_gnuplot(result);
  std::istringstream lines(result.out);
  int bounded = 0;
  for (std::string line; std::getline(lines, line);) {
    double estimate = 0, low = 0, high = 0, wald_low = 0, wald_high = 0;
    char name[16] = {};
    if (std::sscanf(line.c_str(), "%15s estimate %lf 95%% interval %lf .. %lf bounded; Wald %lf .. %lf", name,
                    &estimate, &low, &high, &wald_low, &wald_high) != 6) {
      continue;
    }
    ++bounded;
    EXPECT_NEAR(low, wald_low, 0.1 * (wald_high - wald_low)) << line;
    EXPECT_NEAR(high, wald_high, 0.1 * (wald_high - wald_low)) << line;
  }
  EXPECT_EQ(bounded, 3) << result.out;
}

TEST(AdaptiveModelCommands, DesignOfTheStiffExampleChoosesAmongEvenTimesAndWritesTimes) {
  ScratchDirectory scratch("adaptive_design");
  const fs::path run = noise_free_run(scratch.path(), 8);
  // Slower binding, so that even times of 0.5 s see it.
  std::ofstream(run / "exact_parameters.txt") << "1000\n1\n2\n10\n3\n0.2\n";
  const fs::path out = scratch.path() / "out";
  const auto result = run_program({study_binary, "design", run.string(), "--model", fast_binding, "--level", "5",
                                   "--points", "8", "--candidates", "200", "--out", out.string()},
                                  scratch.path());
  expect_success_or_missing_gnuplot(result);
  const std::string design = read_file(out / "design.csv");
  std::istringstream rows(design);
  std::string line;
  std::getline(rows, line);
  EXPECT_EQ(line, "grid_index,time");
  int count = 0;
  while (std::getline(rows, line)) {
    const int index = std::stoi(line.substr(0, line.find(',')));
    const double t = std::stod(line.substr(line.find(',') + 1));
    EXPECT_EQ(t, index * 100.0 / 200.0) << line;  // the even time k * final_time / K
    ++count;
  }
  EXPECT_EQ(count, 8);
  EXPECT_NE(read_file(out / "design_trajectory.csv").find("\n0.5,"), std::string::npos);  // times at full precision
  EXPECT_NE(result.out.find("[sampling_plans]\ndesigned = ["), std::string::npos) << result.out;
}

TEST(AdaptiveModelCommands, ABadPlanOfTimesIsOneLineNamingTheFileAndLine) {
  ScratchDirectory scratch("adaptive_bad_plans");
  const fs::path run = noise_free_run(scratch.path(), 8);
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1\n0\n", "line 2: the time 0 is outside (0, final_time] = (0, 100]"},
      {"1\n100.5\n", "line 2: the time 100.5 is outside (0, final_time] = (0, 100]"},
      {"1\n3\n2\n", "line 3: the times must increase (2 comes after a later time)"},
      {"1\n2\n2\n", "line 3: the times must increase (2 is a duplicate)"},
      {"1\n", "1 times are outside 2 .. 100"},
  };
  for (const auto& c : cases) {
    const fs::path plan = scratch.path() / "plan.txt";
    std::ofstream(plan) << c.text;
    const auto result = run_program({study_binary, "inspect", run.string(), "--model", fast_binding, "--plan",
                                     plan.string(), "--estimator", "multistart", "--out",
                                     (scratch.path() / "out").string()},
                                    scratch.path());
    EXPECT_NE(result.exit_status, 0) << c.text;
    EXPECT_EQ(result.err, "estimator-study: " + plan.string() + ": " + c.expected + "\n") << c.text;
    EXPECT_FALSE(fs::exists(scratch.path() / "out")) << c.text;
  }
}

// A run directory may leave out a file only where the model gives its
// values: otherwise the file is named with the first state or parameter
// that has none.
TEST(AdaptiveModelCommands, ARunDirectoryLeavingOutValuesTheModelLacksIsOneLineNamingTheFile) {
  ScratchDirectory scratch("adaptive_missing_values");
  const std::string text = decay_model;
  const auto without = [&](const std::string& line) {
    std::string cut = text;
    cut.replace(cut.find(line), line.size(), "");
    return cut;
  };
  const struct {
    std::string model;
    bool exact_parameters_file;
    const char* file;
    const char* says;
  } cases[] = {
      {without("s = 0.25\n"), false, "exact_parameters.txt",
       "cannot open it, and the model gives no value for the parameter 's'"},
      {without("x = \"m0\"\n"), true, "initial_data.txt",
       "cannot open it, and the model gives no initial value for the state 'x'"},
  };
  for (const auto& c : cases) {
    ModelDefinition model;
    ModelFileError model_error;
    ASSERT_TRUE(parse_model_text(c.model, "decay.toml", model, model_error)) << model_error.message();
    const fs::path run = scratch.path() / c.file;
    fs::create_directories(run);
    std::ofstream(run / "Noise_measurements.txt") << "0\n5\n";
    if (c.exact_parameters_file) std::ofstream(run / "exact_parameters.txt") << "0.7\n2\n0.25\n";
    ModelRunInputs inputs;
    InputError error;
    EXPECT_FALSE(read_model_run_inputs(run, model, inputs, error)) << c.file;
    EXPECT_EQ(error.file, c.file);
    EXPECT_EQ(error.problem, c.says);
  }
}

}  // namespace
}  // namespace estimator
