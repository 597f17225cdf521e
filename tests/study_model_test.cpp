// Studies on a model file: the example model file gives the built-in
// model's rows bit for bit (on any thread count and as merged shards), a
// small model's study runs, summarises, exports and reproduces under its
// own names, a bad `model` key writes nothing, and the model's text is part
// of the study's identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/report_command.h"
#include "cli/study_commands.h"
#include "experiment/model_experiment.h"
#include "runfiles/model_run_inputs.h"
#include "study/study_definition.h"
#include "study/study_store.h"
#include "study_test_support.h"
#include "test_support.h"
#include "usermodel/model_module.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::captured_stdout;
using test_support::run_study_rows;

const fs::path models_dir = fs::path(EXAMPLES_DIR) / ".." / "models";

// One setting of the built-in model, as small as a study gets.
std::string builtin_study(const std::string& estimator, int replicates) {
  // One level and one count leave one row per replicate, which the row counts below rely on. The
  // text ends in a newline with no table open, so callers can append further keys such as `profile
  // = true`.
  return "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
         "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
         "noise_levels = [5]\n"
         "measurement_counts = [8]\n"
         "replicates = " + std::to_string(replicates) + "\n"
         "base_seed = 2026\n"
         "noise = \"generated\"\n"
         "estimators = [\"" + estimator + "\"]\n"
         "starts = 4\n";
}

std::string with_model(const std::string& study, const fs::path& model) {
  // The key goes in front because it must stand outside any table: a study that ends in
  // `[sampling_plans]` would take an appended `model` as one more plan.
  return "model = \"" + model.string() + "\"\n" + study;
}

// A built-in study (builtin.toml) and the same study on the example model
// file (model.toml), written into `scratch`.
struct StudyPair {
  fs::path builtin, model;
};
// The two files differ in the `model` line alone, so any difference between their rows comes from
// running the model file in place of the built-in model.
StudyPair write_study_pair(const test_support::ScratchDirectory& scratch, const std::string& study) {
  const StudyPair pair{scratch.path() / "builtin.toml", scratch.path() / "model.toml"};
  test_support::write_file(pair.builtin, study);
  test_support::write_file(pair.model, with_model(study, models_dir / "example.toml"));
  return pair;
}

// The run of `directory` (a model's run directory) by multistart with `seed`.
// With `bounds`, the box of the directory's lower_bounds.txt and
// upper_bounds.txt, as inspect --bounds reads it.
ModelExperimentResult run_directory(const fs::path& model_file, const fs::path& directory, int32_t seed,
                                    bool bounds = false) {
  // Repeats a replicate outside the study: read the model, read the inputs it shapes, load the
  // module and run. The checks are EXPECT because ASSERT returns without a value and cannot be
  // used in a function that returns a result.
  ModelDefinition model;
  ModelFileError model_error;
  EXPECT_TRUE(read_model_file(model_file, model, model_error)) << model_error.message();
  ModelRunInputs in;
  InputError input_error;
  EXPECT_TRUE(read_model_run_inputs(directory, model, in, input_error)) << input_error.problem;
  if (bounds) {
    // The bounds go into the experiment that read_model_run_inputs has just filled, so this step
    // comes second. Without it the run searches its default box.
    EXPECT_TRUE(read_model_bounds(directory, model, in.experiment, input_error)) << input_error.problem;
  }
  std::string problem;
  const auto module = ModelModule::load(model, problem);
  EXPECT_NE(module, nullptr) << problem;
  ModelExperimentSettings settings;
  settings.seed = seed;
  // Must equal the `starts = 4` of the studies compared with: another number of starts could end
  // in another estimate and break the bitwise comparison. The estimator is left at the settings'
  // default.
  settings.starts = 4;
  auto buffers = std::make_unique<ModelExperimentBuffers>();
  return run_model_experiment(model, *module, in.experiment, settings, *buffers);
}

// Compares by position, so both lists must come in the same key order. The size check returns
// before the loop could index past the shorter list, but it leaves only this helper; the calling
// test goes on.
void expect_same_rows(const std::vector<StudyRow>& expected, const std::vector<StudyRow>& rows, const char* what) {
  ASSERT_EQ(rows.size(), expected.size()) << what;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(same_results(expected[i], rows[i])) << what << ": " << describe_key(rows[i].key);
    EXPECT_TRUE(rows[i].has_wald_intervals()) << what;
  }
}

