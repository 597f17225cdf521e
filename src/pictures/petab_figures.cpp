/*
 * Writes the gnuplot body that compares one observable's measurements with its simulation,
 * condition by condition, and makes the letter-only names such pictures are stored under. Rows are
 * picked out of one shared table by gnuplot itself.
 */
#include "pictures/petab_figures.h"

#include <algorithm>

#include "pictures/picture_style.h"
#include "pictures/simulation_figures.h"

namespace estimator {

// The least significant letter is found first and each further one goes in front: 27 gives b, then
// b again, hence "bb". The loop body runs once even for 0, giving "a". Digits would make
// picture_script throw.
std::string petab_observable_picture_name(size_t k) {
  std::string letters;
  do {
    letters.insert(letters.begin(), static_cast<char>('a' + k % 26));
    k /= 26;
  } while (k > 0);
  return "observable_" + letters;
}

Picture petab_observable_picture(const std::string& name, const std::string& observable, const std::vector<std::string>& conditions,
                                 const std::vector<double>& times, bool logarithmic) {
  // A title that says so when conditions are left out: the reader would
  // otherwise take the drawn ones for all.
  const size_t count = std::min(conditions.size(), max_petab_picture_conditions);
  const std::string drawn = count < conditions.size() ? " (the first " + std::to_string(count) + " of " +
                                                            std::to_string(conditions.size()) + " conditions)"
                                                      : std::string();
  std::string body = "set datafile separator tab\n";
  body += "set title " + gnuplot_text_as_written("Observable " + observable + drawn) + " font ',15'\n";
  body += grid_line;
  body += "set key outside right noenhanced\nset xlabel 'time t'\nset ylabel " + gnuplot_text_as_written(observable) + "\n";
  if (wants_logarithmic_time(times)) body += "set logscale x\nset format x '10^{%T}'\n";
  if (logarithmic) body += "set logscale y\n";
  const std::string file = "'residuals.tsv' skip 1";
  // Ids pass through gnuplot_string, so a quote in one cannot end the comparison early.
  const std::string row = "strcol(1) eq " + gnuplot_string(observable) + " && strcol(3) eq ";
  std::string plots;
  for (size_t c = 0; c < count; ++c) {
    const std::string colour = line_colour(series_colours[c % 10]);
    const std::string chosen = row + gnuplot_string(conditions[c]);
    // Rows of other conditions become NaN and are not drawn. `smooth unique` sorts by time and
    // averages equal times, so replicates give the line one point. Only the line has a title,
    // which keeps one key entry per condition.
    plots += std::string(c > 0 ? ", " : "") + file + " using 4:((" + chosen + ") ? $5 : NaN) with points pt 7 ps 0.6 " +
             colour + " notitle, " + file + " using 4:((" + chosen + ") ? $6 : NaN) smooth unique with lines lw 2 " +
             colour + " title " + gnuplot_string(conditions[c]);
  }
  body += "plot " + plots + "\n";
  return {name, body, picture_height};
}

}  // namespace estimator
