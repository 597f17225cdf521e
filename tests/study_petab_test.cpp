// Studies on a PEtab problem written from scratch: the study reads the
// problem's own design, its identity holds the problem's files, its data
// follow the problem's own noise models, and its rows are fits as `fit`
// makes them.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "estimation/petab_fit.h"
#include "petab/petab_evaluation.h"
#include "petab/petab_likelihood.h"
#include "petab_study_problem.h"
#include "study/petab_replicate.h"
#include "study/petab_study_problem.h"
#include "study/study_definition.h"
#include "study/study_plan.h"
#include "study/study_summary.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::ScratchDirectory;
using test_support::write_file;

const std::string petab_study =
    "problem = \"problem/problem.yaml\"\n"
    "noise_scales = [0.5, 1]\n"
    "replicates = 20\n"
    "base_seed = 7\n"
    "starts = 3\n"
    "time_scale = [1, 0.5]\n"
    "[conditions]\n"
    "low = [\"low\"]\n"
    "both = [\"low\", \"high\"]\n";

struct PetabStudyFiles {
  ScratchDirectory scratch{"petab_study"};
  fs::path study = scratch.path() / "study.toml";
  explicit PetabStudyFiles(const std::string& text = petab_study, const std::string& log_noise = "laplace") {
    test_support::write_decay_study_problem(scratch.path() / "problem", log_noise);
    write_file(study, text);
  }
};

TEST(StudyOnPetabProblem, ReadsTheProblemsDesignAsPlansOfConditionSubsetsAndTimeScales) {
  PetabStudyFiles files;
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(files.study, d, error)) << error.message();
  ASSERT_TRUE(d.is_petab && d.petab);
  EXPECT_EQ(d.shape.parameter_names, (std::vector<std::string>{"k", "scale"}));
  EXPECT_EQ(d.shape.observable_names, (std::vector<std::string>{"obs", "logobs"}));
  EXPECT_EQ(exact_parameter_values(d), (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(d.model_lower_bounds, (std::vector<double>{0.01, 0.1}));
  EXPECT_EQ(d.model_upper_bounds, (std::vector<double>{10, 10}));
  EXPECT_EQ(d.noise_levels, (std::vector<double>{0.5, 1}));
  EXPECT_EQ(d.estimators, std::vector<Estimator>{Estimator::multistart});
  // Each subset at each time scale; a half keeps times 1, 3, 6, 8 (the
  // ranks 0, 2.33, 4.67, 7 rounded) of each series of 8.
  ASSERT_EQ(plan_codes(d), (std::vector<int>{-1, -2, -3, -4}));
  EXPECT_EQ(plan_name(d, -1), "low");
  EXPECT_EQ(plan_name(d, -2), "low:0.5");
  EXPECT_EQ(plan_name(d, -4), "both:0.5");
  EXPECT_EQ(plan_point_count(d, -1), 16);
  EXPECT_EQ(plan_point_count(d, -2), 8);
  EXPECT_EQ(plan_point_count(d, -3), 32);
  EXPECT_EQ(plan_point_count(d, -4), 16);
  std::vector<double> times;
  for (const size_t k : d.sampling_plans[1].measurements) {
    if (d.petab->problem.measurements[k].observable == 0) times.push_back(d.petab->problem.measurements[k].time);
  }
  EXPECT_EQ(times, (std::vector<double>{1, 3, 6, 8}));
  EXPECT_EQ(key_count(d), 2 * 4 * 20);
  EXPECT_EQ(key_at(d, 1), (StudyKey{0.5, -2, 0, Estimator::multistart}));
}

TEST(StudyOnPetabProblem, ItsIdentityHoldsTheProblemsFilesButNotTheirPlace) {
  PetabStudyFiles files;
  StudyDefinition d, rebuilt, moved;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(files.study, d, error)) << error.message();
  // 1. The stored text rebuilds the study, with the problem at its place.
  const fs::path yaml = files.scratch.path() / "problem" / "problem.yaml";
  ASSERT_TRUE(definition_from_normalised_text(d.normalised_text, yaml, true, rebuilt, error)) << error.message();
  EXPECT_EQ(rebuilt.digest, d.digest);
  EXPECT_TRUE(rebuilt.petab);
  EXPECT_EQ(rebuilt.sampling_plans[3].measurements, d.sampling_plans[3].measurements);
  StudyShape shape;
  std::string problem;
  ASSERT_TRUE(shape_of_normalised_text(d.normalised_text, shape, problem)) << problem;
  EXPECT_EQ(shape.parameter_names, d.shape.parameter_names);
  // 2. A moved problem is the same study.
  fs::rename(files.scratch.path() / "problem", files.scratch.path() / "elsewhere");
  write_file(files.study, "problem = \"elsewhere/problem.yaml\"\n" + petab_study.substr(petab_study.find('\n') + 1));
  ASSERT_TRUE(read_study_file(files.study, moved, error)) << error.message();
  EXPECT_EQ(moved.digest, d.digest);
  // 3. A changed table is another study; the stored study then reads
  //    without its problem, or not at all where the problem is needed.
  const fs::path measurements = files.scratch.path() / "elsewhere" / "measurements.tsv";
  write_file(measurements, test_support::read_file(measurements) + "obs\tlow\t9\t0.05\n");
  ASSERT_TRUE(read_study_file(files.study, moved, error)) << error.message();
  EXPECT_NE(moved.digest, d.digest);
  const fs::path moved_yaml = files.scratch.path() / "elsewhere" / "problem.yaml";
  ASSERT_TRUE(definition_from_normalised_text(d.normalised_text, moved_yaml, false, rebuilt, error)) << error.message();
  EXPECT_FALSE(rebuilt.petab);
  EXPECT_EQ(rebuilt.digest, d.digest);
  EXPECT_EQ(plan_name(rebuilt, -4), "both:0.5");
  EXPECT_FALSE(definition_from_normalised_text(d.normalised_text, moved_yaml, true, rebuilt, error));
  EXPECT_EQ(error.key, "problem");
  EXPECT_NE(error.problem.find("not those the study was run with"), std::string::npos) << error.message();
}

