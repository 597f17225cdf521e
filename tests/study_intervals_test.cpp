// The intervals a study stores with each row: the Wald intervals of the
// Fisher information at the estimate for every row, and with `profile =
// true` the profile intervals beside them; both independent of threads and
// shards, and a singular information stored as infinity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "cli/study_commands.h"
#include "measurements/sampling_plan.h"
#include "profile/fisher_information.h"
#include "study/study_replicate.h"
#include "study/study_store.h"
#include "study/study_summary.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::same_bits;
using test_support::run_study_rows;

namespace fs = std::filesystem;

const char* const study_text =
    "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
    "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
    "noise_levels = [5]\n"
    "measurement_counts = [4]\n"
    "replicates = 2\n"
    "base_seed = 91\n"
    "noise = \"generated\"\n"
    "estimators = [\"multistart\", \"genetic\"]\n"
    "starts = 4\n";

StudyDefinition definition(const std::string& text) {
  StudyDefinition d;
  StudyFileError error;
  EXPECT_TRUE(parse_study_text(text, "study.toml", d, error)) << error.message();
  return d;
}

TEST(StudyIntervals, StoredWaldIntervalsAreThoseOfTheFisherInformationOfTheReplicate) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole experiments are too slow under the sanitizers";
#endif
  const StudyDefinition d = definition(study_text);
  StudyReplicates replicates(d, 1);
  const std::atomic<bool> stop{false};
  // One estimator is enough: the computation after the fit is the same for all.
  for (const Estimator estimator : {Estimator::multistart}) {
    const StudyKey key{5, 4, 1, estimator};
    const StudyRow row = replicates.run(key, 0, stop);
    // 1. The same experiment once more, outside the study.
    ExperimentInputs inputs;
    replicates.make_inputs(key, 0, inputs);
    ExperimentSettings settings;
    settings.seed = search_seed(d, key.replicate);
    settings.estimator = estimator;
    settings.starts = d.starts;
    settings.thread_count = 1;
    auto buffers = std::make_unique<ExperimentBuffers>();
    const ExperimentResult result = run_experiment_in_memory(inputs, settings, *buffers);
    ASSERT_TRUE(same_bits(result.estimate, row.estimate)) << estimator_name(estimator);
    // 2. Its Fisher information, as `profile` and `inspect` compute it.
    const MeasurementContext context{&inputs.initial_state, &buffers->measured, measurement_plan(inputs)};
    const FisherInformation fisher =
        fisher_information(context, result.variance_estimates.data(), result.estimate, inputs.exact_parameters);
    ASSERT_TRUE(fisher.regular) << fisher.status;
    EXPECT_TRUE(same_bits(fisher.standard_errors, row.standard_errors)) << estimator_name(estimator);
    for (int j = 0; j < parameter_count; ++j) {
      const WaldInterval wald = wald_interval_95(row.estimate[j], fisher.standard_errors[j]);
      EXPECT_TRUE(same_bits(wald.lower, row.wald_intervals[j].lower)) << parameter_names[j];
      EXPECT_TRUE(same_bits(wald.upper, row.wald_intervals[j].upper)) << parameter_names[j];
    }
    EXPECT_FALSE(row.has_intervals);  // no profiles without `profile = true`
  }
}

// (Profile and Wald intervals independent of shard and thread count: the
// named-plan study test covers that for every axis at once.)
TEST(StudyIntervals, ASingularInformationIsStoredAsInfinityAndReadsBack) {
  // Without substrate nothing moves: no parameter changes the measurements.
  // One multistart start is the cheapest replicate that reaches the
  // information.
  std::string text = study_text;
  text.replace(0, text.find('\n'), "initial_state = [0, 0, 0, 0, 0, 0]");
  text.replace(text.find("starts = 4"), std::strlen("starts = 4"), "starts = 1");
  const StudyDefinition d = definition(text);
  StudyReplicates replicates(d, 1);
  const std::atomic<bool> stop{false};
  const StudyRow row = replicates.run({5, 4, 0, Estimator::multistart}, 0, stop);
  ASSERT_EQ(row.status, RowStatus::ok) << row.failure_reason;
  for (int j = 0; j < parameter_count; ++j) {
    EXPECT_EQ(row.standard_errors[j], HUGE_VAL) << parameter_names[j];
    EXPECT_EQ(row.wald_intervals[j].lower, -HUGE_VAL) << parameter_names[j];
    EXPECT_EQ(row.wald_intervals[j].upper, HUGE_VAL) << parameter_names[j];
    EXPECT_EQ(row.estimator_standard_errors[j], HUGE_VAL) << parameter_names[j];
    EXPECT_EQ(row.estimator_wald_interval(static_cast<size_t>(j)).lower, -HUGE_VAL) << parameter_names[j];
    EXPECT_EQ(row.estimator_wald_interval(static_cast<size_t>(j)).upper, HUGE_VAL) << parameter_names[j];
  }
  test_support::ScratchDirectory scratch("singular");
  StudyStore store(scratch.path() / "s.db", StudyStore::Mode::open_or_create);
  store.claim({d.digest, program_version(), d.normalised_text, ""});
  store.insert(row);
  StudyRow stored;
  ASSERT_TRUE(store.stored_row(row.key, stored));
  EXPECT_TRUE(same_results(stored, row));
  EXPECT_TRUE(same_bits(stored.standard_errors, row.standard_errors));
  EXPECT_TRUE(same_bits(stored.wald_intervals, row.wald_intervals));
  EXPECT_TRUE(same_bits(stored.estimator_standard_errors, row.estimator_standard_errors));
  EXPECT_TRUE(same_bits(stored.wald_quantiles, row.wald_quantiles));
}

}  // namespace
