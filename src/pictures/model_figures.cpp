/*
 * Builds the gnuplot body of a picture named "fit" as one growing string, without running gnuplot
 * itself. The caption text is assembled first, then settings shared by the panels, then one plot
 * command per observable. Gnuplot keeps settings from one panel to the next, so the order of the
 * appended lines matters: what belongs to the first panel alone has to be switched off afterwards.
 */
#include "pictures/model_figures.h"

#include "pictures/picture_style.h"

namespace estimator {

// The model's names are shown as written: an underscore is no subscript.
Picture model_fit_picture(const ModelFitCaption& c) {
  const size_t count = c.observables.size();
  std::string estimate_text = "estimate (relative error)";
  for (size_t j = 0; j < c.parameters.size(); ++j) {
    // The errors are fractions, so 0.034 is shown as 3.4 %.
    estimate_text += "\n" + c.parameters[j] + " = " + format_number("%.5g", c.estimate[j]) + "  (" +
                     format_number("%.1f", 100.0 * c.relative_errors[j]) + " %)";
  }
  const std::string run_line = "seed " + std::to_string(c.seed) + ", " + std::to_string(c.measurement_count) +
                               " measurements, noise level " + std::to_string(c.noise_level) + " %";
  std::string body = "set datafile separator comma\n";
  body += "set multiplot layout " + std::to_string(count) + ",1 title " +
          gnuplot_string("Measurements and fit (" + run_line + ")") + " font ',15'\n";
  body += "set lmargin at screen 0.08\nset rmargin at screen 0.76\n";
  body += grid_line;
  body += "set xrange [0:" + format_number("%.17g", c.final_time) + "]\n";
  body += "set ytics nomirror\n";
  body += "set label 1 " + gnuplot_string(estimate_text) + " at screen 0.78, screen 0.56 left front noenhanced\n";
  for (size_t k = 0; k < count; ++k) {
    // The key sits at screen coordinates in the right margin, so one copy serves the whole stack
    // of panels.
    body += k == 0 ? "set key at screen 0.78, screen 0.95 left top vertical Left reverse spacing 1.4\n" : "unset key\n";
    if (k + 1 == count) body += "set xlabel 'time t'\n";
    body += "set ylabel " + gnuplot_string(c.observables[k]) + " noenhanced\n";
    // The columns come in three blocks of `count` after the first two: with two observables, k = 1
    // reads 4 (exact), 6 (estimate) and 8 (measured).
    const std::string exact_column = std::to_string(3 + k), estimate_column = std::to_string(3 + count + k),
                      measured_column = std::to_string(3 + 2 * count + k);
    body += "plot 'fit.csv' skip 1 every 10 using 2:" + exact_column + " with lines lw 2.5 " +
            line_colour(data_colour) + " title 'exact',\\\n";
    // No `every 10` here: thinning is for the curves, and would drop measurements.
    body += "     'fit.csv' skip 1 using 2:" + measured_column + " with points pt 7 ps 1.4 " +
            line_colour(bound_colour) + " title 'measured',\\\n";
    body += "     'fit.csv' skip 1 every 10 using 2:" + estimate_column + " with lines lw 2.5 dt (8,6) " +
            line_colour(estimate_colour) + " title 'estimate'\n";
    // Label 1 would otherwise be drawn again with each later panel.
    if (k == 0 && count > 1) body += "unset label 1\n";
  }
  return {"fit", body};
}

}  // namespace estimator
