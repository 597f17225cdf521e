// A study on a PEtab problem on several replicate threads: they share the
// problem and its bound model, read-only, and each fits its own copy of the
// key's problem (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <cstdio>

#include "petab_study_problem.h"
#include "study/study_definition.h"
#include "study/study_plan.h"
#include "study/study_replicate.h"
#include "study/study_runner.h"
#include "study/study_store.h"
#include "test_support.h"

using namespace estimator;

namespace {

// Runs one study twice, on one worker and on three, into separate databases, and requires the same
// rows from both. The helper claims a store for the study, lets run_shard pass the ordered keys
// with a worker number to replicates.run, and reads the rows back after the run. StudyReplicates
// is built for the same thread count as the runner, and the progress stream stays open until
// run_shard has returned.
std::vector<StudyRow> rows_on_threads(const StudyDefinition& d, const std::filesystem::path& database, int threads) {
  StudyStore store(database, StudyStore::Mode::open_or_create);
  store.claim({d.digest, program_version(), d.normalised_text, d.problem_file.string()});
  StudyReplicates replicates(d, threads);
  RunnerSettings settings;
  settings.threads = threads;
  settings.progress_stream = std::tmpfile();
  const RunnerOutcome outcome = run_shard(
      ordered_keys(d), store,
      [&](const StudyKey& key, int worker, const std::atomic<bool>& stop) { return replicates.run(key, worker, stop); },
      settings);
  std::fclose(settings.progress_stream);
  EXPECT_TRUE(outcome.error.empty()) << outcome.error;
  return store.rows();
}

TEST(StudyOnPetabProblemThreads, ReplicatesOnThreeThreadsGiveTheRowsOfOne) {
  test_support::ScratchDirectory scratch("petab_study_threads");
  test_support::write_decay_study_problem(scratch.path() / "problem");
  test_support::write_file(scratch.path() / "study.toml",
                           "problem = \"problem/problem.yaml\"\nnoise_scales = [1, 2]\nreplicates = 2\nbase_seed = 5\n"
                           "starts = 2\n");
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(scratch.path() / "study.toml", d, error)) << error.message();
  const auto one = rows_on_threads(d, scratch.path() / "one.db", 1);
  const auto three = rows_on_threads(d, scratch.path() / "three.db", 3);
  // Two noise scales times two replicates make 4 keys. The sizes are asserted first because the
  // loop indexes both vectors.
  ASSERT_EQ(one.size(), 4u);
  ASSERT_EQ(three.size(), 4u);
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_TRUE(same_results(one[i], three[i])) << i;
    // Two runs failing alike would also compare equal, so the status is checked too.
    EXPECT_EQ(one[i].status, RowStatus::ok) << i;
  }
}

}  // namespace
