#pragma once

#include <vector>

#include "pictures/picture_files.h"
#include "study/study_summary.h"

namespace estimator {

// are.png/.svg from are.csv: ARE against noise level, one panel per
// parameter, one line per measurement count (in `counts` order).
Picture are_picture(const std::vector<SettingSummary>& settings, const std::vector<int>& counts, int replicates);

// estimates.png/.svg from estimates.csv: for each setting of `settings`
// (by index), the spread of estimate / exact of each parameter over the
// replicates that did not fail, with the search bounds 0.5 and 1.5.
Picture estimates_picture(const std::vector<SettingSummary>& settings);

}  // namespace estimator
