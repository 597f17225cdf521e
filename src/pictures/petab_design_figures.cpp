/*
 * Builds the gnuplot body for a two-panel picture of an experimental design: the simulated
 * observable with its measurement times on the left, grouped bars of standard errors on the right.
 * Nothing is computed or read here. The caption supplies titles, ranges and labels, while gnuplot
 * takes the data from three CSV files by column position, so their column order and this text must
 * change together. The left panel's settings come first, and the right panel undoes those it must
 * not inherit.
 */
#include "pictures/petab_design_figures.h"

#include <algorithm>

#include "common/number_text.h"
#include "pictures/picture_style.h"

namespace estimator {

// The right panel's log axis runs from a quarter of smallest_error to twenty times largest_error,
// so both must be positive; the room on top holds the key.
Picture petab_design_picture(const PetabDesignCaption& c) {
  // Widens the time axis by 1.5 % at each end so that marks on the first and last time are not
  // cut: 0 to 100 becomes -1.5 to 101.5.
  const double margin = 0.015 * (c.last_time - c.first_time);
  std::string body =
      "set datafile separator comma\nset multiplot title " +
      gnuplot_text_as_written(std::to_string(c.points) + " new times of " + c.observable + " in " + c.condition +
                              " (criterion " + c.criterion + ") beside as many even ones") +
      " font ',15'\n" + std::string(grid_line);
  // 1. The observable, its measurements and both plans' times.
  body += "set origin 0,0.02\nset size 0.64,0.9\nset xlabel 't' offset 0,0.5\n"
          "set xrange [" + exact_number(c.first_time - margin) + ":" + exact_number(c.last_time + margin) + "]\n"
          "set title " + gnuplot_text_as_written(c.observable + " (t), simulated at the design's parameters") + " font ',12'\n"
          "set key top right opaque box font ',10'\n" +
          std::string(c.log_scale ? "set logscale y\nset format y '10^{%L}'\n" : "") +
          "plot 'design_trajectory.csv' skip 1 using 1:2 with lines lw 2 " + line_colour(data_colour) + " title 'simulation',\\\n"
          "     'design_measured.csv' skip 1 using 1:2 with points pt 7 ps 0.7 " + line_colour(reference_grey) +
          " title 'measured',\\\n"
          "     'design_trajectory.csv' skip 1 using 1:($5 > 0 ? $2 : NaN) with points pt 6 ps 1.4 lw 1.5 " +
          line_colour(exact_colour) + " title 'even',\\\n"
          "     '' skip 1 using 1:($4 > 0 ? $2 : NaN) with points pt 9 ps 1.4 " + line_colour(bound_colour) +
          " title 'designed'\n";
  // 2. The standard errors of the three plans per parameter.
  body += "set origin 0.655,0.02\nset size 0.34,0.9\nunset logscale\n"
          "set title 'standard error on the parameter scale' font ',12'\n"
          "set logscale y\nset format y '10^{%L}'\n"
          "set yrange [" + exact_number(c.smallest_error / 4.0) + ":" + exact_number(c.largest_error * 20.0) + "]\n"
          "set xrange [-0.6:" + exact_number(static_cast<double>(c.parameters.size()) - 0.4) + "]\nset xlabel ''\nset xtics (";
  for (size_t j = 0; j < c.parameters.size(); ++j) {
    body += std::string(j ? ", " : "") + gnuplot_string(c.parameters[j]) + " " + std::to_string(j);
  }
  // Names are taken as about 9 pixels a character, against 27 % of the picture width shared among
  // the parameters. With four parameters each has about 81 pixels, so a 10-character name (90) is
  // tilted.
  size_t longest = 0;
  for (const std::string& name : c.parameters) longest = std::max(longest, name.size());
  const bool slanted = 9.0 * static_cast<double>(longest) > 0.27 * picture_width / static_cast<double>(std::max<size_t>(c.parameters.size(), 1));
  // A slanted name of more than a dozen characters reaches left past the
  // panel's edge into the trajectory's axis: such names stand upright.
  const char* rotation = !slanted ? "" : longest > 12 ? " rotate by 90 right" : " rotate by 40 right";
  body += ") font ',11' noenhanced" + std::string(rotation) + "\n"
          "set key default\nset key inside top left opaque box font ',10'\n"
          "set boxwidth 0.26\nset style fill solid 0.8 border -1\nplot ";
  const std::pair<const char*, const char*> plans[] = {{"existing", reference_grey}, {"designed", bound_colour}, {"even", exact_colour}};
  for (size_t j = 0; j < c.parameters.size(); ++j) {
    // Errors start at column 5 in parameter order, and the observed ones follow as a second block:
    // with three parameters, columns 5 to 7 and then 8 to 10.
    const std::string column = std::to_string(5 + j);
    for (size_t p = 0; p < 3; ++p) {
      // Bars sit at j - 0.28, j and j + 0.28; being 0.26 wide, they leave a narrow gap.
      const std::string at = "(" + std::to_string(j) + " + " + format_number("%.2f", 0.28 * (static_cast<double>(p) - 1.0)) + ")";
      // Only the first parameter's bars carry titles, so the key names each plan once.
      body += std::string(j + p ? ",\\\n     " : "") + "'design_summary.csv' skip 1 using " + at + ":(strcol(1) eq '" +
              plans[p].first + "' ? $" + column + " : NaN) with boxes " + line_colour(plans[p].second) +
              (j ? " notitle" : std::string(" title '") + (p == 0 ? "measured only" : plans[p].first) + "'");
      if (c.observed_replicates == 0) continue;
      const std::string observed = std::to_string(5 + c.parameters.size() + j);
      // Titled only after the first parameter's last bar, which gives the points one key entry
      // below the plans.
      body += ",\\\n     '' skip 1 using " + at + ":(strcol(1) eq '" + plans[p].first + "' ? $" + observed +
              " : NaN) with points pt 13 ps 2 lc rgb 'black'" +
              (j != 0 || p != 2 ? std::string(" notitle")
                     : " title " + gnuplot_string("observed RMS (" + std::to_string(c.observed_replicates) + " replicates)"));
    }
  }
  body += "\nunset multiplot\n";
  return {"design", body};
}

}  // namespace estimator
