// The summary against small tables worked out by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "profile/fisher_information.h"
#include "study/study_summary.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::example_exact_parameters;
using test_support::nan_value;

// A row of setting (5 %, 4 points) whose estimates are exact * ratio.
StudyRow row_with(int replicate, const parameter_set& ratio, double functional, RowStatus status) {
  StudyRow row;
  // The key sets level, count and replicate but not the estimator, so tests comparing estimators
  // assign it afterwards. Intervals and standard errors are also not filled in here; a test that
  // needs them adds them to the returned row.
  row.key = {5, 4, replicate};
  for (int j = 0; j < parameter_count; ++j) {
    row.estimate[j] = example_exact_parameters[j] * ratio[j];
    // The error is worked out from the stored estimate, so the two agree to rounding: ratio 1.1 on
    // lambda_1 gives |0.1 - 0.11| / 0.1 = 0.1. Dividing by the exact value without taking its
    // magnitude relies on the exact parameters being positive.
    row.relative_errors[j] = std::fabs(example_exact_parameters[j] - row.estimate[j]) / example_exact_parameters[j];
  }
  row.functional = functional;
  row.status = status;
  return row;
}

TEST(StudySummary, AveragesAndQuantilesLeaveFailedReplicatesOutButCountThem) {
  // The failed row's estimates are far off (relative error 0.9) and its functional is NaN, so
  // letting it into a figure would visibly shift or spoil that figure.
  const std::vector<StudyRow> rows = {
      row_with(0, {1.1, 0.5, 1.0, 1.5}, 3.0, RowStatus::ok),
      row_with(1, {0.8, 1.0, 1.0, 1.5}, 1.0, RowStatus::ok),
      row_with(2, {1.3, 1.2, 1.0, 0.502}, 2.0, RowStatus::ok),
      row_with(3, {0.1, 0.1, 0.1, 0.1}, std::nan(""), RowStatus::failed),
  };
  const auto summaries = summarise(rows, example_exact_parameters);
  ASSERT_EQ(summaries.size(), 1u);
  const SettingSummary& s = summaries[0];
  // The failed replicate still counts as done, so the averages below divide by done - failed = 3.
  EXPECT_EQ(s.done, 4);
  EXPECT_EQ(s.failed, 1);
  // lambda_1: relative errors 0.1, 0.2, 0.3.
  EXPECT_NEAR(s.are[0], 20.0, 1e-12);
  EXPECT_NEAR(s.median_relative_error[0], 0.2, 1e-12);
  // Three sorted values put the 0.9 quantile at position 0.9 x 2 = 1.8, which is where the weight
  // 0.8 between the second and third comes from.
  EXPECT_NEAR(s.p90_relative_error[0], 0.28, 1e-12);  // 0.2 + 0.8 x (0.3 - 0.2)
  // lambda_2: 0.5, 0.0, 0.2; one estimate on the lower bound.
  EXPECT_NEAR(s.are[1], 100.0 * 0.7 / 3.0, 1e-12);
  // The range runs from 0.5 to 1.5 times the exact value, so ratio 0.5 lies on its lower end. The
  // divisor is the three usable rows, not the four done.
  EXPECT_NEAR(s.share_on_bound[1], 1.0 / 3.0, 1e-15);
  // k_1 exact every time.
  EXPECT_EQ(s.are[2], 0.0);
  EXPECT_EQ(s.share_on_bound[2], 0.0);
  // k_2: 1.5, 1.5 and 0.502 (within 0.5 % of the range) are all on a bound.
  EXPECT_EQ(s.share_on_bound[3], 1.0);
  // The middle of 1, 2 and 3; the NaN functional of the failed row must be dropped before sorting,
  // because NaN has no place in an order.
  EXPECT_EQ(s.median_functional, 2.0);
  EXPECT_EQ(s.with_intervals, 0);
  // Without a row that has intervals the coverage is undefined, and NaN keeps that apart from a
  // true coverage of 0.
  EXPECT_TRUE(std::isnan(s.coverage[0]));
}