TEST(StudyOnModelFile, ExampleModelGivesTheBuiltInMultistartRowsOnAnyThreadCountAndAsShards) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  // GTEST_SKIP returns from the test, so the code after it is still compiled in a sanitizer build
  // but does not run.
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_multistart");
  const StudyPair study = write_study_pair(scratch, builtin_study("multistart", 2));
  // Shard 0/1 is the whole study, and the last argument is the number of threads. These rows of
  // the built-in model are the reference for the runs below.
  const auto expected = run_study_rows(study.builtin, scratch.path() / "builtin.db", "0/1", 1);
  ASSERT_EQ(expected.size(), 2u);
  expect_same_rows(expected, run_study_rows(study.model, scratch.path() / "one.db", "0/1", 1), "1 thread");
  expect_same_rows(expected, run_study_rows(study.model, scratch.path() / "two.db", "0/1", 2), "2 threads");
  run_study_rows(study.model, scratch.path() / "s0.db", "0/2", 1);
  run_study_rows(study.model, scratch.path() / "s1.db", "1/2", 1);
  ASSERT_EQ(merge_command(scratch.path() / "merged.db", {scratch.path() / "s0.db", scratch.path() / "s1.db"}), 0);
  expect_same_rows(expected, StudyStore(scratch.path() / "merged.db", StudyStore::Mode::open_existing).rows(),
                   "merged shards");
  // The same names give the same export, the model's columns though quoted,
  // and the same summary, its predicted errors at the exact parameters too.
  EXPECT_EQ(captured_stdout([&] { return export_command(scratch.path() / "builtin.db", false); }),
            captured_stdout([&] { return export_command(scratch.path() / "merged.db", false); }));
  const std::string summary = captured_stdout([&] { return summary_command(scratch.path() / "merged.db", true); });
  EXPECT_EQ(summary, captured_stdout([&] { return summary_command(scratch.path() / "builtin.db", true); }));
  // Equal summaries alone would also pass if both lacked the prediction, so the column is looked
  // for by name; the commas on both sides make it a whole column name.
  EXPECT_NE(summary.find(",predicted_relative_error_k_2,"), std::string::npos) << summary;
}

// The genetic row and its profile intervals: the model's genetic grid gives
// the built-in model's intervals to the bit.
TEST(StudyOnModelFile, ExampleModelGivesTheBuiltInGeneticRowAndGridIntervals) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_genetic");
  // The appended keys work because the study text ends in a newline. 3 is the smallest number of
  // profile points a study accepts, which keeps the grid short.
  const StudyPair study =
      write_study_pair(scratch, builtin_study("genetic", 1) + "profile = true\nprofile_points = 3\n");
  const auto expected = run_study_rows(study.builtin, scratch.path() / "builtin.db", "0/1", 2);
  ASSERT_EQ(expected.size(), 1u);
  // Checks that the reference was profiled at all; otherwise the comparison could succeed without
  // a single profile interval in it.
  ASSERT_TRUE(expected[0].has_intervals);
  expect_same_rows(expected, run_study_rows(study.model, scratch.path() / "model.db", "0/1", 2), "genetic");
}

// The weighted estimator, its per-point variances linearised in the
// measured components: the row (its Wald intervals from the per-point
// information) and the summary's inverse-information prediction, to the bit.
TEST(StudyOnModelFile, ExampleModelGivesTheBuiltInWeightedRowAndPrediction) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_weighted");
  const StudyPair study = write_study_pair(scratch, builtin_study("weighted", 1));
  const fs::path builtin_db = scratch.path() / "builtin.db", model_db = scratch.path() / "model.db";
  const auto expected = run_study_rows(study.builtin, builtin_db, "0/1", 2);
  expect_same_rows(expected, run_study_rows(study.model, model_db, "0/1", 2), "weighted");
  const std::string summary = captured_stdout([&] { return summary_command(model_db, true); });
  EXPECT_EQ(summary, captured_stdout([&] { return summary_command(builtin_db, true); }));
  EXPECT_NE(summary.find(",predicted_relative_error_k_2,"), std::string::npos) << summary;
}

// Profile intervals of least-squares rows: the model's continuation walks
// give the built-in model's intervals to the bit.
TEST(StudyOnModelFile, ExampleModelGivesTheBuiltInProfileIntervals) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_profile");
  const StudyPair study = write_study_pair(scratch, builtin_study("multistart", 1) + "profile = true\n");
  const auto expected = run_study_rows(study.builtin, scratch.path() / "builtin.db", "0/1", 1);
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_TRUE(expected[0].has_intervals);
  expect_same_rows(expected, run_study_rows(study.model, scratch.path() / "model.db", "0/1", 1), "profiled");
}

// The model path is relative and is looked up beside the study file, so a test has to put
// predator_prey.toml into its scratch directory before the study is read. Tests edit this text by
// replacing the first occurrence of pieces such as `[10, 5]`, `[10]` or `["multistart"]`, so the
// first match of each must stay the place that is meant.
const char* const predator_prey_study =
    "model = \"predator_prey.toml\"\n"
    "initial_state = [10, 5]\n"
    "exact_parameters = [1.1, 0.4, 0.1, 0.4]\n"
    "noise_levels = [5]\n"
    "measurement_counts = [10]\n"
    "replicates = 1\n"
    "base_seed = 7\n"
    "noise = \"generated\"\n"
    "estimators = [\"multistart\"]\n"
    "starts = 4\n";