// The data of many replicates, standardised by the problem's own sigma on
// each observable's transformation: the normal points' are standard
// normal, the Laplace points' standard Laplace (mean |z| = 1, P(|z| > 1) =
// 1/e), and a noise scale of 0.5 halves every deviation of a replicate.
TEST(StudyOnPetabProblem, AReplicatesDataFollowTheProblemsOwnNoiseModels) {
  PetabStudyFiles files(
      "problem = \"problem/problem.yaml\"\nnoise_scales = [0.5, 1]\nreplicates = 400\nbase_seed = 3\n");
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(files.study, d, error)) << error.message();
  const PetabReplicates replicates(d);
  double normal_sum = 0.0, normal_squares = 0.0, laplace_absolute = 0.0;
  int normal = 0, laplace = 0, beyond_one = 0;
  for (int r = 0; r < d.replicates; ++r) {
    const PetabProblem full = replicates.key_problem({1.0, -1, r, Estimator::multistart});
    const PetabProblem half = replicates.key_problem({0.5, -1, r, Estimator::multistart});
    ASSERT_EQ(full.measurements.size(), 32u);
    for (size_t k = 0; k < full.measurements.size(); ++k) {
      const PetabMeasurement& point = full.measurements[k];
      const double a = (point.simulation_condition == 0 ? 4.0 : 8.0) * std::exp(-0.5 * point.time);
      if (point.observable == 0) {
        const double z = (point.measurement - 2.0 * a) / 0.1;
        normal_sum += z;
        normal_squares += z * z;
        ++normal;
        // Half the deviation from the same simulation s: 2 half - full = s.
        EXPECT_NEAR(2.0 * half.measurements[k].measurement - point.measurement, 2.0 * a, 1e-6);
      } else {
        const double z = (std::log(point.measurement) - std::log(a)) / 0.05;
        laplace_absolute += std::fabs(z);
        beyond_one += std::fabs(z) > 1.0 ? 1 : 0;
        ++laplace;
      }
    }
  }
  // 6400 draws of each: the standard errors are about 0.0125 (mean), 0.018
  // (variance, mean |z|) and 0.006 (the share).
  EXPECT_NEAR(normal_sum / normal, 0.0, 0.05);
  EXPECT_NEAR(normal_squares / normal, 1.0, 0.07);
  EXPECT_NEAR(laplace_absolute / laplace, 1.0, 0.07);
  EXPECT_NEAR(static_cast<double>(beyond_one) / laplace, 1.0 / std::numbers::e, 0.025);
}

