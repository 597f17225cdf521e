// estimator-study run packs its replicates' integrations together: every
// row must equal the replicate run on its own, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "cli/study_commands.h"
#include "study/study_replicate.h"
#include "study/study_store.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::same_bits;

namespace fs = std::filesystem;

// Whole experiments are slow, so the study is small: two replicates whose
// lanes share chains (same start and sample list, their own noise).
// Overflowing replicates are covered at the group level
// (packed_evaluation_test).
TEST(StudyPacked, RowsOfAPackedRunEqualEachReplicateRunAlone) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  // The group itself runs under the sanitizers in packed_evaluation_test.
  GTEST_SKIP() << "four whole experiments are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("study_packed");
  test_support::write_file(scratch.path() / "study.toml",
                           "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
                           "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
                           "noise_levels = [5]\n"
                           "measurement_counts = [4]\n"
                           "replicates = 2\n"
                           "base_seed = 77\n"
                           "noise = \"generated\"\n");
  RunCommandOptions options;
  options.study_file = scratch.path() / "study.toml";
  options.database = scratch.path() / "packed.db";
  // One processor: its one cell takes both replicates, so their lanes are
  // integrated together (on two, each would have a cell of its own).
  options.threads = 1;
  ASSERT_EQ(run_study_command(options), 0);
  StudyStore store(options.database, StudyStore::Mode::open_existing);
  const std::vector<StudyRow> rows = store.rows();
  ASSERT_EQ(rows.size(), 2u);

  StudyDefinition definition;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(options.study_file, definition, error)) << error.message();
  // The one-at-a-time path: no group, one evaluation thread (that the
  // thread count never changes a row is the StudyPlans claim).
  StudyReplicates alone(definition, 1);
  alone.base_settings().thread_count = 1;
  const std::atomic<bool> stop{false};
  std::map<std::array<int, ols_iteration_limit>, int> distinct_generations;
  for (const StudyRow& packed : rows) {
    const StudyRow row = alone.run(packed.key, 0, stop);
    EXPECT_TRUE(same_bits(row.estimate, packed.estimate)) << "replicate " << packed.key.replicate;
    EXPECT_TRUE(same_bits(row.relative_errors, packed.relative_errors));
    EXPECT_TRUE(same_bits(row.common_relative_error, packed.common_relative_error));
    EXPECT_TRUE(same_bits(row.functional, packed.functional));
    EXPECT_TRUE(same_bits(row.variance_estimates, packed.variance_estimates));
    EXPECT_EQ(row.generations, packed.generations);
    EXPECT_EQ(row.status, packed.status);
    ++distinct_generations[packed.generations];
  }
  // The replicates' searches ended at different generations, so the
  // packing changed as they finished.
  EXPECT_GT(distinct_generations.size(), 1u);
}

}  // namespace