// A model of three parameters: the summary predicts each parameter's
// relative error as for the built-in model, in numbers, not "-".
TEST(StudyOnModelFile, TheSummaryOfAThreeParameterModelPredictsItsErrors) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_chain_summary");
  test_support::write_file(scratch.path() / "chain.toml", test_support::chain_model_text);
  const fs::path study = scratch.path() / "study.toml", db = scratch.path() / "chain.db";
  test_support::write_file(study, "model = \"chain.toml\"\ninitial_state = [1, 0]\nexact_parameters = [0.8, 2, 0.5]\n"
                                  "noise_levels = [5]\nmeasurement_counts = [8]\nreplicates = 1\nbase_seed = 3\n"
                                  "noise = \"generated\"\nestimators = [\"multistart\"]\nstarts = 2\n");
  ASSERT_EQ(run_study_rows(study, db, "0/1", 1).size(), 1u);
  std::istringstream csv(captured_stdout([&] { return summary_command(db, true); }));
  std::string header, row;
  ASSERT_TRUE(std::getline(csv, header) && std::getline(csv, row));
  // Splits at each comma without regard to quotes, which suits plain names and numbers. getline
  // yields nothing for an empty field at the end of a line, so such a row would come out one short
  // and fail the size check.
  const auto fields_of = [](const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
    return fields;
  };
  const std::vector<std::string> names = fields_of(header), values = fields_of(row);
  ASSERT_EQ(names.size(), values.size()) << header << "\n" << row;
  for (const char* parameter : {"a", "b", "c"}) {
    const auto column = std::find(names.begin(), names.end(), std::string("predicted_relative_error_") + parameter);
    ASSERT_NE(column, names.end()) << header;
    // stod throws on a field that does not begin with a number, such as "-" or an empty one, so a
    // missing prediction fails the test here.
    const double predicted = std::stod(values[static_cast<size_t>(column - names.begin())]);
    EXPECT_TRUE(std::isfinite(predicted) && predicted > 0.0 && predicted < 1.0) << parameter << ": " << predicted;
  }
  const std::string text = captured_stdout([&] { return summary_command(db, false); });
  EXPECT_NE(text.find("predicted RE"), std::string::npos) << text;
}

// A count other than 15, 8 and 4 on a grid of the built-in model's 10000
// steps: the summary predicts the even plan that the rows measured, as it
// predicts a named plan of the same ten indices, 2 + floor(k 9996 / 9).
TEST(StudyOnModelFile, TheSummaryPredictsAnyEvenCountOnTheBuiltInModelsGrid) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_even_ten");
  const fs::path study = scratch.path() / "study.toml", db = scratch.path() / "ten.db";
  // The plan `ten` spells out the even indices. For k = 1, 9996 / 9 = 1110.67 is cut to 1110 and
  // gives 1112; k = 4 gives 4442 + 2 = 4444 and k = 9 gives 9998. The table comes last because
  // keys after its header would be read as plans.
  test_support::write_file(study, with_model("initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
                                             "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
                                             "noise_levels = [5]\nmeasurement_counts = [10]\nreplicates = 1\n"
                                             "base_seed = 3\nnoise = \"generated\"\nestimators = [\"multistart\"]\n"
                                             "starts = 1\n\n[sampling_plans]\n"
                                             "ten = [2, 1112, 2223, 3334, 4444, 5555, 6666, 7776, 8887, 9998]\n",
                                             models_dir / "example.toml"));
  // The count 10 and the plan `ten` are separate settings, so one replicate gives two rows.
  ASSERT_EQ(run_study_rows(study, db, "0/1", 1).size(), 2u);
  std::istringstream csv(captured_stdout([&] { return summary_command(db, true); }));
  std::string header, even, named;
  ASSERT_TRUE(std::getline(csv, header) && std::getline(csv, even) && std::getline(csv, named));
  const auto fields_of = [](const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
    return fields;
  };
  const std::vector<std::string> names = fields_of(header), even_values = fields_of(even), named_values = fields_of(named);
  ASSERT_EQ(names.size(), even_values.size()) << header << "\n" << even;
  ASSERT_EQ(names.size(), named_values.size()) << header << "\n" << named;
  for (const char* parameter : {"lambda_1", "lambda_2", "k_1", "k_2"}) {
    // A missing column makes find return end, so the index equals names.size(), which the next
    // check catches before it is used.
    const size_t column = static_cast<size_t>(
        std::find(names.begin(), names.end(), std::string("predicted_relative_error_") + parameter) - names.begin());
    ASSERT_LT(column, names.size()) << header;
    // Two empty fields would be equal as well, so the prediction must first be there; the equality
    // then compares the printed text.
    EXPECT_FALSE(even_values[column].empty()) << parameter << ": " << even;
    EXPECT_EQ(even_values[column], named_values[column]) << parameter;
  }
}

