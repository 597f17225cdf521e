#pragma once

#include <string>
#include <vector>

#include "common/run_constants.h"
#include "pictures/picture_files.h"

namespace estimator {

// What the profile picture needs besides profile.csv; every vector holds
// one entry per parameter, in profile.csv's order.
struct ProfileCaption {
  int32_t seed = 0;
  int measurement_count = 0;
  std::vector<std::string> names;   // as profile.csv's first column has them
  std::vector<std::string> labels;  // the panels' titles
  bool plain_labels = false;        // true: titles as written (a model's names), not gnuplot's enhanced text
  std::vector<double> exact, estimate;
  // The top of each panel's vertical axis: the panel shows the differences
  // up to there (large ones are cut off at the top).
  std::vector<double> delta_ceiling;
  // Each panel's range of value / exact.
  std::vector<double> x_low, x_high;
  // The Fisher standard errors (none drawn when infinite).
  std::vector<double> standard_errors;
  // false: the x axis is value / exact (profile.csv's third column);
  // true: the value itself (its second column), x_low and x_high in values.
  bool values_on_axis = false;
  std::string x_label = "value / exact value";
  std::string reference_name = "exact";  // what the reference value is called in titles and the legend
};

// profiles.png/.svg from profile.csv: one panel per parameter over its own
// range (a grid of ceil(sqrt(P)) columns, taller beyond two rows), the
// chi-square difference against value / exact beside the Wald parabola
// ((value - estimate) / SE)^2, the 95 % threshold, the exact value and the
// estimate marked, and one legend for the whole figure beneath.
Picture profile_picture(const ProfileCaption& caption);

// The width in pixels of each panel's plotting area for `parameter_count`
// panels, the most tic intervals its x axis labels, and the font size of
// `title` above it that fits that width (8 to 14).
int profile_plot_width_pixels(int parameter_count);
int profile_most_tic_intervals(int parameter_count);
int profile_title_font(const std::string& title, int parameter_count);

}  // namespace estimator
