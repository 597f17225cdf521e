// Sampling plans of their own: a study's named plans and plan files. Bad
// plans are one line naming the plan; a named plan is a setting like the
// even counts, after them in file order, with rows independent of shard
// and thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli/study_commands.h"
#include "runfiles/plan_file.h"
#include "study/study_definition.h"
#include "study/study_plan.h"
#include "study/study_store.h"
#include "study/study_summary.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::captured_stdout;
using test_support::run_study_rows;
using test_support::same_bits;

namespace fs = std::filesystem;
using test_support::ScratchDirectory;
using test_support::write_file;

const std::string base_study =
    "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
    "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
    "noise_levels = [5]\n"
    "measurement_counts = [4]\n"
    "replicates = 1\n"
    "base_seed = 91\n"
    "noise = \"generated\"\n"
    "estimators = [\"multistart\"]\n"
    "starts = 3\n";

std::string hundred_and_one_indices() {
  std::string list;
  for (int i = 1; i <= 101; ++i) list += (i > 1 ? ", " : "") + std::to_string(i * 10);
  return list;
}

struct BadPlanCase {
  std::string table;  // the [sampling_plans] section
  std::string key;    // the key the message names
  std::string problem;
};

class BadSamplingPlan : public testing::TestWithParam<BadPlanCase> {};

TEST_P(BadSamplingPlan, IsOneLineNamingTheFileThePlanAndWhatIsWrong) {
  const BadPlanCase& c = GetParam();
  StudyDefinition d;
  StudyFileError error;
  ASSERT_FALSE(parse_study_text(base_study + c.table, "plans.toml", d, error)) << c.table;
  EXPECT_EQ(error.file, "plans.toml");
  EXPECT_EQ(error.key, c.key) << error.message();
  EXPECT_NE(error.problem.find(c.problem), std::string::npos) << error.message();
  EXPECT_EQ(error.message().find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    StudyPlans, BadSamplingPlan,
    testing::Values(
        BadPlanCase{"[sampling_plans]\nd = []\n", "sampling_plans.d", "empty"},
        BadPlanCase{"[sampling_plans]\nd = [5, 0, 7]\n", "sampling_plans.d[1]", "index 0"},
        BadPlanCase{"[sampling_plans]\nd = [5, 10001]\n", "sampling_plans.d[1]", "outside 1 .. 10000"},
        BadPlanCase{"[sampling_plans]\nd = [-3, 5]\n", "sampling_plans.d[0]", "outside 1 .. 10000"},
        BadPlanCase{"[sampling_plans]\nd = [5, 7.5]\n", "sampling_plans.d[1]", "whole number"},
        BadPlanCase{"[sampling_plans]\nd = [5, \"7\"]\n", "sampling_plans.d[1]", "whole number"},
        BadPlanCase{"[sampling_plans]\nd = [9, 5, 9]\n", "sampling_plans.d[2]", "9 appears twice"},
        BadPlanCase{"[sampling_plans]\nd = [5]\n", "sampling_plans.d", "at least 2"},
        BadPlanCase{"[sampling_plans]\n15 = [5, 6]\n", "sampling_plans.15", "even plan"},
        BadPlanCase{"[sampling_plans]\n\"4\" = [5, 6]\n", "sampling_plans.4", "even plan"},
        BadPlanCase{"[sampling_plans]\n\"a b\" = [5, 6]\n", "sampling_plans.a b", "letters, digits"},
        BadPlanCase{"[sampling_plans]\nd = [" + hundred_and_one_indices() + "]\n", "sampling_plans.d",
                    "101 points, more than the 100"},
        BadPlanCase{"[sampling_plans]\nd = 5\n", "sampling_plans.d", "array of grid indices"},
        BadPlanCase{"[sampling_plans]\n", "sampling_plans", "table of named plans"},
        BadPlanCase{"sampling_plans = [1, 2]\n", "sampling_plans", "table of named plans"}));

TEST(StudyPlans, NamedPlansFollowTheCountsInFileOrderAndJoinTheIdentity) {
  const std::string table = "[sampling_plans]\nzeta = [772, 32, 42]\nalpha = [10, 20]\n";
  StudyDefinition plain, planned, rebuilt;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text(base_study, "a.toml", plain, error)) << error.message();
  ASSERT_TRUE(parse_study_text(base_study + table, "b.toml", planned, error)) << error.message();
  // 1. Sorted on reading, kept in file order (not the parser's name order).
  ASSERT_EQ(planned.sampling_plans.size(), 2u);
  EXPECT_EQ(planned.sampling_plans[0].name, "zeta");
  EXPECT_EQ(std::vector<int>(planned.sampling_plans[0].plan.begin(), planned.sampling_plans[0].plan.end()),
            (std::vector<int>{32, 42, 772}));
  EXPECT_EQ(plan_codes(planned), (std::vector<int>{4, -1, -2}));
  EXPECT_EQ(plan_name(planned, -2), "alpha");
  const auto keys = ordered_keys(planned);
  ASSERT_EQ(keys.size(), 3u);
  for (int64_t i = 0; i < key_count(planned); ++i) EXPECT_EQ(key_at(planned, i), keys[static_cast<size_t>(i)]);
  EXPECT_EQ(keys[1].measurement_count, -1);
  // 2. Without the table the text is as before; with it another study,
  //    rebuilt from its text with the same plans.
  EXPECT_EQ(plain.normalised_text.find("sampling_plans"), std::string::npos);
  EXPECT_NE(planned.digest, plain.digest);
  ASSERT_TRUE(definition_from_normalised_text(planned.normalised_text, {}, false, rebuilt, error)) << error.message();
  EXPECT_EQ(rebuilt.digest, planned.digest);
  ASSERT_EQ(rebuilt.sampling_plans.size(), 2u);
  EXPECT_EQ(rebuilt.sampling_plans[1].name, "alpha");
  // 3. With named plans the even counts may be left out.
  StudyDefinition only_named;
  std::string without_counts = base_study;
  without_counts.erase(without_counts.find("measurement_counts"), std::strlen("measurement_counts = [4]\n"));
  ASSERT_TRUE(parse_study_text(without_counts + table, "c.toml", only_named, error)) << error.message();
  EXPECT_EQ(plan_codes(only_named), (std::vector<int>{-1, -2}));
  ASSERT_TRUE(definition_from_normalised_text(only_named.normalised_text, {}, false, rebuilt, error)) << error.message();
  EXPECT_FALSE(parse_study_text(without_counts, "d.toml", only_named, error));
  EXPECT_EQ(error.key, "measurement_counts");
}