// A row is the fit `fit` makes of the key's problem with the study's
// starts and the replicate's seed; the runner gives the same rows on any
// number of threads and as merged shards.
TEST(StudyOnPetabProblem, ARowIsTheFitOfItsKeysProblemOnAnyThreadCountAndAsMergedShards) {
  PetabStudyFiles files(
      "problem = \"problem/problem.yaml\"\nnoise_scales = [1]\nreplicates = 3\nbase_seed = 11\nstarts = 2\n");
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(files.study, d, error)) << error.message();
  const auto one = test_support::run_study_rows(files.study, files.scratch.path() / "one.db", "0/1", 1);
  const auto three = test_support::run_study_rows(files.study, files.scratch.path() / "three.db", "0/1", 3);
  ASSERT_EQ(one.size(), 3u);
  ASSERT_EQ(three.size(), 3u);
  for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(same_results(one[i], three[i])) << i;
  // As two shards merged, too.
  const fs::path merged = files.scratch.path() / "merged.db";
  test_support::run_study_rows(files.study, files.scratch.path() / "a.db", "0/2", 1);
  test_support::run_study_rows(files.study, files.scratch.path() / "b.db", "1/2", 1);
  ASSERT_EQ(merge_command(merged, {files.scratch.path() / "a.db", files.scratch.path() / "b.db"}), 0);
  const auto shards = StudyStore(merged, StudyStore::Mode::open_existing).rows();
  ASSERT_EQ(shards.size(), 3u);
  for (size_t i = 0; i < one.size(); ++i) EXPECT_TRUE(same_results(one[i], shards[i])) << i;
  const PetabReplicates replicates(d);
  const PetabProblem problem = replicates.key_problem(one[1].key);
  PetabFitOptions options;
  options.starts = 2;
  options.seed = 12;
  PetabFit fit;
  PetabError fit_error;
  ASSERT_TRUE(fit_petab_problem(problem, d.petab->bound, options, {}, fit, fit_error)) << fit_error.message();
  const PetabStart& best = fit.starts[static_cast<size_t>(fit.best)];
  EXPECT_EQ(one[1].seed, 12);
  EXPECT_EQ(one[1].functional, best.objective);
  EXPECT_EQ(one[1].estimate[0], std::pow(10.0, best.end[0]));
  EXPECT_EQ(one[1].estimate[1], std::pow(10.0, best.end[1]));
  EXPECT_EQ(one[1].relative_errors[0], std::fabs(0.5 - one[1].estimate[0]) / 0.5);
  // A maximum-likelihood fit's own interval is the information's: normal
  // quantiles (sigma is known up to the parameters fitted), not a t one.
  for (const StudyRow& row : one) {
    ASSERT_TRUE(row.has_estimator_errors());
    for (size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(row.wald_quantiles[j], 1.96) << j;
      EXPECT_EQ(row.estimator_wald_interval(j).lower, row.wald_intervals[j].lower) << j;
      EXPECT_EQ(row.estimator_wald_interval(j).upper, row.wald_intervals[j].upper) << j;
    }
  }
}

