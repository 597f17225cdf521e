#include "pictures/inspect_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>

#include "pictures/picture_style.h"
#include "study/study_summary.h"

namespace estimator {

namespace {

std::string run_line(const InspectCaption& c) {
  return "seed " + std::to_string(c.seed) + ", " + std::to_string(c.measurement_count) + " measurements, noise level " +
         std::to_string(c.noise_level) + " %";
}

}  // namespace

std::vector<bool> decade_spanning_observables(const std::string& fit_csv, size_t observable_count) {
  std::vector<double> smallest(observable_count, std::numeric_limits<double>::infinity()), largest(observable_count, 0.0);
  std::vector<bool> positive(observable_count, true);
  bool any_row = false;
  size_t line_start = fit_csv.find('\n');  // after the header
  while (line_start != std::string::npos && line_start + 1 < fit_csv.size()) {
    const size_t line_end = fit_csv.find('\n', line_start + 1);
    const std::string line = fit_csv.substr(line_start + 1, line_end - line_start - 1);
    line_start = line_end;
    any_row = true;
    size_t field_start = 0;
    for (size_t column = 0; field_start <= line.size(); ++column) {
      const size_t comma = std::min(line.find(',', field_start), line.size());
      if (column >= 2 && comma > field_start) {
        const size_t k = (column - 2) % observable_count;
        const double value = std::strtod(line.c_str() + field_start, nullptr);
        if (!(value > 0.0) || !std::isfinite(value)) positive[k] = false;
        smallest[k] = std::min(smallest[k], value);
        largest[k] = std::max(largest[k], value);
      }
      field_start = comma + 1;
    }
  }
  std::vector<bool> spans(observable_count, false);
  for (size_t k = 0; k < observable_count; ++k) spans[k] = any_row && positive[k] && largest[k] > 1000.0 * smallest[k];
  return spans;
}

std::string bound_side(double estimate, double lower, double upper) {
  if (!on_search_bound(estimate, lower, upper)) return "";
  return std::fabs(estimate - lower) <= std::fabs(estimate - upper) ? "lower" : "upper";
}

void take_steps_from_trace(const std::vector<TracePoint>& points, InspectCaption& caption) {
  caption.any_positive_functional = false;
  for (const TracePoint& p : points) {
    if (p.search >= 1 && p.search <= ols_iteration_limit) caption.last_step[static_cast<size_t>(p.search - 1)] = p.generation;
    if (p.best_functional > 0.0 && std::isfinite(p.best_functional)) caption.any_positive_functional = true;
  }
}

Picture fit_picture(const FitCaption& c) {
  // The estimate stands beside the middle panel, under the legend of the
  // top one, where it cannot run into the title or the curves. The margins
  // are fixed on the screen, so that this holds in both terminals, whose
  // fonts differ in size.
  const std::string names_as_written = c.enhanced_labels ? "" : " noenhanced";
  const size_t count = c.observables.size();
  std::string estimate_text = "estimate (relative error)";
  bool lower_marked = false, upper_marked = false;
  for (size_t j = 0; j < c.parameters.size(); ++j) {
    estimate_text += "\n" + c.parameters[j] + " = " + format_number("%.5g", c.estimate[j]) + "  (" +
                     format_number("%.1f", 100.0 * c.relative_errors[j]) + " %)";
    // A mark beside the line, since the text column has no room for words;
    // what it means is said once beneath.
    if (j < c.bound_sides.size() && !c.bound_sides[j].empty()) {
      const bool lower = c.bound_sides[j] == "lower";
      estimate_text += lower ? "  ▼" : "  ▲";
      (lower ? lower_marked : upper_marked) = true;
    }
  }
  if (lower_marked) estimate_text += "\n▼ at the lower bound";
  if (upper_marked) estimate_text += "\n▲ at the upper bound";
  const std::string run = "seed " + std::to_string(c.seed) + ", " + std::to_string(c.measurement_count) +
                          " measurements, noise level " + std::to_string(c.noise_level) + " %";
  std::string body = "set datafile separator comma\n";
  body += "set multiplot layout " + std::to_string(count) + ",1 title " +
          gnuplot_string("Measurements and fit (" + run + ")") + " font ',15'\n";
  body += "set lmargin at screen 0.08\nset rmargin at screen 0.76\n";
  body += grid_line;
  if (c.log_time_from > 0.0) {
    body += "set logscale x\nset format x '10^{%L}'\n";
    body += "set xrange [" + format_number("%.17g", c.log_time_from) + ":" + format_number("%.17g", c.final_time) + "]\n";
  } else {
    body += "set xrange [0:" + format_number("%.17g", c.final_time) + "]\n";
  }
  body += "set ytics nomirror\n";
  body += "set label 1 " + gnuplot_string(estimate_text) + " at screen 0.78, screen 0.56 left front" +
          names_as_written + "\n";
  for (size_t k = 0; k < count; ++k) {
    body += k == 0 ? "set key at screen 0.78, screen 0.95 left top vertical Left reverse spacing 1.4\n" : "unset key\n";
    if (k == 1) body += "unset label 1\n";
    if (k + 1 == count) body += "set xlabel 'time t'\n";
    const bool log_axis = k < c.log_axes.size() && c.log_axes[k];
    body += log_axis ? "set logscale y\nset format y '10^{%L}'\n" : "unset logscale y\nset format y '% h'\n";
    body += "set ylabel " + gnuplot_string(c.observables[k] + (log_axis ? " (log scale)" : "")) + names_as_written + "\n";
    const std::string exact_column = std::to_string(3 + k), estimate_column = std::to_string(3 + count + k),
                      measured_column = std::to_string(3 + 2 * count + k);
    // Every tenth grid point draws the curves as smoothly as all of them at
    // this size; the measurements come from every row that has one.
    const std::string every = " every " + std::to_string(c.curve_every);
    body += "plot 'fit.csv' skip 1" + every + " using 2:" + exact_column + " with lines lw 2.5 " +
            line_colour(data_colour) + " title 'exact',\\\n";
    body += "     'fit.csv' skip 1 using 2:" + measured_column + " with points pt 7 ps 1.4 " +
            line_colour(bound_colour) + " title 'measured',\\\n";
    body += "     'fit.csv' skip 1" + every + " using 2:" + estimate_column + " with lines lw 2.5 dt (8,6) " +
            line_colour(estimate_colour) + " title 'estimate'\n";
  }
  return {"fit", body};
}

Picture convergence_picture(const InspectCaption& c) {
  // The genetic picture as it always was; the least-squares estimators
  // count solver iterations on its x axis and say how their fits start.
  const bool genetic = c.estimator == "genetic", refined = c.estimator == "refined";
  const std::string what = genetic   ? "a search ends after 500 generations without improvement; a dot marks its end"
                           : refined ? "each search, then its least-squares polish; a dot marks the end"
                                     : "iteration 1 from " + std::to_string(c.starts) +
                                           " random starts, later ones from the estimate; a dot marks the end";
  const bool weighted = c.estimator == "weighted";
  // Weighted's note gets a line of its own: in the first it ran past the
  // picture's edges.
  const std::string subject = genetic    ? "the ten searches"
                              : refined  ? "the refined searches"
                              : weighted ? "weighted"
                                         : "multistart";
  const std::string note = weighted ? "\nlater iterations weigh each point by its own variance" : "";
  // The least-squares iterations are short and each continues from the
  // last one's estimate: they are drawn one after another (iteration s + 1
  // one step after s ended, so that an iteration of no solver step keeps a
  // dot of its own), not all from 0, where they would hide each other. The
  // genetic searches each start afresh and keep their own axis.
  const bool in_sequence = !genetic && !refined;
  const std::string xlabel = genetic   ? "generation"
                             : refined ? "generation, then solver iteration of the polish"
                                       : "solver iteration (the iterations, and the fits of each, one after another)";
  std::string body =
      "set datafile separator comma\n"
      "set title " + gnuplot_string("Convergence of " + subject + " (" + run_line(c) + ")\n" + what + note) +
      " font ',14'\n"
      "set logscale y\nset format y '10^{%L}'\n"
      "set xlabel " + gnuplot_string(xlabel) + "\nset ylabel " + gnuplot_string(weighted ? "best objective (per-point weighted sum of squares)" : "best functional (weighted sum of squares)") + "\n"
      "set key outside right top vertical Left reverse spacing 1.2\n" +
      std::string(grid_line) + "set mytics 10\n";
  for (int s = 0; s < ols_iteration_limit; ++s) {
    body += "set linetype " + std::to_string(s + 1) + " lc rgb '" + series_colours[s % 10] + "' lw 2 pt 7 ps 1.3\n";
  }
  const auto last_step = [&](int s) { return genetic ? c.generations[s] : c.last_step[s]; };
  std::array<int, ols_iteration_limit> x_offset{};
  for (int s = 1; in_sequence && s < ols_iteration_limit; ++s) x_offset[s] = x_offset[s - 1] + last_step(s - 1) + 1;
  if (!c.any_positive_functional) {
    // gnuplot refuses a plot without a single point unless both ranges are set.
    int longest = 1;
    for (int s = 0; s < ols_iteration_limit; ++s) longest = std::max(longest, x_offset[s] + last_step(s));
    body += "set xrange [0:" + std::to_string(longest) + "]\nset yrange [1:10]\n"
            "set label 1 'no best functional was positive and finite: nothing to draw on a logarithmic axis' "
            "at graph 0.5, graph 0.5 center front\n";
  }
  // A functional that is zero or not finite has no place on a log axis.
  const std::string y = "($4 > 0 && $4 < 1e308 ? $4 : NaN)";
  body += "plot \\\n";
  for (int s = 0; s < ols_iteration_limit; ++s) {
    const std::string search = std::to_string(s + 1), last = std::to_string(last_step(s));
    // The solver's accepted steps, as drawn (its rejected trials are not).
    const std::string title =
        genetic   ? "search " + search + ": " + last + " generations"
        : refined ? "search " + search + ": " + std::to_string(c.generations[s]) + " generations + " +
                        std::to_string(std::max(0, last_step(s) - c.generations[s] - 1)) + " solver steps"
                  : "iteration " + search + ": " + last + " solver steps";
    const std::string x = x_offset[s] == 0 ? "$2" : "$2 + " + std::to_string(x_offset[s]);
    body += "  'trace.csv' skip 1 using ($1 == " + search + " ? " + x + " : NaN):" + y + " with lines lt " + search +
            " title " + gnuplot_string(title) + ",\\\n" +
            "  'trace.csv' skip 1 using ($1 == " + search + " && $2 == " + last + " ? " + x + " : NaN):" + y +
            " with points lt " + search + " notitle" + (s + 1 < ols_iteration_limit ? ",\\\n" : "\n");
  }
  return {"convergence", body};
}

}  // namespace estimator
