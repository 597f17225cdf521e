#pragma once

#include <string>
#include <vector>

#include "study/study_definition.h"
#include "study/study_row.h"
#include "study/study_summary.h"

namespace estimator {

// Every setting of the study's grid with each of its estimators, by level,
// count and estimator ascending: the summary of each that has rows, and for
// one without any a
// summary with done = 0 and NaN statistics, so that a report of a study
// still running names every setting.
std::vector<SettingSummary> grid_summaries(const StudyDefinition& definition,
                                           const std::vector<SettingSummary>& summaries);

// The index of the setting (level, count) with `estimator` in `settings`, or -1.
int setting_index(const std::vector<SettingSummary>& settings, double level, int count,
                  Estimator estimator = Estimator::genetic);

// Per setting of `settings`, over its rows that did not fail: the median
// of the common relative error, and the median of each row's median
// |relative error| over its parameters; NaN for a setting without such rows.
void common_error_medians(const std::vector<SettingSummary>& settings, const std::vector<StudyRow>& rows,
                          std::vector<double>& common, std::vector<double>& median);

// are.csv: estimator, measurement count, noise level, replicates done and failed, and
// the ARE of each parameter in percent; ordered by estimator, count and then
// level, so that the rows of one line of the picture stand together.
std::string are_csv(const std::vector<SettingSummary>& settings, const StudyShape& shape = builtin_study_shape());

// The rows of are_csv with a blank line between two lines of the picture
// (estimator and count), where gnuplot breaks a line that one plot
// element draws: the data of the grouped ARE picture.
std::string are_lines_csv(const std::vector<SettingSummary>& settings,
                          const StudyShape& shape = builtin_study_shape());

// estimates.csv: one row per replicate with its setting's index in
// `settings`, its key and status, and each estimate divided by its exact
// value, then its estimator. Numbers read back to the same double.
std::string estimates_csv(const std::vector<SettingSummary>& settings, const std::vector<StudyRow>& rows,
                          const parameter_set& exact);
// The same with `shape`'s parameters.
std::string estimates_csv(const std::vector<SettingSummary>& settings, const std::vector<StudyRow>& rows,
                          const std::vector<double>& exact, const StudyShape& shape);

}  // namespace estimator
