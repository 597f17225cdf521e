/*
 * Turns the profile caption into a gnuplot body with one panel per parameter. Shared settings come
 * first; each pass of the loop then sets a panel's title, ranges and marker lines before its plot
 * command, which draws with them. The horizontal axis is value / exact throughout, so the estimate
 * and the Wald parabola are converted to that scale, and the caption's vectors are read by one
 * common index.
 */
#include "pictures/profile_figures.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/number_text.h"
#include "pictures/inspect_figures.h"
#include "pictures/picture_style.h"
#include "profile/profile_likelihood.h"

namespace estimator {

Picture profile_picture(const ProfileCaption& c) {
  const int count = static_cast<int>(c.names.size());
  // The smallest square that holds all panels sets the columns, and the rows are rounded up: 5
  // parameters give 3 columns and (5 + 2) / 3 = 2 rows.
  int columns = 1;
  while (columns * columns < count) ++columns;
  const int rows = (count + columns - 1) / columns;
  std::string body =
      "set datafile separator comma\n"
      "set multiplot layout " + std::to_string(rows) + "," + std::to_string(columns) + " title " +
      gnuplot_string("Profile likelihoods (seed " + std::to_string(c.seed) + ", " + std::to_string(c.measurement_count) +
                     " measurements): 95 % interval where the curve stays below 3.84") +
      " font ',15'\n"
      + std::string(grid_line) +
      "set samples 400\n"
      "set xlabel 'value / exact value'\n"
      "set ylabel 'Δχ² (misfit above the profile minimum)'\n"
      // The key beside each panel: inside, it would cover the curve.
      "set key outside right top vertical Left reverse spacing 1.3 samplen 2\n";
  const std::string threshold = format_number("%.2f", chi_square_95_one_parameter);
  for (size_t j = 0; j < c.names.size(); ++j) {
    const std::string& name = c.names[j];
    // The estimate's place on the ratio axis; the exact value itself is at 1.
    const std::string estimate_ratio = exact_number(c.estimate[j] / c.exact[j]);
    body += "set title " + gnuplot_string(c.labels[j] + ": estimate " + format_number("%.5g", c.estimate[j]) +
                                          ", exact " + format_number("%.5g", c.exact[j])) +
            " font ',14'" + (c.plain_labels ? " noenhanced" : "") + "\n";
    body += "set yrange [0:" + exact_number(c.delta_ceiling[j]) + "]\n";
    body += "set xrange [" + exact_number(c.x_low[j]) + ":" + exact_number(c.x_high[j]) + "]\n";
    // The Wald parabola in value / exact: ((x exact - estimate) / SE)^2.
    const bool wald = std::isfinite(c.standard_errors[j]) && c.standard_errors[j] > 0.0;
    // Gnuplot's x is the ratio, so it is multiplied back by the exact value. With exact 2,
    // estimate 2.2 and error 0.1, the curve is 0 at x = 1.1 and 4 at x = 1. Without a usable
    // error, NaN draws no curve but keeps the plot list and key complete.
    const std::string parabola = wald ? "((x * " + exact_number(c.exact[j]) + " - " + exact_number(c.estimate[j]) +
                                            ") / " + exact_number(c.standard_errors[j]) + ")**2"
                                      : std::string("NaN");
    // The exact value and the estimate as vertical lines; the key shows them
    // through empty plots of the same styles.
    body += "unset arrow\n"
            "set arrow 1 from 1, graph 0 to 1, graph 1 nohead lw 2 " + line_colour(exact_colour) + " dt (6,4) back\n"
            "set arrow 2 from " + estimate_ratio + ", graph 0 to " + estimate_ratio +
            ", graph 1 nohead lw 2 " + line_colour(estimate_colour) + " back\n";
    // All parameters share one data file: rows whose first column is another name become NaN and
    // are not drawn, so `names` must match that column exactly.
    body += "plot 'profile.csv' skip 1 using (strcol(1) eq " + gnuplot_string(name) +
            " ? $3 : NaN):5 with linespoints lw 2.5 pt 7 ps 0.8 " + line_colour(data_colour) + " title 'profile',\\\n"
            "     " + parabola + " with lines lw 2 dt (8,3,2,3) " + line_colour(wald_colour) + " title 'Wald',\\\n"
            "     " + threshold + " with lines lw 2 dt (3,3) " + line_colour(bound_colour) + " title '3.84',\\\n"
            "     NaN with lines lw 2 dt (6,4) " + line_colour(exact_colour) + " title 'exact',\\\n"
            "     NaN with lines lw 2 " + line_colour(estimate_colour) + " title 'estimate'\n";
  }
  body += "unset multiplot\n";
  return {"profiles", body};
}

}  // namespace estimator