// No experiment runs here: the row is made by hand and given to summarise, so the test is quick
// and its numbers are known.
TEST(StudyOnModelFile, OnBoundSharesAndOpenIntervalsAreJudgedAgainstTheStudysOwnBox) {
  test_support::ScratchDirectory scratch("study_model_own_box");
  fs::copy_file(models_dir / "predator_prey.toml", scratch.path() / "predator_prey.toml");
  const fs::path file = scratch.path() / "study.toml";
  // A box of 0.1 to 10 times exact.
  test_support::write_file(file, std::string(predator_prey_study) +
                                     "lower_bounds = [0.11, 0.04, 0.01, 0.04]\nupper_bounds = [11, 4, 1, 4]\n");
  StudyDefinition definition;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(file, definition, error)) << error.message();
  StudyRow row;
  row.key = {5, 10, 0, Estimator::multistart};
  row.status = RowStatus::ok;
  // Against the exact 1.1 alpha is 0.54395, a relative error of 1 - 0.4945 = 0.5055; beta is 4.0
  // against 0.4, an error of (4 - 0.4) / 0.4 = 9. Both errors are written out in the next line
  // because summarise is handed a finished row.
  row.estimate = {1.1 * 0.4945, 4.0, 0.1, 0.4};  // alpha half of exact: inside this box; beta on its upper end
  row.relative_errors = {0.5055, 9.0, 0.0, 0.0};
  row.functional = 1.0;
  row.has_intervals = true;
  // NaN marks an open side, one without an end of its own; the summary then takes the box's bound
  // on that side.
  const double open = std::nan("");
  row.intervals = {ProfileInterval{open, 0.6}, ProfileInterval{0.3, 0.5}, ProfileInterval{0.09, 0.11},
                   ProfileInterval{0.3, open}};
  // One row makes one setting, so a share or a coverage is either 0 or 1; at(0) throws instead of
  // reading past an empty result.
  const SettingSummary s = summarise({row}, definition).at(0);
  EXPECT_EQ(s.share_on_bound[0], 0.0);  // 0.4945 x exact lies on the default box's end, not on this one's
  EXPECT_EQ(s.share_on_bound[1], 1.0);
  EXPECT_EQ(s.share_on_bound[2], 0.0);
  // alpha's open lower side reaches this box's 0.11, so its interval covers 1.1
  // only through its upper end 0.6: it misses; delta's open upper side reaches 4.
  EXPECT_EQ(s.coverage[0], 0.0);
  // Widths are divided by the exact value: alpha's runs from the bound 0.11 to 0.6, so 0.49 / 1.1,
  // about 0.445.
  EXPECT_NEAR(s.median_interval_width[0], (0.6 - 0.11) / 1.1, 1e-15);
  // Here 3.7 / 0.4 = 9.25, where neighbouring doubles lie about 1.8e-15 apart. The tolerance of
  // 1e-15 is smaller, so the summary must reach the very same double.
  EXPECT_NEAR(s.median_interval_width[3], (4.0 - 0.3) / 0.4, 1e-15);
}

TEST(StudyOnModelFile, PredatorPreyStudyRunsSummarisesExportsAndReproducesUnderItsNames) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_predator_prey");
  fs::copy_file(models_dir / "predator_prey.toml", scratch.path() / "predator_prey.toml");
  const fs::path study = scratch.path() / "study.toml", db = scratch.path() / "pp.db";
  test_support::write_file(study, predator_prey_study);
  const auto rows = run_study_rows(study, db, "0/1", 1);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].estimate.size(), 4u);
  ASSERT_EQ(rows[0].variance_estimates.size(), 2u);
  EXPECT_EQ(rows[0].status, RowStatus::ok) << rows[0].failure_reason;

  const std::string summary = captured_stdout([&] { return summary_command(db, false); });
  for (const char* name : {"alpha", "beta", "delta", "gamma"}) EXPECT_NE(summary.find(name), std::string::npos);
  const std::string csv = captured_stdout([&] { return summary_command(db, true); });
  // rfind with position 0 returns 0 just when the text begins with the given words, so this pins
  // the order of the first columns and the model's own name in `are_alpha`.
  EXPECT_EQ(csv.rfind("estimator,noise_level,measurement_count,done,failed,are_alpha,", 0), 0u) << csv;
  const std::string exported = captured_stdout([&] { return export_command(db, false); });
  EXPECT_EQ(exported.rfind("estimator,noise_level,measurement_count,replicate,seed,alpha,beta,delta,gamma,"
                           "relative_error_alpha,",
                           0),
            0u)
      << exported;
  EXPECT_NE(exported.find(",status,variance_estimate_1,variance_estimate_2,generations,"), std::string::npos);
  EXPECT_NE(exported.find(",standard_error_gamma,"), std::string::npos);

  // reproduce writes the run directory and the model: the row again, bit for bit.
  ReproduceOptions options;
  // Level, count and estimator pick the setting; the replicate keeps the options' default, and the
  // seed printed below shows that it is replicate 0: 7 + 0 = 7.
  options.database = db;
  options.level = 5;
  options.count = 10;
  options.estimator = "multistart";
  options.directory = scratch.path() / "again";
  ASSERT_EQ(captured_stdout([&] { return reproduce_command(options); }), "7\n");
  // Uses the model.toml that reproduce wrote and not the one copied in above, so what the database
  // holds has to be enough to repeat the run.
  const ModelExperimentResult again = run_directory(options.directory / "model.toml", options.directory, 7);
  for (size_t j = 0; j < again.estimate.size(); ++j) EXPECT_EQ(again.estimate[j], rows[0].estimate[j]) << j;
  EXPECT_EQ(again.functional, rows[0].functional);
}

