/*
 * Composes the gnuplot script for the design picture as text and hands it back; no drawing happens
 * here. The designed times are grouped once, and each observable's panel then turns the groups
 * into count labels at its own curve's height. The script draws the stacked panels from
 * design_trajectory.csv first, then the error bars from design_summary.csv. Column numbers follow
 * from how many observable and parameter labels there are, so the label lists must match the
 * files' columns in number and order.
 */
#include "pictures/design_figures.h"

#include <algorithm>

#include "common/number_text.h"
#include "pictures/picture_style.h"

namespace estimator {

namespace {
constexpr const char* builtin_observable_labels[3] = {"y_0 + y_2", "y_4", "y_5"};
// Plot elements that write the count of each group of design times too
// close to tell apart above its first point on the curve in `column`.
std::string cluster_counts(const std::vector<TimeCluster>& clusters, const std::string& column, double grid_step) {
  std::string elements;
  for (const TimeCluster& cluster : clusters) {
    // A time standing alone needs no count.
    if (cluster.count < 2) continue;
    // Each element opens with a comma and a continued line, so it extends a plot command already
    // begun. The label sits midway through the group but at the curve's height at its first time:
    // for times 20 and 20.5 on a 0.01 grid, x is 20.25 and y comes from the row within 0.005 of
    // 20. Other rows give NaN and draw nothing.
    elements += ",\\\n     '' skip 1 using (" + exact_number(0.5 * (cluster.first + cluster.last)) + "):(abs($1 - " +
                exact_number(cluster.first) + ") < " + exact_number(0.5 * grid_step) + " ? $" + column + " : NaN):(" +
                gnuplot_string("×" + std::to_string(cluster.count)) + ") with labels offset 0,1.1 font ',10' tc rgb '" +
                bound_colour + "' notitle";
  }
  return elements;
}

}  // namespace

std::vector<TimeCluster> time_clusters(std::vector<double> times, double final_time) {
  // The grouping looks back at the latest group alone, so it needs ascending times; the by-value
  // parameter leaves the caller's order untouched.
  std::sort(times.begin(), times.end());
  std::vector<TimeCluster> clusters;
  for (const double t : times) {
    // The gap is taken from the group's last time, not its first, so a chain may grow wider than 1
    // %: with a final time of 100, the times 10, 10.8 and 11.6 form one group of three, and 12.7
    // starts the next. Repeated times have gap 0 and raise the count.
    if (clusters.empty() || t - clusters.back().last > 0.01 * final_time) {
      clusters.push_back({t, t, 1});
    } else {
      clusters.back().last = t;
      ++clusters.back().count;
    }
  }
  return clusters;
}

Picture design_picture(const DesignCaption& c) {
  // The built-in names stand in for an empty list, so the divisions by the number of labels below
  // never meet zero.
  const std::vector<std::string> observables =
      c.observable_labels.empty() ? std::vector<std::string>(std::begin(builtin_observable_labels),
                                                             std::end(builtin_observable_labels))
                                  : c.observable_labels;
  const std::vector<std::string> parameters =
      c.parameter_labels.empty() ? std::vector<std::string>(std::begin(parameter_labels), std::end(parameter_labels))
                                 : c.parameter_labels;
  const std::string plain = c.plain_labels ? " noenhanced" : "";
  const int count = static_cast<int>(observables.size());
  // Time is column 1 and the observables follow, then one mark column per plan: with three
  // observables, 5 for the design and 6 for the even plan.
  const std::string designed_column = std::to_string(count + 2), even_column = std::to_string(count + 3);
  // Also the text that picks the even plan's rows in design_summary.csv, by their first column.
  const std::string even = std::to_string(c.compared_count);
  const std::string even_title = "even " + even;
  std::string body =
      "set datafile separator comma\n"
      "set multiplot title " +
      gnuplot_string(std::to_string(c.points) + "-point design (criterion " + c.criterion + ", noise " +
                     format_number("%g", c.level) + " % of |y|) beside the even " + even + "-point plan") +
      " font ',15'\n" + std::string(grid_line) +
      "set xlabel 't' offset 0,0.5\n"
      // A little room on either side: a time at the very start or end
      // would otherwise sit on the frame.
      "set xrange [" + exact_number(-0.015 * c.final_time) + ":" + exact_number(1.015 * c.final_time) + "]\n";
  const std::vector<TimeCluster> clusters = time_clusters(c.designed_times, c.final_time);
  // 1. The observables, stacked on the left two thirds.
  const double width = 0.64, height = 0.9 / count;
  for (int k = 0; k < count; ++k) {
    // The lower left corner, counted down from 0.92: three panels of height 0.3 start at 0.62,
    // 0.32 and 0.02.
    const double x = 0.0, y = 0.92 - height * (k + 1);
    const std::string column = std::to_string(k + 2);
    body += "set origin " + format_number("%.3f", x) + "," + format_number("%.3f", y) + "\n";
    body += "set size " + format_number("%.3f", width) + "," + format_number("%.3f", height) + "\n";
    // One key for the stacked panels, above them: inside a panel it hid
    // the points beneath it.
    body += k == 0 ? "set key at screen 0.33, screen 0.925 center center horizontal samplen 1.5 font ',11'\n"
                   : "unset key\n";
    body += "set title " + gnuplot_string(observables[static_cast<size_t>(k)] + " (t)") + " font ',12' offset 0,-0.5" + plain + "\n";
    body += "plot 'design_trajectory.csv' skip 1 using 1:" + column + " with lines lw 2 " + line_colour(data_colour) +
            " notitle,\\\n"
            "     '' skip 1 using 1:($" + even_column + " > 0 ? $" + column + " : NaN) with points pt 6 ps 1.4 lw 1.5 " +
            line_colour(exact_colour) + " title " + gnuplot_string(even_title) + ",\\\n"
            "     '' skip 1 using 1:($" + designed_column + " > 0 ? $" + column + " : NaN) with points pt 9 ps 1.3 " +
            line_colour(bound_colour) + " title 'designed'" + cluster_counts(clusters, column, c.grid_step) + "\n";
  }
  // 2. The predicted relative errors, designed and even side by side.
  body += "set origin 0.655,0.02\nset size 0.34,0.9\n"
          "set title " + gnuplot_string("relative standard error, " + c.estimator) + " font ',12'\n"
          "set logscale y\nset format y '10^{%L}'\n"
          "set yrange [" + exact_number(c.smallest_error / 4.0) + ":" + exact_number(c.largest_error * 20.0) + "]\n"
          "set xrange [-0.6:" + exact_number(parameters.size() - 0.4) + "]\nset xlabel ''\n"
          "set xtics (" ;
  for (size_t j = 0; j < parameters.size(); ++j) {
    body += std::string(j ? ", " : "") + gnuplot_string(parameters[j]) + " " + std::to_string(j);
  }
  // Names too long for their bar pair's width are slanted.
  size_t longest = 0;
  for (const std::string& name : parameters) longest = std::max(longest, name.size());
  // Allows 9 units per byte of the longest name: six bytes need 54, which among five parameters
  // slants the names once picture_width is below 1000.
  const bool slanted = 9.0 * static_cast<double>(longest) > 0.27 * picture_width / static_cast<double>(parameters.size());
  body += ") font ',12'" + plain + (slanted ? " rotate by 40 right" : "") + "\n"
          "set key default\nset key inside top left opaque box font ',10'\n"
          "set boxwidth 0.34\nset style fill solid 0.8 border -1\n"
          "plot ";
  for (size_t j = 0; j < parameters.size(); ++j) {
    const std::string column = std::to_string(5 + j), at = std::to_string(j);
    // Boxes 0.34 wide, centred 0.18 either side of the tick, leave a gap of 0.02 within a pair.
    // The first parameter alone carries titles, so the key names each plan once.
    body += std::string(j ? ",\\\n     " : "") + "'design_summary.csv' skip 1 using (" + at +
            " - 0.18):(strcol(1) eq 'designed' ? $" + column + " : NaN) with boxes " + line_colour(bound_colour) +
            (j ? " notitle" : " title 'designed, predicted'") + ",\\\n     '' skip 1 using (" + at + " + 0.18):(strcol(1) eq " +
            gnuplot_string(even) + " ? $" + column + " : NaN) with boxes " + line_colour(exact_colour) +
            (j ? " notitle" : " title " + gnuplot_string(even_title + ", predicted"));
    // Each bar's value above it.
    for (const auto& [shift, plan] : {std::pair<const char*, std::string>{" - 0.18", "designed"}, {" + 0.18", even}}) {
      body += ",\\\n     '' skip 1 using (" + at + shift + "):(strcol(1) eq " + gnuplot_string(plan) + " ? $" + column +
              " : NaN):(sprintf('%.2g', $" + column + ")) with labels rotate by 90 left offset 0,0.4 font ',9' notitle";
    }
    // 3. After a checking study, each plan's observed RMS relative error
    //    as a mark on its bar.
    if (c.observed_replicates > 0) {
      // The observed errors start three blocks of parameters after column 5: with four parameters,
      // the predicted ones are in columns 5 to 8 and the observed in 17 to 20.
      const std::string observed = std::to_string(5 + 3 * parameters.size() + j);
      for (const auto& [shift, plan] : {std::pair<const char*, std::string>{" - 0.18", "designed"}, {" + 0.18", even}}) {
        body += ",\\\n     '' skip 1 using (" + at + shift + "):(strcol(1) eq " + gnuplot_string(plan) + " ? $" +
                observed + " : NaN) with points pt 13 ps 2 lc rgb 'black'" +
                (j == 0 && plan == "designed" ? " title " + gnuplot_string("observed RMS (" + std::to_string(c.observed_replicates) +
                                                                         " replicates)")
                                              : std::string(" notitle"));
      }
    }
  }
  body += "\nunset multiplot\n";
  return {"design", body};
}

}  // namespace estimator
