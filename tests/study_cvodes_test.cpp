// Studies on a cvodes model: a decay model whose initial value is a
// parameter runs, recovers its parameters from noise-free measurements,
// summarises with predictions (those of the fixed grid at the same times),
// exports, reports and reproduces; a plan the solver cannot integrate is a
// failed row with the solver's reason while the study goes on; a bad named
// plan of times is one line.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "cli/report_command.h"
#include "cli/study_commands.h"
#include "experiment/model_experiment.h"
#include "runfiles/model_run_inputs.h"
#include "runfiles/time_file.h"
#include "study/study_definition.h"
#include "study/study_store.h"
#include "cvodes_decay_model.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::captured_stdout;
using test_support::run_study_rows;

// x' = -k x, x(0) = m0, observed as x + s, without its own parameter
// values: a study gives them.
std::string decay_without_parameter_values() {
  std::string text = test_models::cvodes_decay_model;
  const std::string values = "[parameter_values]\nk = 0.7\nm0 = 2.0\ns = 0.25\n";
  text.erase(text.find(values), values.size());
  return text;
}
const std::string cvodes_study_decay = decay_without_parameter_values();

// x' = k x^2, x(0) = m0: x = m0 / (1 - k m0 t) blows up at t = 1 / (k m0).
const char* const cvodes_study_blow_up = R"(integrator = "cvodes"
states = ["x"]
parameters = ["k", "m0"]
final_time = 2.0

[initial_values]
x = "m0"

[equations]
x = "k * x * x"

[measurements]
components = ["x"]
observables = ["x"]
)";

const char* const cvodes_decay_study_text =
    "model = \"decay.toml\"\n"
    "exact_parameters = [0.7, 2.0, 0.25]\n"
    "noise_levels = [0, 5]\n"
    "measurement_counts = [6]\n"
    "replicates = 2\nbase_seed = 31\nnoise = \"generated\"\n"
    "estimators = [\"multistart\"]\nstarts = 3\n"
    "[sampling_plans]\n"
    "early = [0.1, 0.30000000000000004, 1, 3.5]\n";

ModelExperimentResult cvodes_run_directory(const fs::path& directory, int32_t seed, int starts) {
  ModelDefinition model;
  ModelFileError model_error;
  EXPECT_TRUE(read_model_file(directory / "model.toml", model, model_error)) << model_error.message();
  ModelRunInputs in;
  InputError input_error;
  EXPECT_TRUE(read_model_run_inputs(directory, model, in, input_error)) << input_error.problem;
  ModelExperimentSettings settings;
  settings.seed = seed;
  settings.estimator = Estimator::multistart;
  settings.starts = starts;
  ModelExperimentBuffers buffers;
  return run_model_experiment(model, nullptr, in.experiment, settings, buffers);
}