TEST(StudyOnModelFile, WithNoiseFilesAReplicateIsTheRunOfTheNoiseDirectory) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_files");
  // The run directory's own setting: 10 % and 15 points.
  const std::string text = "model = \"" + (models_dir / "predator_prey.toml").string() + "\"\n" +
                           "initial_state = [10, 5]\n"
                           "exact_parameters = [1.1, 0.4, 0.1, 0.4]\n"
                           "noise_levels = [10]\n"
                           "measurement_counts = [15]\n"
                           "replicates = 1\n"
                           "base_seed = 7\n"
                           "noise = \"files\"\n"
                           "noise_directory = \"" + (models_dir / "predator_prey").string() + "\"\n"
                           "estimators = [\"multistart\"]\n"
                           "starts = 4\n";
  const fs::path study = scratch.path() / "study.toml";
  test_support::write_file(study, text);
  const auto rows = run_study_rows(study, scratch.path() / "files.db", "0/1", 1);
  ASSERT_EQ(rows.size(), 1u);
  // The row's own seed is passed on: the run directory supplies the inputs and the noise, but the
  // search must also start from the same seed to end in the same bits.
  const ModelExperimentResult expected =
      run_directory(models_dir / "predator_prey.toml", models_dir / "predator_prey", rows[0].seed);
  for (size_t j = 0; j < expected.estimate.size(); ++j) EXPECT_EQ(expected.estimate[j], rows[0].estimate[j]) << j;
  EXPECT_EQ(expected.functional, rows[0].functional);
}

// Five parameters: more panels than the built-in model's four.
const char* const five_parameter_model =
    "states = [\"x\", \"y\"]\n"
    "parameters = [\"a\", \"b\", \"c\", \"d\", \"e\"]\n"
    "final_time = 10.0\n"
    "steps = 1000\n"
    "[equations]\n"
    "x = \"b - a * x\"\n"
    "y = \"(c * x - d * y) + e\"\n"
    "[measurements]\n"
    "components = [\"x\", \"y\"]\n"
    "observables = [\"x\", \"y\"]\n";

// The height of a PNG file from its header.
uint32_t png_height(const fs::path& file) {
  // A PNG opens with an 8-byte signature, the length and type of the first chunk (4 bytes each)
  // and the width (4 bytes), so the height is in bytes 20 to 23.
  const std::string bytes = test_support::read_file(file);
  // A file too short for a header gives 0, which fails the check for more than 800.
  if (bytes.size() < 24) return 0;
  uint32_t height = 0;
  // The height is stored with the highest byte first: 0, 0, 3, 32 becomes 3 x 256 + 32 = 800. The
  // cast to unsigned char matters where char is signed, as a byte from 128 up would otherwise fill
  // the upper bits with ones.
  for (int i = 20; i < 24; ++i) height = (height << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return height;
}

TEST(StudyOnModelFile, TheReportHasAPanelAndAColumnPerParameterOfTheModel) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_report");
  test_support::write_file(scratch.path() / "five.toml", five_parameter_model);
  const fs::path study = scratch.path() / "study.toml", db = scratch.path() / "five.db";
  test_support::write_file(study,
                           "model = \"five.toml\"\ninitial_state = [1, 0.5]\n"
                           "exact_parameters = [0.5, 1, 0.8, 0.3, 0.2]\nnoise_levels = [1, 5]\n"
                           "measurement_counts = [10]\nreplicates = 1\nbase_seed = 11\nnoise = \"generated\"\n"
                           "estimators = [\"multistart\"]\nstarts = 4\n");
  ASSERT_EQ(run_study_rows(study, db, "0/1", 1).size(), 2u);
  ReportOptions options;
  options.database = db;
  options.out = scratch.path() / "report";
  testing::internal::CaptureStderr();
  const int status = report_command(options);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, 0) << said;
  const std::string are = test_support::read_file(options.out / "are.csv");
  EXPECT_EQ(are.rfind("estimator,measurement_count,noise_level,done,failed,are_a,are_b,are_c,are_d,are_e,plan\n", 0), 0u)
      << are;
  EXPECT_NE(test_support::read_file(options.out / "estimates.csv").find(",ratio_e,estimator\n"), std::string::npos);
  const std::string page = test_support::read_file(options.out / "index.html");
  // A heading that spans five columns, one for each parameter; a span fixed at four would leave
  // `e` outside it.
  EXPECT_NE(page.find("<th colspan=\"5\" class=\"first\">ARE (%)</th>"), std::string::npos);
  EXPECT_NE(page.find("e = 0.2"), std::string::npos);
  // Three rows of two panels: taller than the 2 x 2 picture.
  EXPECT_GT(png_height(options.out / "are.png"), 800u);
  // Both pictures must come out equally tall. A file without a readable header would give 0, which
  // cannot equal the height above 800 just checked.
  EXPECT_EQ(png_height(options.out / "are.png"), png_height(options.out / "estimates.png"));
}

