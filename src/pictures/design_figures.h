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
  double grid_step = 0.01;  // between design_trajectory.csv's times
  // The design's times, each as often as it is measured: those too close
  // to be told apart on the picture are labelled with their count
  // above the first of them.
  std::vector<double> designed_times;
  // After a checking study of this many replicates, design_summary.csv's
  // observed RMS relative errors are drawn beside the predicted ones (0:
  // none, and the file has no such columns).
  int observed_replicates = 0;
};

// The design's times in groups closer than 1 % of `final_time` between
// neighbours, which the picture draws as one mark: each group's first and
// last time and its count, in time order.
struct TimeCluster {
  double first = 0.0, last = 0.0;
  int count = 0;
};
std::vector<TimeCluster> time_clusters(std::vector<double> times, double final_time);

// design.png/.svg: left, the observables (y0 + y2, y4, y5) at the
// exact parameters with the design's times (filled) and the compared even plan's
// (open) marked on the curves; right, the predicted relative standard errors
// of both plans per parameter for the chosen estimator on a log scale, and
// after a checking study the observed RMS relative errors on them.
Picture design_picture(const DesignCaption& caption);

}  // namespace estimator