TEST(StudyOnCvodesModel, RunsRecoversNoiseFreeParametersSummarisesExportsAndReproduces) {
  test_support::ScratchDirectory scratch("study_cvodes_decay");
  test_support::write_file(scratch.path() / "decay.toml", cvodes_study_decay);
  const fs::path study = scratch.path() / "study.toml", db = scratch.path() / "decay.db";
  test_support::write_file(study, cvodes_decay_study_text);
  const auto rows = run_study_rows(study, db, "0/1", 2);
  ASSERT_EQ(rows.size(), 8u);  // 2 replicates x 2 levels x 2 plans
  const double exact[] = {0.7, 2.0, 0.25};
  for (const StudyRow& row : rows) {
    ASSERT_EQ(row.status, RowStatus::ok) << row.failure_reason;
    // Without noise the measurements are the exact trajectory: the fit
    // finds the parameters that made them (m0 through the initial value).
    for (size_t j = 0; j < 3 && row.key.noise_level == 0.0; ++j) {
      EXPECT_NEAR(row.estimate[j], exact[j], 1e-6 * exact[j]) << j;
    }
  }

  const std::string summary = captured_stdout([&] { return summary_command(db, false); });
  for (const char* name : {"k", "m0", "early"}) EXPECT_NE(summary.find(name), std::string::npos) << summary;
  // Each noisy setting has a finite, positive predicted relative error.
  std::istringstream csv(captured_stdout([&] { return summary_command(db, true); }));
  std::string header, line;
  std::getline(csv, header);
  const size_t column = header.find("predicted_relative_error_k");
  ASSERT_NE(column, std::string::npos) << header;
  int commas = 0;
  for (size_t i = 0; i < column; ++i) commas += header[i] == ',';
  int noisy = 0;
  while (std::getline(csv, line)) {
    if (line.find(",5,") == std::string::npos) continue;
    std::vector<std::string> fields;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    ASSERT_GT(fields.size(), static_cast<size_t>(commas));
    const double predicted = std::stod(fields[static_cast<size_t>(commas)]);
    EXPECT_TRUE(std::isfinite(predicted) && predicted > 0.0) << line;
    ++noisy;
  }
  EXPECT_EQ(noisy, 2);
  const std::string exported = captured_stdout([&] { return export_command(db, false); });
  EXPECT_EQ(exported.rfind("estimator,noise_level,measurement_count,replicate,seed,k,m0,s,", 0), 0u) << exported;

  // reproduce writes a cvodes run directory (no initial_data.txt: the
  // model's initial value follows m0): the row again, bit for bit.
  ReproduceOptions options;
  options.database = db;
  options.level = 5;
  options.count = 6;
  options.replicate = 1;
  options.estimator = "multistart";
  options.directory = scratch.path() / "again";
  ASSERT_EQ(captured_stdout([&] { return reproduce_command(options); }), "32\n");
  EXPECT_FALSE(fs::exists(options.directory / "initial_data.txt"));
  const ModelExperimentResult again = cvodes_run_directory(options.directory, 32, 3);
  const StudyRow* stored = nullptr;
  for (const StudyRow& row : rows) {
    if (row.key.noise_level == 5.0 && row.key.measurement_count == 6 && row.key.replicate == 1) stored = &row;
  }
  ASSERT_NE(stored, nullptr);
  for (size_t j = 0; j < again.estimate.size(); ++j) EXPECT_EQ(again.estimate[j], stored->estimate[j]) << j;

  ReportOptions report;
  report.database = db;
  report.out = scratch.path() / "report";
  testing::internal::CaptureStderr();
  const int status = report_command(report);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0) << said;
}

// The summary's predicted relative errors of each setting, by estimator, in
// the csv's column order.
std::vector<std::vector<double>> cvodes_study_predictions(const fs::path& db) {
  std::istringstream csv(captured_stdout([&] { return summary_command(db, true); }));
  std::string header, line;
  std::getline(csv, header);
  std::vector<size_t> columns;
  std::stringstream names(header);
  size_t position = 0;
  for (std::string name; std::getline(names, name, ','); ++position) {
    if (name.rfind("predicted_relative_error_", 0) == 0) columns.push_back(position);
  }
  std::vector<std::vector<double>> predictions;
  while (std::getline(csv, line)) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    predictions.emplace_back();
    for (const size_t c : columns) predictions.back().push_back(std::stod(fields.at(c)));
  }
  return predictions;
}

// The same model and plan on the fixed RK4 grid (steps of 0.01, exact to
// far below the prediction's digits) and through CVODES at the plan's
// times: the predictions agree, though they come from two integrations.
TEST(StudyOnCvodesModel, PredictedErrorsAgreeWithTheFixedGridsAtThePlansTimes) {
  test_support::ScratchDirectory scratch("study_cvodes_predictions");
  const std::string model =
      "states = [\"x\"]\nparameters = [\"k\", \"c\"]\nfinal_time = 4.0\n[initial_values]\nx = 2\n"
      "[equations]\nx = \"-k * x + c\"\n[measurements]\ncomponents = [\"x\"]\nobservables = [\"x\"]\n";
  test_support::write_file(scratch.path() / "grid.toml", "steps = 400\n" + model);
  test_support::write_file(scratch.path() / "adaptive.toml",
                           "integrator = \"cvodes\"\nrelative_tolerance = 1e-10\nabsolute_tolerance = 1e-13\n" + model);
  const std::string study =
      "exact_parameters = [0.7, 0.3]\nnoise_levels = [5]\nmeasurement_counts = [3]\nreplicates = 1\n"
      "base_seed = 5\nnoise = \"generated\"\nestimators = [\"multistart\", \"weighted\"]\nstarts = 2\n"
      "[sampling_plans]\n";
  test_support::write_file(scratch.path() / "grid_study.toml",
                           "model = \"grid.toml\"\ninitial_state = [2]\n" + study +
                               "tenth = [40, 80, 120, 160, 200, 240, 280, 320, 360, 400]\n");
  test_support::write_file(scratch.path() / "adaptive_study.toml",
                           "model = \"adaptive.toml\"\n" + study +
                               "tenth = [0.4, 0.8, 1.2, 1.6, 2, 2.4, 2.8, 3.2, 3.6, 4]\n");
  ASSERT_EQ(run_study_rows(scratch.path() / "grid_study.toml", scratch.path() / "grid.db", "0/1", 1).size(), 4u);
  ASSERT_EQ(run_study_rows(scratch.path() / "adaptive_study.toml", scratch.path() / "adaptive.db", "0/1", 1).size(),
            4u);
  const auto grid = cvodes_study_predictions(scratch.path() / "grid.db");
  const auto adaptive = cvodes_study_predictions(scratch.path() / "adaptive.db");
  ASSERT_EQ(grid.size(), 4u);
  ASSERT_EQ(adaptive.size(), 4u);
  // Rows 2 and 3: the named plan, multistart then weighted (the even plans
  // of 3 lie at other points on the two models).
  for (size_t setting = 2; setting < 4; ++setting) {
    ASSERT_EQ(adaptive[setting].size(), 2u);
    for (size_t j = 0; j < 2; ++j) {
      EXPECT_GT(adaptive[setting][j], 0.0);
      EXPECT_NEAR(adaptive[setting][j], grid[setting][j], 1e-6 * grid[setting][j]) << setting << " " << j;
    }
  }
}