// A model whose parameter would name a column of the store twice.
const char* const clashing_model =
    "states = [\"x\"]\n"
    "parameters = [\"seed\"]\n"
    "[equations]\n"
    "x = \"-seed * x\"\n"
    "[measurements]\n"
    "components = [\"x\"]\n"
    "observables = [\"x\"]\n";

TEST(StudyOnModelFile, ABadModelKeyIsOneLineNamingTheStudyAndKeyAndWritesNothing) {
  test_support::ScratchDirectory scratch("study_model_bad");
  fs::copy_file(models_dir / "predator_prey.toml", scratch.path() / "predator_prey.toml");
  test_support::write_file(scratch.path() / "clash.toml", clashing_model);
  const std::string good = predator_prey_study;
  // Replaces the first occurrence. If `from` is no longer in the study, find returns npos and
  // replace throws std::out_of_range, so a case cannot silently run on the unchanged text.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    // The exact values are alpha 1.1, beta 0.4, delta 0.1 and gamma 0.4. So the lower bound 1.2
    // shuts alpha out from below and the upper bound 0.09 shuts delta out from above, while
    // gamma's 0.5 to 0.5 is refused because the upper bound must be greater, not equal. Element
    // numbers in the keys count from 0.
    std::string text, key, words;
  } cases[] = {
      {replaced("predator_prey.toml", "missing.toml"), "model", "missing.toml"},
      {replaced("[10, 5]", "[10, 5, 1]"), "initial_state", "must hold 2 numbers, one per state of"},
      {replaced("[1.1, 0.4, 0.1, 0.4]", "[1.1, 0.4]"), "exact_parameters", "must hold 4 numbers, one per parameter"},
      {replaced("[1.1, 0.4, 0.1, 0.4]", "[1.1, 0, 0.1, 0.4]"), "exact_parameters[1]", "must not be zero"},
      {replaced("[10]", "[1]"), "measurement_counts[0]", "from 2 to 100"},
      {"model = \"clash.toml\"\ninitial_state = [1]\nexact_parameters = [1]\nnoise_levels = [5]\n"
       "measurement_counts = [4]\nreplicates = 1\nbase_seed = 1\nnoise = \"generated\"\n",
       "model", "clash.toml: parameters: the parameter 'seed' would repeat the column 'seed' of the rows' export"},
      // The search box: both sides, one finite bound per parameter, 0 < lower < upper, exact inside.
      {good + "lower_bounds = [1, 0.3, 0.05, 0.3]\n", "lower_bounds", "must be given with upper_bounds"},
      {good + "upper_bounds = [2, 0.5, 0.2, 0.5]\n", "upper_bounds", "must be given with lower_bounds"},
      {good + "lower_bounds = [1, 0.3, 0.05]\nupper_bounds = [2, 0.5, 0.2, 0.5]\n", "lower_bounds",
       "must hold 4 numbers, one per parameter, not 3"},
      {good + "lower_bounds = [1, 0.3, 0.05, 0.3]\nupper_bounds = [2, 0.5, 0.2, 0.5, 1]\n", "upper_bounds",
       "must hold 4 numbers"},
      {good + "lower_bounds = [1, nan, 0.05, 0.3]\nupper_bounds = [2, 0.5, 0.2, 0.5]\n", "lower_bounds[1]",
       "not a finite number"},
      {good + "lower_bounds = [1, 0.3, 0.05, 0.3]\nupper_bounds = [2, 0.5, inf, 0.5]\n", "upper_bounds[2]",
       "not a finite number"},
      {good + "lower_bounds = [1, 0.3, 0.05, 0.3]\nupper_bounds = \"wide\"\n", "upper_bounds", "must be an array"},
      {good + "lower_bounds = [1, 0, 0.05, 0.3]\nupper_bounds = [2, 0.5, 0.2, 0.5]\n", "lower_bounds[1]",
       "above 0 (parameter beta)"},
      {good + "lower_bounds = [1, 0.3, 0.05, 0.5]\nupper_bounds = [2, 0.5, 0.2, 0.5]\n", "upper_bounds[3]",
       "above the lower bound (parameter gamma)"},
      {good + "lower_bounds = [1.2, 0.3, 0.05, 0.3]\nupper_bounds = [2, 0.5, 0.2, 0.5]\n", "lower_bounds[0]",
       "exact value inside the box (parameter alpha)"},
      {good + "lower_bounds = [1, 0.3, 0.05, 0.3]\nupper_bounds = [2, 0.5, 0.09, 0.5]\n", "upper_bounds[2]",
       "exact value inside the box (parameter delta)"},
      {builtin_study("genetic", 1) + "lower_bounds = [0.05, 0.1, 0.4, 0.05]\nupper_bounds = [0.2, 0.5, 1, 0.2]\n",
       "lower_bounds", "needs a model file"},
  };
  for (const auto& c : cases) {
    // Each round rewrites the same study file and looks for the same database, so a database
    // written by one case would also fail those after it.
    const fs::path study = scratch.path() / "bad.toml", db = scratch.path() / "bad.db";
    test_support::write_file(study, c.text);
    StudyDefinition definition;
    StudyFileError error;
    ASSERT_FALSE(read_study_file(study, definition, error)) << c.key;
    const std::string message = error.message();
    // The message begins with the study's path and the full key, then the reason. A problem inside
    // the model file is reported this way too, under the key `model`.
    EXPECT_EQ(message.rfind(study.string() + ": key " + c.key + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.words), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    RunCommandOptions options;
    options.study_file = study;
    options.database = db;
    testing::internal::CaptureStderr();
    EXPECT_NE(run_study_command(options), 0) << c.key;
    testing::internal::GetCapturedStderr();
    // A refused study must stop before the store is opened for writing, because opening it could
    // create the file.
    EXPECT_FALSE(fs::exists(db)) << c.key;
  }
}