TEST(StudySummary, SettingsAreSeparatedAndOrderedByLevelThenCount) {
  std::vector<StudyRow> rows;
  // Level 10 is inserted before level 0, so the order checked below has to come from summarise and
  // not from the input.
  for (const double level : {10.0, 0.0}) {
    for (const int count : {4, 15}) {
      StudyRow row = row_with(0, {1, 1, 1, 1}, 1.0, RowStatus::ok);
      row.key = {level, count, 0};
      rows.push_back(row);
    }
  }
  const auto summaries = summarise(rows, example_exact_parameters);
  ASSERT_EQ(summaries.size(), 4u);
  EXPECT_EQ(summaries[0].noise_level, 0.0);
  EXPECT_EQ(summaries[0].measurement_count, 4);
  EXPECT_EQ(summaries[3].noise_level, 10.0);
  EXPECT_EQ(summaries[3].measurement_count, 15);
}

TEST(StudySummary, AllFailedSettingHasNoAverages) {
  // The failed row holds exact estimates, so averaging it by mistake would give an error of 0
  // instead of NaN.
  const auto summaries = summarise({row_with(0, {1, 1, 1, 1}, nan_value, RowStatus::failed)}, example_exact_parameters);
  EXPECT_EQ(summaries[0].failed, 1);
  EXPECT_TRUE(std::isnan(summaries[0].are[0]));
  EXPECT_TRUE(std::isnan(summaries[0].median_functional));
}

TEST(StudySummary, CoverageCountsOpenSidesAsReachingTheSearchBound) {
  // lambda_1 (exact 0.1): four intervals.
  const ProfileInterval intervals[] = {
      {0.09, 0.11},            // contains 0.1
      {0.101, 0.12},           // misses
      {nan_value, 0.1},        // open below, reaches 0.1 exactly: contains
      {nan_value, nan_value},  // open on both sides: the whole range
  };
  std::vector<StudyRow> rows;
  for (int r = 0; r < 4; ++r) {
    StudyRow row = row_with(r, {1, 1, 1, 1}, 1.0, RowStatus::ok);
    row.has_intervals = true;
    // Each parameter first gets an interval from 0.9 to 1.2 times its exact value, which contains
    // it. The next line then replaces the one for lambda_1 with the case under test.
    for (int j = 0; j < parameter_count; ++j) row.intervals[j] = {example_exact_parameters[j] * 0.9, example_exact_parameters[j] * 1.2};
    row.intervals[0] = intervals[r];
    rows.push_back(row);
  }
  // This row must stay out of the divisor: three hits over five rows would give 0.6 instead of
  // 0.75.
  rows.push_back(row_with(4, {1, 1, 1, 1}, 1.0, RowStatus::ok));  // no intervals
  const SettingSummary s = summarise(rows, example_exact_parameters)[0];
  EXPECT_EQ(s.with_intervals, 4);
  EXPECT_EQ(s.coverage[0], 0.75);
  EXPECT_EQ(s.coverage[1], 1.0);
  // Widths relative to exact: 0.2, 0.19, 0.5 (0.05 .. 0.1), 1.0; median 0.35.
  EXPECT_NEAR(s.median_interval_width[0], 0.35, 1e-12);
  // k_1 keeps the common interval in the four rows, so its relative width is 1.2 - 0.9 = 0.3
  // throughout.
  EXPECT_NEAR(s.median_interval_width[2], 0.3, 1e-12);
}

