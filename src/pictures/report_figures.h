#pragma once

#include <vector>

#include "pictures/picture_files.h"
#include "study/study_summary.h"

namespace estimator {

// are.png/.svg from are.csv: ARE against noise level, one panel per
// parameter, one line per measurement count (in `counts` order) and
// estimator: a colour per count, and with several estimators a line style
// (solid, dashed, dotted) per estimator.
// Above max_titled_are_lines lines (counts x estimators) it draws instead
// every line of one estimator in that estimator's colour, from
// are_lines_file, with one legend entry per estimator: a legend of hundreds
// of plans says nothing, and gnuplot would read the data once per line.
// Panels take `shape`'s parameters (more than four: more rows of two).
Picture are_picture(const std::vector<SettingSummary>& settings, const std::vector<int>& counts, int replicates,
                    const StudyShape& shape = builtin_study_shape());

inline constexpr size_t max_titled_are_lines = 10;
inline constexpr const char* are_lines_file = "are_lines.csv";

// True when are_picture draws from are_lines_file.
bool are_lines_grouped(const std::vector<SettingSummary>& settings, const std::vector<int>& counts);

// The most dots drawn for one setting in estimates.png/.svg.
inline constexpr int max_drawn_replicates = 300;

// The rows that estimates.png draws when not all are: those of estimates.csv
// whose replicate is a multiple of the stride.
inline constexpr const char* drawn_estimates_file = "estimates_drawn.csv";

// 1 when every replicate is drawn, otherwise k: every k-th replicate of a
// setting is drawn, at most max_drawn_replicates of each.
int drawn_replicate_stride(const std::vector<SettingSummary>& settings);

// estimates.png/.svg from estimates.csv: for each setting of `settings`
// (by index), the spread of estimate / exact of each parameter over the
// replicates that did not fail, with the search bounds: 0.5 and 1.5, or
// with `box_ratios` (lower and upper per parameter, over exact) a
// study's own box, each panel's y range then spanning its box. With
// more than max_drawn_replicates per setting it draws every k-th replicate
// from drawn_estimates_file instead (a strip standing for the
// distribution; the legend gives k and the count).
struct SearchBoxRatios {
  std::vector<double> lower, upper;  // empty: 0.5 and 1.5 for every parameter
};
Picture estimates_picture(const std::vector<SettingSummary>& settings, const StudyShape& shape = builtin_study_shape(),
                          const SearchBoxRatios& box_ratios = {});

}  // namespace estimator
