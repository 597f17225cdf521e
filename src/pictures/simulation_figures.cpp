/*
 * Writes the gnuplot commands that draw simulation.csv as a column of panels, one per observable,
 * over a shared kind of time axis.
 */
#include "pictures/simulation_figures.h"

#include <algorithm>
#include <cmath>

#include "pictures/picture_style.h"

namespace estimator {

// Expects ascending times. Zero and negative ones are skipped, as a logarithmic axis cannot show
// them: 0, 0.1, 200 has the ratio 2000 and qualifies, while 1 to 1000 is exactly 1e3 and stays
// linear.
bool wants_logarithmic_time(const std::vector<double>& times) {
  double first = 0.0, last = 0.0;
  for (const double t : times) {
    if (!(t > 0.0)) continue;
    if (first == 0.0) first = t;
    last = t;
  }
  return first > 0.0 && last / first > 1e3;
}

// The model's names are shown as written: an underscore is no subscript.
Picture simulation_picture(const std::string& model_name, int states, const std::vector<std::string>& observables,
                           const std::vector<double>& times) {
  const size_t count = observables.size();
  std::string body = "set datafile separator comma\n";
  body += "set multiplot layout " + std::to_string(count) + ",1 title " + gnuplot_text_as_written("Simulation of " + model_name) +
          " font ',15'\n";
  body += grid_line;
  body += "unset key\nset ytics nomirror\n";
  if (wants_logarithmic_time(times)) body += "set logscale x\nset format x '10^{%T}'\n";
  for (size_t k = 0; k < count; ++k) {
    if (k + 1 == count) body += "set xlabel 'time t'\n";
    body += "set ylabel " + gnuplot_text_as_written(observables[k]) + "\n";
    // Column 1 is time and the states follow, so with 3 states the first observable is column 5.
    body += "plot 'simulation.csv' skip 1 using 1:" + std::to_string(2 + states + static_cast<int>(k)) +
            " with linespoints lw 2 pt 7 ps 0.6 " + line_colour(data_colour) + "\n";
  }
  // Beyond two panels each adds half a picture height, up to the cap of four, reached at eight.
  const int height = count > 2 ? picture_height * static_cast<int>(count) / 2 : picture_height;
  return {"simulation", body, std::min(height, 4 * picture_height)};
}

}  // namespace estimator