// One study for everything a key's rows must not depend on: multistart
// with two starts, profile intervals, the even 4-point plan, a named plan
// of the same 4 indices and one of 6 points. Run whole on two threads and
// as three shards on one thread each, merged, the rows agree bit for bit.
TEST(StudyPlans, ANamedPlanWithIntervalsIsMeasuredAtItsIndicesWhateverTheShardOrThreadCount) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  // The plans' reading, checks and stored text run under the sanitizers in
  // the other plan tests; this one's whole replicates take minutes there.
  GTEST_SKIP() << "six whole multistart replicates with profiles are too slow under the sanitizers";
#endif
  ScratchDirectory scratch("study_plans");
  const fs::path study = scratch.path() / "study.toml";
  // "same4" is the even plan of 4 points under another name; "late" is not.
  std::string text = base_study;
  text.replace(text.find("starts = 3"), std::strlen("starts = 3"), "starts = 2");
  write_file(study, text + "profile = true\n[sampling_plans]\nsame4 = [9998, 3334, 6666, 2]\n"
                           "late = [5000, 6000, 7000, 8000, 9000, 10000]\n");
  // 1. The whole study on two threads; each key in a shard of its own on one.
  const auto whole = run_study_rows(study, scratch.path() / "whole.db", "0/1", 2);
  const std::pair<const char*, const char*> shards[] = {{"0/3", "s0.db"}, {"1/3", "s1.db"}, {"2/3", "s2.db"}};
  for (const auto& [shard, name] : shards) run_study_rows(study, scratch.path() / name, shard, 1);
  ASSERT_EQ(merge_command(scratch.path() / "merged.db",
                          {scratch.path() / "s0.db", scratch.path() / "s1.db", scratch.path() / "s2.db"}),
            0);
  const auto merged = StudyStore(scratch.path() / "merged.db", StudyStore::Mode::open_existing).rows();
  ASSERT_EQ(whole.size(), 3u);
  ASSERT_EQ(merged.size(), 3u);
  for (size_t i = 0; i < whole.size(); ++i) {
    const StudyRow& a = whole[i];
    const StudyRow& b = merged[i];
    SCOPED_TRACE(describe_key(a.key));
    EXPECT_TRUE(same_results(a, b));
    EXPECT_TRUE(same_bits(a.estimate, b.estimate));
    EXPECT_TRUE(same_bits(a.intervals, b.intervals));
    EXPECT_TRUE(same_bits(a.standard_errors, b.standard_errors));
    EXPECT_TRUE(same_bits(a.wald_intervals, b.wald_intervals));
    // 2. Both intervals are there, and each holds the estimate it surrounds.
    ASSERT_TRUE(a.has_intervals && a.has_wald_intervals());
    for (int j = 0; j < parameter_count; ++j) {
      const auto profile = closed_interval(a.intervals[j], test_support::example_exact_parameters[j]);
      EXPECT_LE(profile[0], a.estimate[j]) << parameter_names[j];
      EXPECT_GE(profile[1], a.estimate[j]) << parameter_names[j];
      EXPECT_LT(a.wald_intervals[j].lower, a.estimate[j]) << parameter_names[j];
      EXPECT_GT(a.wald_intervals[j].upper, a.estimate[j]) << parameter_names[j];
    }
  }
  // 3. The plan reaches the experiment: the same indices give the same
  //    row bit for bit, other indices another estimate.
  const StudyRow *even = nullptr, *same4 = nullptr, *late = nullptr;
  for (const StudyRow& row : whole) {
    (row.key.measurement_count == 4 ? even : row.key.measurement_count == -1 ? same4 : late) = &row;
  }
  ASSERT_TRUE(even && same4 && late);
  StudyRow renamed = *same4;
  renamed.key = even->key;
  EXPECT_TRUE(same_results(renamed, *even));
  EXPECT_NE(std::memcmp(&late->estimate, &even->estimate, sizeof even->estimate), 0);
  // 4. Export names the plan and counts its points (6 for "late", not an
  //    even count's size); summary groups by plan, and its CSV counts too.
  const std::string exported =
      captured_stdout([&] { return export_command(scratch.path() / "whole.db", false); });
  EXPECT_NE(exported.find(",failure_reason,plan,"), std::string::npos) << exported;
  // The lines of `text` that start with `start`.
  const auto lines_of = [](const std::string& text, const std::string& start) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(start, 0) == 0) found.push_back(line);
    }
    return found;
  };
  const auto any_names = [](const std::vector<std::string>& lines, const std::string& plan) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find("," + plan + ",") != std::string::npos; });
  };
  EXPECT_TRUE(any_names(lines_of(exported, "multistart,5,4,0,91,"), "4")) << exported;
  EXPECT_TRUE(any_names(lines_of(exported, "multistart,5,4,0,91,"), "same4")) << exported;
  EXPECT_TRUE(any_names(lines_of(exported, "multistart,5,6,0,91,"), "late")) << exported;
  const std::string csv = captured_stdout([&] { return summary_command(scratch.path() / "whole.db", true); });
  EXPECT_TRUE(any_names(lines_of(csv, "multistart,5,6,1,0,"), "late")) << csv;
  EXPECT_TRUE(any_names(lines_of(csv, "multistart,5,4,1,0,"), "same4")) << csv;
  const std::string table = captured_stdout([&] { return summary_command(scratch.path() / "whole.db", false); });
  const size_t at_even = table.find("     5     4 multistart"), at_same4 = table.find("     5 same4 multistart"),
               at_late = table.find("     5  late multistart");
  ASSERT_NE(at_even, std::string::npos) << table;
  ASSERT_NE(at_same4, std::string::npos) << table;
  ASSERT_NE(at_late, std::string::npos) << table;
  EXPECT_LT(at_even, at_same4);
  EXPECT_LT(at_same4, at_late);
  EXPECT_EQ(table.rfind(" level  plan", 0), 0u) << table;
}

