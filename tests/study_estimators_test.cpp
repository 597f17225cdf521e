// The estimator axis of a study: weighted rows independent of shard and
// thread count, and a failed fit stored as a failed row with its reason
// (every estimator of a replicate on the same data and seed: see
// study_packed_test).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "cli/study_commands.h"
#include "study/study_replicate.h"
#include "study/study_store.h"
#include "study/study_summary.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::run_study_rows;

namespace fs = std::filesystem;

const char* const two_estimator_study =
    "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
    "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
    "noise_levels = [5]\n"
    "measurement_counts = [4]\n"
    "replicates = 1\n"
    "base_seed = 91\n"
    "noise = \"generated\"\n"
    "estimators = [\"multistart\", \"genetic\"]\n"
    "starts = 4\n";

// The weighted estimator in a study: its rows do not depend on shards or
// threads, its Wald figures come from its own weights, and the summary
// predicts its error from the inverse information.
TEST(StudyEstimators, WeightedRowsDoNotDependOnShardOrThreadCount) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_weighted");
  const fs::path study = scratch.path() / "study.toml";
  std::string text = two_estimator_study;
  text.replace(text.find("[\"multistart\", \"genetic\"]"), std::strlen("[\"multistart\", \"genetic\"]"),
               "[\"weighted\", \"multistart\"]");
  text.replace(text.find("measurement_counts = [4]"), std::strlen("measurement_counts = [4]"),
               "measurement_counts = [15]");
  text.replace(text.find("replicates = 1"), std::strlen("replicates = 1"), "replicates = 2");
  test_support::write_file(study, text);
  const auto whole = run_study_rows(study, scratch.path() / "whole.db", "0/1", 2);
  run_study_rows(study, scratch.path() / "s0.db", "0/2", 1);
  run_study_rows(study, scratch.path() / "s1.db", "1/2", 1);
  ASSERT_EQ(merge_command(scratch.path() / "merged.db", {scratch.path() / "s0.db", scratch.path() / "s1.db"}), 0);
  const auto merged = StudyStore(scratch.path() / "merged.db", StudyStore::Mode::open_existing).rows();
  ASSERT_EQ(whole.size(), 4u);
  ASSERT_EQ(merged.size(), 4u);
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_TRUE(same_results(whole[i], merged[i])) << describe_key(whole[i].key);
    EXPECT_TRUE(test_support::same_bits(whole[i].estimate, merged[i].estimate));
    EXPECT_EQ(whole[i].status, RowStatus::ok) << whole[i].failure_reason;
    EXPECT_TRUE(whole[i].has_wald_intervals());
  }
  StudyDefinition definition;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(study, definition, error)) << error.message();
  const auto summaries = summarise(whole, definition);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].estimator, Estimator::multistart);
  EXPECT_EQ(summaries[1].estimator, Estimator::weighted);
  // At 5 % on the even 15 points: the sandwich and the inverse information.
  EXPECT_NEAR(summaries[0].predicted_relative_error[3], 5.0 * 0.6295, 0.01);
  EXPECT_NEAR(summaries[1].predicted_relative_error[3], 5.0 * 0.3683, 0.01);
}

TEST(StudyEstimators, AFailedFitIsAFailedRowWithItsReason) {
  StudyDefinition d;
  StudyFileError error;
  std::string text = two_estimator_study;
  ASSERT_TRUE(parse_study_text(text, "study.toml", d, error)) << error.message();
  // Every integration from a NaN start is NaN: no fit can succeed.
  d.initial_state[0] = std::nan("");
  StudyReplicates replicates(d, 1);
  const std::atomic<bool> stop{false};
  const StudyRow row = replicates.run({5, 4, 0, Estimator::multistart}, 0, stop);
  EXPECT_EQ(row.status, RowStatus::failed);
  EXPECT_FALSE(row.failure_reason.empty());
  // It is stored and read back whole.
  test_support::ScratchDirectory scratch("failed_fit");
  StudyStore store(scratch.path() / "f.db", StudyStore::Mode::open_or_create);
  store.claim({d.digest, program_version(), d.normalised_text, ""});
  store.insert(row);
  StudyRow stored;
  ASSERT_TRUE(store.stored_row(row.key, stored));
  EXPECT_EQ(stored.failure_reason, row.failure_reason);
  EXPECT_TRUE(same_results(stored, row));
}

}  // namespace