TEST(StudyOnCvodesModel, APlanTheSolverCannotIntegrateIsAFailedRowWithItsReasonAndTheStudyGoesOn) {
  test_support::ScratchDirectory scratch("study_cvodes_blow_up");
  test_support::write_file(scratch.path() / "blow_up.toml", cvodes_study_blow_up);
  const fs::path study = scratch.path() / "study.toml", db = scratch.path() / "blow_up.db";
  // The even plan of 4 reaches t = 2, past the blow-up at t = 1; the early
  // plan stays before it for every parameter of the search box.
  test_support::write_file(study,
                           "model = \"blow_up.toml\"\nexact_parameters = [1, 1]\nnoise_levels = [0]\n"
                           "measurement_counts = [4]\nreplicates = 1\nbase_seed = 3\nnoise = \"generated\"\n"
                           "estimators = [\"multistart\"]\nstarts = 2\n"
                           "[sampling_plans]\nearly = [0.1, 0.2, 0.3]\n");
  const auto rows = run_study_rows(study, db, "0/1", 1);
  ASSERT_EQ(rows.size(), 2u);
  for (const StudyRow& row : rows) {
    if (row.key.measurement_count == 4) {
      EXPECT_EQ(row.status, RowStatus::failed);
      EXPECT_NE(row.failure_reason.find("cvodes"), std::string::npos) << row.failure_reason;
      EXPECT_EQ(row.failure_reason.find('\n'), std::string::npos) << row.failure_reason;
    } else {
      EXPECT_EQ(row.status, RowStatus::ok) << row.failure_reason;
      EXPECT_NEAR(row.estimate[0], 1.0, 1e-6);
    }
  }
  // The failed setting's summary has no prediction and no crash.
  const std::string summary = captured_stdout([&] { return summary_command(db, false); });
  EXPECT_NE(summary.find("early"), std::string::npos);
  // Nothing is lost: the study run again finds both rows stored, the
  // failed one included, and runs neither again.
  const auto again = run_study_rows(study, db, "0/1", 1);
  ASSERT_EQ(again.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(again[i].status, rows[i].status) << i;
    EXPECT_EQ(again[i].failure_reason, rows[i].failure_reason) << i;
    EXPECT_TRUE(test_support::same_bits(again[i].elapsed_seconds, rows[i].elapsed_seconds)) << i;
  }
}