// With normal noise on both observables, the rows' Wald intervals from the
// inverse information cover the exact values about 95 % of the time, and
// the information at the exact parameters predicts the root mean square
// relative error the replicates show (0.0047 against 0.0053 for k, 0.0082
// against 0.0086 for scale at 200 replicates; about 3 s of processor time).
TEST(StudyOnPetabProblem, TheInformationsWaldIntervalsCoverAndItPredictsTheErrorsSeen) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "200 fits are too slow under the sanitizers";
#endif
  PetabStudyFiles files(
      "problem = \"problem/problem.yaml\"\nnoise_scales = [1]\nreplicates = 200\nbase_seed = 1\nstarts = 2\n", "normal");
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(files.study, d, error)) << error.message();
  const auto rows = test_support::run_study_rows(files.study, files.scratch.path() / "study.db", "0/1", 2);
  const auto summaries = summarise(rows, d);
  ASSERT_EQ(summaries.size(), 1u);
  const SettingSummary& s = summaries[0];
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.with_wald, 200);
  for (size_t j = 0; j < 2; ++j) {
    // 200 rows: a coverage of 95 % scatters by about 1.5 points.
    EXPECT_GE(s.wald_coverage[j], 0.90) << j;
    EXPECT_LE(s.wald_coverage[j], 0.99) << j;
    EXPECT_NEAR(s.predicted_relative_error[j] / s.rms_relative_error[j], 1.0, 0.2) << j;
    EXPECT_EQ(s.share_on_bound[j], 0.0) << j;
  }
}

// reproduce writes a PEtab problem of the plan's rows with the replicate's
// data and every sigma times the scale: its fit is the row, bit for bit.
TEST(StudyOnPetabProblem, ReproduceWritesTheProblemWhoseFitIsTheRow) {
  PetabStudyFiles files;
  const fs::path database = files.scratch.path() / "study.db";
  RunCommandOptions run;
  run.study_file = files.study;
  run.database = database;
  run.shard = "1/80";  // keys 1 and 81: replicates 0 and 10 at scale 0.5, plan low:0.5
  ASSERT_EQ(run_study_command(run), 0);
  const auto rows = StudyStore(database, StudyStore::Mode::open_existing).rows();
  ASSERT_EQ(rows.size(), 2u);
  const StudyRow& row = rows[1];
  ASSERT_EQ(row.key, (StudyKey{0.5, -2, 10, Estimator::multistart}));
  ReproduceOptions options;
  options.database = database;
  options.level = row.key.noise_level;
  options.plan = "low:0.5";
  options.replicate = row.key.replicate;
  options.directory = files.scratch.path() / "again";
  EXPECT_EQ(test_support::captured_stdout([&] { return reproduce_command(options); }), std::to_string(row.seed) + "\n");
  PetabProblem problem;
  PetabModel bound;
  PetabError error;
  ASSERT_TRUE(load_petab_problem(options.directory / "problem.yaml", problem, bound, error)) << error.message();
  EXPECT_EQ(problem.measurements.size(), 8u);
  PetabFitOptions fit_options;
  fit_options.starts = 3;
  fit_options.seed = static_cast<std::uint64_t>(row.seed);
  PetabFit fit;
  ASSERT_TRUE(fit_petab_problem(problem, bound, fit_options, {}, fit, error)) << error.message();
  const PetabStart& best = fit.starts[static_cast<size_t>(fit.best)];
  EXPECT_EQ(best.objective, row.functional);
  EXPECT_EQ(std::pow(10.0, best.end[0]), row.estimate[0]);
  EXPECT_EQ(std::pow(10.0, best.end[1]), row.estimate[1]);
  // A plan the study lacks is one line naming its plans.
  options.plan = "high";
  testing::internal::CaptureStderr();
  EXPECT_EQ(reproduce_command(options), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("its plans are low, low:0.5, both, both:0.5"), std::string::npos);
}

}  // namespace