// A narrow box around the exact values [1.1, 0.4, 0.1, 0.4], which 5 %
// noise pushes estimates against.
const char* const predator_prey_box =
    "lower_bounds = [1.05, 0.39, 0.097, 0.39]\n"
    "upper_bounds = [1.15, 0.41, 0.103, 0.41]\n";

TEST(StudyOnModelFile, BoundsConfineEveryEstimatorToTheBoxJoinTheIdentityAndReproduce) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_model_bounds");
  fs::copy_file(models_dir / "predator_prey.toml", scratch.path() / "predator_prey.toml");
  std::string text = predator_prey_study;
  // The list is replaced in the common text, so both studies below name the same estimators in the
  // same order and their rows can be paired by index.
  text.replace(text.find("[\"multistart\"]"), std::string("[\"multistart\"]").size(),
               "[\"multistart\", \"genetic\", \"refined\"]");
  const fs::path plain = scratch.path() / "plain.toml", boxed = scratch.path() / "boxed.toml";
  test_support::write_file(plain, text);
  test_support::write_file(boxed, text + predator_prey_box);
  // These repeat the numbers of predator_prey_box and must change with it.
  const std::vector<double> lower = {1.05, 0.39, 0.097, 0.39}, upper = {1.15, 0.41, 0.103, 0.41};

  // 1. The box is part of the identity, and the stored text rebuilds it.
  StudyDefinition plain_definition, boxed_definition, stored;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(plain, plain_definition, error)) << error.message();
  ASSERT_TRUE(read_study_file(boxed, boxed_definition, error)) << error.message();
  EXPECT_NE(boxed_definition.digest, plain_definition.digest);
  // A study without a box has no word of bounds in its normalised text, so its digest does not
  // depend on the default box.
  EXPECT_EQ(plain_definition.normalised_text.find("bounds"), std::string::npos);
  // The noise directory is empty here, as generated noise reads no files. The exact equality of
  // the bounds below means that they are stored with enough digits to give the same doubles.
  ASSERT_TRUE(definition_from_normalised_text(boxed_definition.normalised_text, {}, false, stored, error))
      << error.message();
  EXPECT_EQ(stored.digest, boxed_definition.digest);
  EXPECT_EQ(stored.model_lower_bounds, lower);
  EXPECT_EQ(stored.model_upper_bounds, upper);

  // 2. Every estimator's estimate lies in the box, and differs from the default box's.
  const auto plain_rows = run_study_rows(plain, scratch.path() / "plain.db", "0/1", 2);
  const auto boxed_rows = run_study_rows(boxed, scratch.path() / "boxed.db", "0/1", 2);
  ASSERT_EQ(boxed_rows.size(), 3u);
  ASSERT_EQ(plain_rows.size(), 3u);
  bool some_on_a_bound = false;
  for (size_t i = 0; i < boxed_rows.size(); ++i) {
    const StudyRow& row = boxed_rows[i];
    EXPECT_EQ(row.status, RowStatus::ok) << describe_key(row.key) << row.failure_reason;
    // Shows that the box changed the search. An estimate that merely happened to lie inside would
    // pass the two checks below even if the box were ignored.
    EXPECT_NE(row.estimate.to_vector(), plain_rows[i].estimate.to_vector()) << describe_key(row.key);
    for (size_t j = 0; j < lower.size(); ++j) {
      EXPECT_GE(row.estimate[j], lower[j]) << describe_key(row.key) << " " << j;
      EXPECT_LE(row.estimate[j], upper[j]) << describe_key(row.key) << " " << j;
      // Compared exactly, so it counts an estimate set to the bound's own double and not one that
      // stops just short of it.
      some_on_a_bound = some_on_a_bound || row.estimate[j] == lower[j] || row.estimate[j] == upper[j];
    }
  }
  EXPECT_TRUE(some_on_a_bound) << "the box is meant to be narrow enough to hold some estimate back";

  // 3. reproduce writes the box beside the run directory and names --bounds:
  //    the multistart row again, bit for bit.
  ReproduceOptions options;
  options.database = scratch.path() / "boxed.db";
  options.level = 5;
  options.count = 10;
  options.estimator = "multistart";
  options.directory = scratch.path() / "again";
  // Standard output must stay the bare seed even with a box, so the mention of --bounds is
  // expected on standard error.
  testing::internal::CaptureStderr();
  ASSERT_EQ(captured_stdout([&] { return reproduce_command(options); }), "7\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(" --bounds "), std::string::npos);
  const auto multistart_row = std::find_if(boxed_rows.begin(), boxed_rows.end(),
                                           [](const StudyRow& r) { return r.key.estimator == Estimator::multistart; });
  ASSERT_NE(multistart_row, boxed_rows.end());
  // The last argument makes run_directory read the box; the default box gave another estimate for
  // this row above.
  const ModelExperimentResult again = run_directory(options.directory / "model.toml", options.directory, 7, true);
  EXPECT_EQ(again.estimate, multistart_row->estimate.to_vector());
  EXPECT_EQ(again.functional, multistart_row->functional);

  // 4. A bounds file is checked as the study's keys are.
  test_support::write_file(options.directory / "upper_bounds.txt", "1.15\n0.41\n0.099\n0.41\n");
  ModelDefinition model;
  ModelFileError model_error;
  ASSERT_TRUE(read_model_file(options.directory / "model.toml", model, model_error)) << model_error.message();
  ModelRunInputs in;
  InputError input_error;
  // Delta's upper bound was just overwritten with 0.099, below its exact value 0.1. The run inputs
  // must still be read without complaint, as they do not include the bounds; the refusal comes
  // from read_model_bounds.
  ASSERT_TRUE(read_model_run_inputs(options.directory, model, in, input_error)) << input_error.problem;
  EXPECT_FALSE(read_model_bounds(options.directory, model, in.experiment, input_error));
  EXPECT_EQ(input_error.file, "upper_bounds.txt");
  // Numbers in a bounds file count from 1, so delta is number 3 here, while in a study the same
  // bound is `upper_bounds[2]`.
  EXPECT_EQ(input_error.problem, "number 3 (parameter delta): must leave the exact value inside the box");
}

