#pragma once

#include <string>
#include <vector>

#include "pictures/picture_files.h"

namespace estimator {

// What the design picture needs besides design_trajectory.csv and
// design_summary.csv.
struct DesignCaption {
  int points = 0;
  std::string criterion;   // as typed: d, a, e or se:NAME
  double level = 0.0;      // per cent
  int compared_count = 0;  // the even plan drawn beside the design
  std::string estimator = "multistart";  // whose predicted errors are drawn
  // The error panel's range: the smallest and largest finite error drawn.
  double smallest_error = 1e-3, largest_error = 1.0;
  // The panels' names: the observables (design_trajectory.csv's columns 2
  // on) and the parameters (design_summary.csv's relative errors, column 5
  // on); empty: the built-in model's. Plain: as written, not gnuplot's
  // enhanced text (a model's names).
  std::vector<std::string> observable_labels, parameter_labels;
  bool plain_labels = false;
  double final_time = 100.0;
};

// design.png/.svg: left, the observables (y0 + y2, y4, y5) at the
// exact parameters with the design's times (filled) and the compared even plan's
// (open) marked on the curves; right, the predicted relative standard errors
// of both plans per parameter for the chosen estimator on a log scale.
Picture design_picture(const DesignCaption& caption);

}  // namespace estimator