// Reads what `print` writes to a temporary stream.
template <class Print>
std::string printed(Print print) {
  std::FILE* f = std::tmpfile();
  print(f);
  // Besides going back to the start, this is the repositioning that C requires between writing to
  // a stream and reading from it.
  std::rewind(f);
  std::string text;
  // The character is held in an int so that EOF stays distinct from a byte of value 255.
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

TEST(StudySummary, EstimatorsOfASettingStandSideBySidePerParameter) {
  std::vector<StudyRow> rows = {row_with(0, {1.1, 1.2, 1.0, 1.5}, 3.0, RowStatus::ok),
                                row_with(0, {1.0, 1.0, 1.0, 1.0}, 1.0, RowStatus::ok),
                                row_with(1, {0.1, 0.1, 0.1, 0.1}, nan_value, RowStatus::failed)};
  // The three rows share one setting and differ in estimator, so they must form three groups. The
  // input order genetic, multistart, refined also differs from the expected genetic, refined,
  // multistart.
  rows[1].key.estimator = Estimator::multistart;
  rows[2].key.estimator = Estimator::refined;
  // The comma and the quotes each force quoting in the CSV, and the inner quotes must also be
  // doubled.
  rows[2].failure_reason = "no fit, \"none\"";
  const auto summaries = summarise(rows, example_exact_parameters);
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].estimator, Estimator::genetic);
  EXPECT_EQ(summaries[1].estimator, Estimator::refined);
  EXPECT_EQ(summaries[2].estimator, Estimator::multistart);
  EXPECT_NEAR(summaries[0].are[1], 20.0, 1e-12);
  EXPECT_EQ(summaries[2].are[1], 0.0);
  // 1. The table: per parameter, one line per estimator, the parameter
  //    named on the first; the setting on the very first line only.
  const std::string table = printed([&](std::FILE* f) { print_summary_table(f, summaries); });
  std::vector<std::string> lines;
  // Text after the last newline is dropped, so a final line counts only if it is terminated.
  for (size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(table.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 1u + 3u * parameter_count);
  EXPECT_NE(lines[0].find("estimator"), std::string::npos);
  EXPECT_NE(lines[1].find("     5     4 genetic"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("             refined"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("multistart"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("lambda_2"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find("20.00"), std::string::npos) << lines[4];
  EXPECT_NE(lines[6].find(" 0.00"), std::string::npos) << lines[6];
  // 2. The CSV: a line per setting and estimator, the estimator first.
  const std::string csv = printed([&](std::FILE* f) { print_summary_csv(f, summaries); });
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(csv.rfind("estimator,noise_level,measurement_count,done,failed,", 0), 0u);
  // A setting whose every replicate failed has no figures: empty fields.
  EXPECT_NE(csv.find("\nrefined,5,4,1,1,,,,,,,,,,,,,,,,,,4,,,,\n"), std::string::npos) << csv;
  EXPECT_EQ(csv.find("nan"), std::string::npos) << csv;
  // 3. The export: the estimator first, search_gap empty without a gap, and
  //    the failure reason quoted as CSV quotes, then the plan's name.
  rows[0].search_gap = nan_value;
  const std::string exported = printed([&](std::FILE* f) { print_rows_csv(f, rows, false); });
  EXPECT_EQ(exported.rfind("estimator,noise_level,measurement_count,replicate,seed,", 0), 0u);
  EXPECT_NE(exported.find(",generations,search_gap,failure_reason,plan\n"), std::string::npos);
  EXPECT_NE(exported.find("\ngenetic,5,4,0,"), std::string::npos);
  // The generations list is separated by semicolons and ends in 0 here; then come an empty
  // search_gap, an empty failure_reason and the plan.
  EXPECT_NE(exported.find(";0,,,4\n"), std::string::npos) << exported;
  EXPECT_NE(exported.find(",\"no fit, \"\"none\"\"\",4\n"), std::string::npos) << exported;
}

TEST(StudySummary, ALongPlanNameKeepsTheColumnsAligned) {
  std::vector<StudyRow> rows = {row_with(0, {1.1, 1.2, 1.0, 1.5}, 3.0, RowStatus::ok)};
  std::vector<SettingSummary> summaries = summarise(rows, example_exact_parameters);
  ASSERT_EQ(summaries.size(), 1u);
  // The name is set on the finished summary, so only the printing is under test and not the
  // grouping.
  summaries[0].plan = "early_and_late_points";
  const std::string table = printed([&](std::FILE* f) { print_summary_table(f, summaries); });
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(table.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 1u + parameter_count);
  const size_t column = lines[0].find("estimator");
  EXPECT_EQ(lines[1].find("genetic"), column) << table;
  // The second line leaves the setting blank, so its padding must grow with the long name just as
  // the header's does.
  EXPECT_EQ(lines[2].find("genetic"), column) << table;
  // The name ends one place before the estimator column, leaving exactly one space between them.
  EXPECT_EQ(lines[1].find("early_and_late_points") + std::string("early_and_late_points").size(), column - 1) << table;
}

// Standard errors (relative to |exact|, the same for every parameter) and
// their Wald intervals on a row.
void set_standard_errors(StudyRow& row, const parameter_set& relative) {
  for (int j = 0; j < parameter_count; ++j) {
    row.standard_errors[j] = relative[j] * example_exact_parameters[j];
    // The interval is centred on the row's estimate, so the estimate must be set before this is
    // called. Ratio 1.1 with relative error 0.1 gives about 0.11 ± 0.0196 for lambda_1, or 0.0904
    // to 0.1296, which contains 0.1. An infinite error gives the whole line.
    const WaldInterval wald = wald_interval_95(row.estimate[j], row.standard_errors[j]);
    row.wald_intervals[j] = {wald.lower, wald.upper};
  }
}

TEST(StudySummary, WaldCoverageAndPredictedBesideObservedErrors) {
  const double inf = HUGE_VAL;
  std::vector<StudyRow> rows = {
      row_with(0, {1.1, 1.0, 1, 1}, 1.0, RowStatus::ok),     // lambda_1: RE 0.1, SE 0.1: covers
      row_with(1, {0.7, 1.0, 1, 1}, 1.0, RowStatus::ok),     // RE 0.3, SE 0.05: misses
      row_with(2, {1.0, 1.0, 1, 1}, 1.0, RowStatus::ok),     // RE 0, SE infinite: covers
      row_with(3, {1.5, 1.0, 1, 1}, 1.0, RowStatus::failed),  // RE 0.5: no part in any figure
      row_with(4, {1.2, 1.0, 1, 1}, 1.0, RowStatus::ok),     // RE 0.2, no standard errors
  };
  set_standard_errors(rows[0], {0.1, inf, 0.1, 0.1});
  set_standard_errors(rows[1], {0.05, inf, 0.1, 0.1});
  set_standard_errors(rows[2], {inf, 0.2, 0.1, 0.1});
  // These tight intervals, about 0.15 ± 0.002 for lambda_1, would miss and lower its coverage to
  // 2/4 if the failed row were counted.
  set_standard_errors(rows[3], {0.01, 0.01, 0.1, 0.1});
  const SettingSummary s = summarise(rows, example_exact_parameters)[0];
  EXPECT_EQ(s.with_wald, 3);
  // Row 0 covers, row 1 spans about 0.0602 to 0.0798 and misses, and row 2 covers with an infinite
  // interval.
  EXPECT_EQ(s.wald_coverage[0], 2.0 / 3.0);
  EXPECT_EQ(s.wald_coverage[1], 1.0);
  // Over ok rows with errors: 0.05, 0.1, inf; and 0.2, inf, inf.
  EXPECT_NEAR(s.wald_relative_error[0], 0.1, 1e-15);
  // The median is itself infinite. Equality holds for two infinities, whereas a tolerance check
  // would subtract them and get NaN.
  EXPECT_EQ(s.wald_relative_error[1], inf);
  // Without the study's definition there is no setting to predict for.
  EXPECT_TRUE(std::isnan(s.predicted_relative_error[0]));
  // Over the four ok rows: 0.1, 0.3, 0, 0.2.
  EXPECT_NEAR(s.rms_relative_error[0], std::sqrt(0.035), 1e-15);
  // Rows without standard errors do count here: for lambda_1 the mean square is (0.01 + 0.09 + 0 +
  // 0.04) / 4 = 0.035. For lambda_2 the four estimates are exact.
  EXPECT_EQ(s.rms_relative_error[1], 0.0);

  const std::string csv = printed([&](std::FILE* f) { print_summary_csv(f, {s}); });
  EXPECT_NE(csv.find(",median_functional,plan,wald_coverage_lambda_1,predicted_relative_error_lambda_1,"
                     "rms_relative_error_lambda_1,wald_coverage_lambda_2,"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find(",wald_relative_error_lambda_1,wald_relative_error_lambda_2,wald_relative_error_k_1,"
                     "wald_relative_error_k_2\n"),
            std::string::npos)
      << csv;
  // Read in header order: median functional 1, plan 4, coverage 2/3 in full precision, then an
  // empty field for the undefined prediction.
  EXPECT_NE(csv.find(",1,4,0.66666666666666663,,"), std::string::npos) << csv;
  // The export: empty for a row without errors, inf where they are infinite.
  const std::string exported = printed([&](std::FILE* f) { print_rows_csv(f, rows, false); });
  EXPECT_NE(exported.find(",failure_reason,plan,standard_error_lambda_1,"), std::string::npos) << exported;
  EXPECT_NE(exported.find(",wald_lower_k_2,wald_upper_k_2\n"), std::string::npos) << exported;
  // Row 4 was not given standard errors, so its four errors and eight Wald bounds are left empty.
  EXPECT_NE(exported.find(",,,,,,,,,,,,\n"), std::string::npos) << exported;
  // Row 2 after its infinite lambda_1 error: 0.2 x 0.3198, 0.1 x 0.8 and 0.1 x 0.1, printed with
  // their rounding, then the unbounded lambda_1 interval.
  EXPECT_NE(exported.find(",inf,0.063960000000000003,0.080000000000000016,0.010000000000000002,-inf,inf,"),
            std::string::npos)
      << exported;
}

TEST(StudySummary, FailedRowsWithWholeLineIntervalsCoverNothing) {
  // Failed fits stored with the intervals (-inf, inf), Wald and profile alike.
  const double inf = HUGE_VAL;
  std::vector<StudyRow> rows;
  for (int r = 0; r < 4; ++r) {
    StudyRow row = row_with(r, {1, 1, 1, 1}, nan_value, RowStatus::failed);
    // A whole-line interval contains any exact value, so counting these failed fits would report a
    // perfect coverage.
    set_standard_errors(row, {inf, inf, inf, inf});
    row.has_intervals = true;
    // NaN ends mean open sides, which reach the search bounds, so these profile intervals would
    // also count as hits.
    for (int j = 0; j < parameter_count; ++j) row.intervals[j] = {nan_value, nan_value};
    rows.push_back(row);
  }
  const SettingSummary s = summarise(rows, example_exact_parameters)[0];
  EXPECT_EQ(s.done, 4);
  EXPECT_EQ(s.failed, 4);
  EXPECT_EQ(s.with_wald, 0);
  EXPECT_EQ(s.with_intervals, 0);
  for (int j = 0; j < parameter_count; ++j) {
    EXPECT_TRUE(std::isnan(s.wald_coverage[j])) << j;
    EXPECT_TRUE(std::isnan(s.coverage[j])) << j;
    EXPECT_TRUE(std::isnan(s.rms_relative_error[j])) << j;
  }
  // Beside a usable setting the columns stand, and this one shows '-'.
  std::vector<StudyRow> both = rows;
  StudyRow usable = row_with(0, {1.1, 1, 1, 1}, 1.0, RowStatus::ok);
  // A different count makes this a setting of its own, sorted after the failed one with 4 points.
  // The failed setting therefore stays on the first line below the header.
  usable.key.measurement_count = 8;
  set_standard_errors(usable, {0.2, 0.2, 0.2, 0.2});
  both.push_back(usable);
  const std::string table = printed([&](std::FILE* f) { print_summary_table(f, summarise(both, example_exact_parameters)); });
  const size_t header_end = table.find('\n');
  const size_t column = table.find("Wald cov");
  ASSERT_LT(column, header_end) << table;
  const size_t failed_line = table.find("\n", header_end + 1);
  ASSERT_NE(failed_line, std::string::npos);
  const std::string first = table.substr(header_end + 1, failed_line - header_end - 1);
  EXPECT_NE(first.find("    4      4"), std::string::npos) << first;
  // The title has eight characters and the field read here nine, starting one place earlier, so
  // the dash must fall under the title's last letter.
  EXPECT_EQ(first.substr(column - 1, 9), "        -") << first;  // the right-aligned column
  EXPECT_EQ(first.find("100%"), std::string::npos) << first;
}

TEST(StudySummary, AQuantileThatReachesAnInfiniteValueIsInfinite) {
  const double inf = HUGE_VAL;
  // Plain interpolation a + w x (b - a) yields NaN for two infinities, and also for weight 0
  // beside an infinity, where 0 x inf arises. The last case is unsorted: ordered as 1, 3, inf, its
  // middle value is 3.
  const struct {
    std::vector<double> values;
    double q;
    double expected;
  } cases[] = {{{inf, inf}, 0.5, inf}, {{1.0, inf}, 0.5, inf}, {{1.0, inf}, 0.0, 1.0}, {{3.0, 1.0, inf}, 0.5, 3.0}};
  for (const auto& c : cases) EXPECT_EQ(quantile(c.values, c.q), c.expected) << c.values.size() << " " << c.q;
}

TEST(StudySummary, ExportedNumbersReadBackToTheSameDouble) {
  // The values include 1/3, which needs 17 significant digits to survive the round trip, and
  // 5e-324, the smallest positive double.
  for (const double x : {0.1, 1.0 / 3.0, 1e-300, 5e-324, 123456789.123456789, -0.0}) {
    EXPECT_EQ(std::strtod(exact_number(x).c_str(), nullptr), x) << exact_number(x);
  }
  // NaN does not compare equal to itself, so its text is checked instead of the value read back.
  EXPECT_EQ(exact_number(std::nan("")), "nan");
  EXPECT_EQ(exact_number(-HUGE_VAL), "-inf");
}

}  // namespace
