// estimator-study run packs its replicates' integrations together: every
// row must equal the replicate run on its own, bit for bit, and the
// estimator axis leaves a replicate's genetic row as it is without it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "cli/study_commands.h"
#include "study/study_replicate.h"
#include "study/study_store.h"
#include "study/study_summary.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::same_bits;

namespace fs = std::filesystem;

// Whole experiments are slow, so one small study makes two claims: two
// replicates whose genetic lanes share chains (same start and sample list,
// their own noise), each with a multistart row beside its genetic one.
// Overflowing replicates are covered at the group level
// (packed_evaluation_test).
const char* const packed_study =
    "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
    "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
    "noise_levels = [5]\n"
    "measurement_counts = [4]\n"
    "replicates = 2\n"
    "base_seed = 77\n"
    "noise = \"generated\"\n";
const char* const estimator_axis = "estimators = [\"multistart\", \"genetic\"]\nstarts = 4\n";

StudyDefinition definition_of(const fs::path& file) {
  StudyDefinition definition;
  StudyFileError error;
  EXPECT_TRUE(read_study_file(file, definition, error)) << error.message();
  return definition;
}

// The one-at-a-time path: no group, one evaluation thread (that the thread
// count never changes a row is the StudyPlans claim).
StudyRow run_alone(const StudyDefinition& definition, const StudyKey& key) {
  StudyReplicates alone(definition, 1);
  alone.base_settings().thread_count = 1;
  const std::atomic<bool> stop{false};
  return alone.run(key, 0, stop);
}

// Each row of the packed run equals its replicate run alone, and each
// genetic row equals the row a study without the estimator axis stores:
// packing changes no bit, and every estimator of a replicate runs on the
// replicate's seed and data.
TEST(StudyPacked, RowsOfAPackedRunEqualEachReplicateRunAloneAndTheAxisChangesNoGeneticRow) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  // The group itself runs under the sanitizers in packed_evaluation_test.
  GTEST_SKIP() << "four whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_packed");
  test_support::write_file(scratch.path() / "study.toml", std::string(packed_study) + estimator_axis);
  test_support::write_file(scratch.path() / "plain.toml", packed_study);
  RunCommandOptions options;
  options.study_file = scratch.path() / "study.toml";
  options.database = scratch.path() / "packed.db";
  // 1. One processor: its one cell takes both replicates, so their lanes
  //    are integrated together (on two, each would have a cell of its own).
  options.threads = 1;
  ASSERT_EQ(run_study_command(options), 0);
  const std::vector<StudyRow> rows = StudyStore(options.database, StudyStore::Mode::open_existing).rows();
  ASSERT_EQ(rows.size(), 4u);

  // 2. Within a replicate, rows are ordered by estimator name (genetic, then
  //    multistart), and both ran with the replicate's seed.
  for (size_t i = 0; i < rows.size(); i += 2) {
    EXPECT_EQ(rows[i].key.estimator, Estimator::genetic);
    EXPECT_EQ(rows[i + 1].key.estimator, Estimator::multistart);
    EXPECT_EQ(rows[i].key.replicate, rows[i + 1].key.replicate);
    EXPECT_EQ(rows[i].seed, rows[i + 1].seed);
    EXPECT_TRUE(std::isnan(rows[i].search_gap));
    EXPECT_TRUE(std::isnan(rows[i + 1].search_gap));
  }

  // 3. Each genetic row is the plain study's replicate run alone; each
  //    multistart row its own run alone.
  const StudyDefinition plain = definition_of(scratch.path() / "plain.toml");
  const StudyDefinition with_axis = definition_of(options.study_file);
  std::map<std::array<int, ols_iteration_limit>, int> distinct_generations;
  for (const StudyRow& packed : rows) {
    const bool genetic = packed.key.estimator == Estimator::genetic;
    const StudyRow row = run_alone(genetic ? plain : with_axis, packed.key);
    SCOPED_TRACE(describe_key(packed.key));
    EXPECT_TRUE(same_results(row, packed));
    // Bit for bit, where same_results takes 0 and -0 as one.
    EXPECT_TRUE(same_bits(row.estimate, packed.estimate));
    EXPECT_TRUE(same_bits(row.relative_errors, packed.relative_errors));
    EXPECT_TRUE(same_bits(row.common_relative_error, packed.common_relative_error));
    EXPECT_TRUE(same_bits(row.functional, packed.functional));
    EXPECT_TRUE(same_bits(row.variance_estimates, packed.variance_estimates));
    if (genetic) ++distinct_generations[packed.generations];
  }
  // The replicates' searches ended at different generations, so the
  // packing changed as they finished.
  EXPECT_GT(distinct_generations.size(), 1u);

  // 4. The summary puts the two estimators side by side in one setting.
  const auto summaries = summarise(rows, parameter_set{0.1, 0.3198, 0.8, 0.1});
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].estimator, Estimator::genetic);
  EXPECT_EQ(summaries[1].estimator, Estimator::multistart);
}

// A model file's genetic replicates are packed the same way, lane by lane
// in the module's integrator, each with its own start, noise and
// generations: every row equals its replicate run alone.
TEST(StudyPacked, RowsOfAPackedModelFileRunEqualEachReplicateRunAlone) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_packed_model");
  test_support::write_file(scratch.path() / "chain.toml", test_support::chain_model_text);
  RunCommandOptions options;
  options.study_file = scratch.path() / "study.toml";
  options.database = scratch.path() / "packed.db";
  test_support::write_file(options.study_file,
                           "model = \"chain.toml\"\ninitial_state = [1, 0]\nexact_parameters = [0.8, 2, 0.5]\n"
                           "noise_levels = [5, 10]\nmeasurement_counts = [8]\nreplicates = 2\nbase_seed = 3\n"
                           "noise = \"generated\"\nestimators = [\"genetic\"]\n");
  // 1. One processor: its one cell takes every replicate.
  options.threads = 1;
  ASSERT_EQ(run_study_command(options), 0);
  const std::vector<StudyRow> rows = StudyStore(options.database, StudyStore::Mode::open_existing).rows();
  ASSERT_EQ(rows.size(), 4u);
  // 2. Each row is its replicate run alone, bit for bit.
  const StudyDefinition definition = definition_of(options.study_file);
  std::map<std::array<int, ols_iteration_limit>, int> distinct_generations;
  for (const StudyRow& packed : rows) {
    const StudyRow row = run_alone(definition, packed.key);
    SCOPED_TRACE(describe_key(packed.key));
    EXPECT_EQ(row.status, RowStatus::ok);
    EXPECT_TRUE(same_results(row, packed));
    EXPECT_TRUE(same_bits(row.estimate, packed.estimate));
    EXPECT_TRUE(same_bits(row.functional, packed.functional));
    EXPECT_TRUE(same_bits(row.variance_estimates, packed.variance_estimates));
    ++distinct_generations[packed.generations];
  }
  EXPECT_GT(distinct_generations.size(), 1u);
}

}  // namespace
