#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/number_text.h"
#include "study/study_row.h"

namespace estimator {

// What a study found with one estimator at one setting (level, plan), one
// value per parameter of the study's model. Averages, quantiles,
// bound shares and the functional's median are over the replicates that
// did not fail; a setting without any gives NaN there.
struct SettingSummary {
  Estimator estimator = Estimator::genetic;
  double noise_level = 0.0;
  int measurement_count = 0;  // the plan's code (StudyKey)
  std::string plan;           // the plan's name: an even plan's count, or the study's name for it
  int points = 0;             // the plan's sampling points
  int done = 0;    // rows stored, failed ones included
  int failed = 0;
  ParameterValues are;  // 100 % x mean relative error
  ParameterValues median_relative_error;
  ParameterValues p90_relative_error;
  ParameterValues share_on_bound;  // 0..1
  double median_functional = 0.0;
  // Profile intervals, over the usable (not failed) replicates that have them.
  int with_intervals = 0;
  ParameterValues coverage;             // 0..1
  ParameterValues median_interval_width;  // relative to |exact|
  // Wald intervals, over the usable replicates that have them (an infinite one
  // covers): the estimator's own, or the information's for a row stored
  // before rows carried their own.
  int with_wald = 0;
  ParameterValues wald_coverage;  // 0..1
  // What is predicted beside what the replicates show: the estimator's own
  // linearised relative standard error at the exact parameters for this
  // setting's plan and level (the functional's sandwich, or the weighted
  // estimator's inverse information; NaN without the study's definition),
  // the median over ok rows with standard errors of their Wald SE / |exact|
  // (the SE of the coverage's intervals: what one data set says about
  // itself; an infinite one counts as infinite), and the root mean square of the relative errors over ok rows.
  ParameterValues predicted_relative_error;
  ParameterValues wald_relative_error;
  ParameterValues rms_relative_error;
};

// The q-quantile (0 <= q <= 1) by linear interpolation between the order
// statistics at positions q x (n - 1); NaN for no values. Infinite values
// count as the largest: a quantile that reaches one is infinite.
double quantile(std::vector<double> values, double q);

// True when an estimate lies within 0.5 % of the search range's width of
// one of its ends, 0.5 and 1.5 times exact.
bool on_search_bound(double estimate, double exact);
// The same for the search box [lower, upper] a study gives itself.
bool on_search_bound(double estimate, double lower, double upper);

// The 95 % interval of a row as a closed range, open sides taken to their
// search bound: 0.5 and 1.5 times exact, or the study's own box.
std::array<double, 2> closed_interval(const ProfileInterval& interval, double exact);
std::array<double, 2> closed_interval(const ProfileInterval& interval, double lower, double upper);

// One summary per setting and estimator: by level ascending, then the even
// plans by count ascending, then the named plans in file order, and within
// a setting by estimator (genetic, refined, multistart). Without the
// definition a named plan is called "plan #k" and has 0 points.
std::vector<SettingSummary> summarise(const std::vector<StudyRow>& rows, const parameter_set& exact);
std::vector<SettingSummary> summarise(const std::vector<StudyRow>& rows, const std::vector<double>& exact);
std::vector<SettingSummary> summarise(const std::vector<StudyRow>& rows, const StudyDefinition& definition);

// Orders plan codes as the summaries stand: even counts ascending, then the
// named plans in file order.
bool plan_code_before(int a, int b);

// The table puts the estimators of a setting side by side, one line each
// per parameter; the CSV has one line per setting and estimator.
// Parameters are named by `shape`.
void print_summary_table(std::FILE* out, const std::vector<SettingSummary>& summaries,
                         const StudyShape& shape = builtin_study_shape());
void print_summary_csv(std::FILE* out, const std::vector<SettingSummary>& summaries,
                       const StudyShape& shape = builtin_study_shape());

// Every row as CSV, numbers written so that they read back to the same
// double; measurement_count is the plan's number of points and `plan` its
// name (with the definition; else as summarise names it). Parameters are
// named by the definition's shape (the built-in model's without one).
void print_rows_csv(std::FILE* out, const std::vector<StudyRow>& rows, bool with_timing,
                    const StudyDefinition* definition = nullptr);

}  // namespace estimator