TEST(StudyOnCvodesModel, ABadPlanOfTimesNoiseFilesOrAMissingInitialStateIsOneLineNamingTheFileAndKey) {
  test_support::ScratchDirectory scratch("study_cvodes_bad");
  test_support::write_file(scratch.path() / "decay.toml", cvodes_study_decay);
  const std::string head =
      "exact_parameters = [0.7, 2.0, 0.25]\nnoise_levels = [5]\n"
      "measurement_counts = [6]\nreplicates = 1\nbase_seed = 1\n";
  // The decay without its initial value: a study must then give one.
  std::string without_start = cvodes_study_decay;
  without_start.replace(without_start.find("[initial_values]\nx = \"m0\"\n"), 26, "");
  test_support::write_file(scratch.path() / "no_start.toml", without_start);
  const struct {
    std::string tail, key, says;
    std::string model = "decay.toml";
  } cases[] = {
      {"noise = \"generated\"\n[sampling_plans]\np = [0.5, 0.2, 1]\n", "sampling_plans.p", "later"},
      {"noise = \"generated\"\n[sampling_plans]\np = [0.5, 0.5, 1]\n", "sampling_plans.p", "later"},
      {"noise = \"generated\"\n[sampling_plans]\np = [0.5, 1, 4.5]\n", "sampling_plans.p", "(0, "},
      {"noise = \"generated\"\n[sampling_plans]\np = [0, 1, 2]\n", "sampling_plans.p", "(0, "},
      {"noise = \"generated\"\n[sampling_plans]\np = [0.5, \"1\"]\n", "sampling_plans.p[1]", ""},
      {"noise = \"files\"\n", "noise", "generated"},
      {"noise = \"generated\"\n", "initial_state", "no_start.toml gives no initial value for the state 'x'",
       "no_start.toml"},
  };
  for (const auto& c : cases) {
    StudyDefinition definition;
    StudyFileError error;
    const fs::path file = scratch.path() / "study.toml";
    ASSERT_FALSE(parse_study_text("model = \"" + c.model + "\"\n" + head + c.tail, file, definition, error)) << c.tail;
    EXPECT_EQ(error.key, c.key) << c.tail;
    const std::string message = error.message();
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(message.rfind(file.string(), 0), 0u) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
}

// A study of a model that gives every value may leave out both the
// initial state and the exact parameters; where the model lacks a
// parameter's value the study must give it.
TEST(StudyOnCvodesModel, LeavesOutTheExactParametersWhereTheModelGivesThemAndNamesTheFirstItLacks) {
  test_support::ScratchDirectory scratch("study_cvodes_model_values");
  test_support::write_file(scratch.path() / "decay.toml", cvodes_study_decay);
  test_support::write_file(scratch.path() / "with_values.toml", test_models::cvodes_decay_model);
  const std::string rest =
      "noise_levels = [5]\nmeasurement_counts = [6]\nreplicates = 1\nbase_seed = 1\nnoise = \"generated\"\n";
  const fs::path file = scratch.path() / "study.toml";
  StudyDefinition definition;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text("model = \"with_values.toml\"\n" + rest, file, definition, error)) << error.message();
  EXPECT_EQ(definition.model_exact_parameters, (std::vector<double>{0.7, 2.0, 0.25}));
  EXPECT_EQ(definition.model_initial_state, (std::vector<double>{2.0}));
  ASSERT_FALSE(parse_study_text("model = \"decay.toml\"\n" + rest, file, definition, error));
  EXPECT_EQ(error.key, "exact_parameters");
  EXPECT_NE(error.message().find("decay.toml gives no value for the parameter 'k'"), std::string::npos)
      << error.message();
}

// The stiff example's files agree with one another: its study's named plan
// is its times file, and its run directory (the model's own values, a
// noise table of one row per time) reads with that plan.
TEST(StudyOnCvodesModel, TheStiffExampleStudyNamesItsTimesFileAndItsRunDirectoryReadsWithThem) {
  const fs::path models = fs::path(EXAMPLES_DIR) / "../models";
  StudyDefinition study;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(models / "fast_isomerisation_study.toml", study, error)) << error.message();
  EXPECT_TRUE(study.model_initial_values);
  ASSERT_EQ(study.sampling_plans.size(), 1u);
  std::vector<double> times;
  SamplingPlan plan;
  std::string problem;
  ASSERT_TRUE(read_plan_time_file(models / "fast_isomerisation_times.txt", study.model->final_time, times, plan, problem))
      << problem;
  EXPECT_EQ(study.sampling_plans[0].times, times);
  ModelRunInputs in;
  in.experiment.plan = plan;
  in.experiment.plan_times = times;
  InputError input_error;
  ASSERT_TRUE(read_model_run_inputs(models / "fast_isomerisation", *study.model, in, input_error, false))
      << input_error.file << ": " << input_error.problem;
  EXPECT_EQ(in.experiment.exact_parameters, study.model_exact_parameters);
  EXPECT_TRUE(in.experiment.model_initial_values);
}

}  // namespace
