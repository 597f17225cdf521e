#pragma once

#include <string>
#include <vector>

#include "pictures/picture_files.h"

namespace estimator {

// What the picture of a PEtab design needs besides design_trajectory.csv,
// design_measured.csv and design_summary.csv.
struct PetabDesignCaption {
  std::string observable, condition, criterion;
  int points = 0;
  std::vector<std::string> parameters;  // the estimated parameters' ids
  double first_time = 0.0, last_time = 1.0;  // the candidates' span
  bool log_scale = false;  // the observable on a log axis (its transformation is log or log10)
  // The error panel's range: the smallest and largest finite error drawn.
  double smallest_error = 1e-3, largest_error = 1.0;
  // After a checking study of this many replicates per plan, the observed
  // RMS errors (design_summary.csv's observed_rms_error_ID) are drawn on
  // the bars (0: none, and the file has no such columns).
  int observed_replicates = 0;
};

// design.png/.svg: left, the observable's simulation over the candidates'
// span with the problem's measurements of it, the designed times (filled)
// and the even plan's (open) on the curve; right, the standard errors of
// the estimated parameters on their scales without new points, with the
// designed and with the even ones, on a log scale, and after a checking
// study the observed RMS errors on them.
Picture petab_design_picture(const PetabDesignCaption& caption);

}  // namespace estimator