TEST(PlanFile, ReadsIndicesOneALineOrTheFirstColumnOfADesignTable) {
  ScratchDirectory scratch("plan_file");
  const struct {
    const char* text;
    std::vector<int> indices;
  } cases[] = {
      {"700\n2\r\n\n10000\n", {2, 700, 10000}},
      {"grid_index,time\n32,0.32\n772,7.72\n42,0.42\n", {32, 42, 772}},
  };
  for (const auto& c : cases) {
    write_file(scratch.path() / "plan", c.text);
    SamplingPlan plan;
    std::string problem;
    ASSERT_TRUE(read_plan_file(scratch.path() / "plan", plan, problem)) << problem;
    EXPECT_EQ(std::vector<int>(plan.begin(), plan.end()), c.indices) << c.text;
  }
}

TEST(PlanFile, ABadPlanIsOneLineNamingTheFileAndTheLine) {
  ScratchDirectory scratch("plan_file_bad");
  const struct {
    const char* text;
    const char* named;
  } cases[] = {
      {"12\n1.5\n", "plan.txt: line 2: \"1.5\" is not a whole grid index"},
      {"grid_index,time\n12,0.12\nx,0.5\n", "plan.txt: line 3: \"x\" is not a whole grid index"},
      {"12\n\n40\n12\n", "plan.txt: line 4: grid index 12 appears twice"},
      {"12\n0\n", "plan.txt: line 2: grid index 0"},
      {"12\n", "plan.txt: the plan has one point"},
      {"", "plan.txt: the plan is empty"},
      {"grid_index,time\n", "plan.txt: the plan is empty"},
  };
  for (const auto& c : cases) {
    write_file(scratch.path() / "plan.txt", c.text);
    SamplingPlan plan;
    std::string problem;
    EXPECT_FALSE(read_plan_file(scratch.path() / "plan.txt", plan, problem)) << c.text;
    EXPECT_NE(problem.find(c.named), std::string::npos) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
  }
  SamplingPlan plan;
  std::string problem;
  EXPECT_FALSE(read_plan_file(scratch.path() / "missing.txt", plan, problem));
  EXPECT_NE(problem.find("missing.txt"), std::string::npos) << problem;
}

}  // namespace