TEST(StudyOnModelFile, TheModelsTextIsPartOfTheStudysIdentityButNotItsPathOrComments) {
  test_support::ScratchDirectory scratch("study_model_identity");
  const std::string model_text = test_support::read_file(models_dir / "predator_prey.toml");
  const fs::path study = scratch.path() / "study.toml", model = scratch.path() / "predator_prey.toml";
  test_support::write_file(study, predator_prey_study);
  // Writes the text to the one model path and reads the unchanged study, so two digests can differ
  // through the model's text alone. The study file must be written first.
  const auto digest_of = [&](const std::string& text) {
    test_support::write_file(model, text);
    StudyDefinition definition;
    StudyFileError error;
    EXPECT_TRUE(read_study_file(study, definition, error)) << error.message();
    // The stored text rebuilds the same study, model included.
    StudyDefinition stored;
    EXPECT_TRUE(definition_from_normalised_text(definition.normalised_text, {}, false, stored, error))
        << error.message();
    EXPECT_EQ(stored.digest, definition.digest);
    EXPECT_EQ(stored.shape.parameter_names, definition.shape.parameter_names);
    return definition.digest;
  };
  const std::string original = digest_of(model_text);
  // The digest ignores a comment in the model file, so adding one does not part a study from its
  // stored rows.
  EXPECT_EQ(digest_of("# a comment\n" + model_text), original);
  std::string edited = model_text;
  // A factor of 1.0 leaves the equation's value as it was, yet the digest has to change: the
  // identity goes by how the equation is written, not by what it computes.
  edited.replace(edited.find("gamma * predator"), std::string("gamma * predator").size(), "gamma * predator * 1.0");
  EXPECT_NE(digest_of(edited), original);
  // Without the model key the study is the built-in one, as it always was.
  StudyDefinition plain;
  StudyFileError error;
  test_support::write_file(study, builtin_study("genetic", 1));
  ASSERT_TRUE(read_study_file(study, plain, error)) << error.message();
  // The word `model` must be absent from the whole text, so the digests of built-in studies are
  // unaffected by the existence of the key.
  EXPECT_EQ(plain.normalised_text.find("model"), std::string::npos);
}

}  // namespace
