#include "pictures/profile_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/number_text.h"
#include "pictures/inspect_figures.h"
#include "pictures/picture_style.h"
#include "profile/profile_likelihood.h"

namespace estimator {

namespace {

// The panels' grid in pixels: a title strip on top, one legend strip for
// the whole figure at the bottom, and per panel room for its title above
// and its tic labels and axis title below.
constexpr int profile_title_pixels = 56, profile_legend_pixels = 56, profile_row_pixels = 330;
constexpr int profile_left_pixels = 62, profile_right_pixels = 18, profile_above_pixels = 40, profile_below_pixels = 58;

int profile_columns(int count) {
  int columns = 1;
  while (columns * columns < count) ++columns;
  return columns;
}

// Up to two rows keep the usual height; more rows get their own height each.
int profile_picture_height(int rows) {
  return rows <= 2 ? picture_height : profile_title_pixels + profile_legend_pixels + rows * profile_row_pixels;
}

std::string screen(double pixels, double total) { return format_number("%.4f", pixels / total); }

}  // namespace

int profile_plot_width_pixels(int parameter_count) {
  return picture_width / profile_columns(parameter_count) - profile_left_pixels - profile_right_pixels;
}

int profile_most_tic_intervals(int parameter_count) {
  // A label such as "0.96" or "1.05" needs about 40 pixels and a gap.
  return std::max(2, profile_plot_width_pixels(parameter_count) / 64);
}

int profile_title_font(const std::string& title, int parameter_count) {
  // DejaVu Sans averages about 0.62 of its size per character.
  const double fits = profile_plot_width_pixels(parameter_count) / (0.62 * std::max<size_t>(title.size(), 1));
  return std::clamp(static_cast<int>(fits), 8, 14);
}

Picture profile_picture(const ProfileCaption& c) {
  const int count = static_cast<int>(c.names.size());
  const int columns = profile_columns(count);
  const int rows = (count + columns - 1) / columns;
  const int height = profile_picture_height(rows);
  const double row_pixels = static_cast<double>(height - profile_title_pixels - profile_legend_pixels) / rows;
  const double column_pixels = static_cast<double>(picture_width) / columns;
  std::string body =
      "set datafile separator comma\n"
      "set multiplot title " +
      gnuplot_string("Profile likelihoods (seed " + std::to_string(c.seed) + ", " + std::to_string(c.measurement_count) +
                     " measurements): 95 % interval where Δχ², the misfit above the minimum, stays below 3.84") +
      " font ',12'\n"
      + std::string(grid_line) +
      "set samples 400\n"
      "set xlabel " + gnuplot_string(c.x_label) + " offset 0,0.3\n"
      "set ylabel 'Δχ²' offset 1,0\n"
      "set format x '%g'\n"
      "unset key\n";
  const std::string threshold = format_number("%.2f", chi_square_95_one_parameter);
  const std::string profile_style = "with linespoints lw 2.5 pt 7 ps 0.8 " + line_colour(data_colour),
                    wald_style = "with lines lw 2 dt (8,3,2,3) " + line_colour(wald_colour),
                    threshold_style = "with lines lw 2 dt (3,3) " + line_colour(bound_colour),
                    exact_style = "with lines lw 2 dt (6,4) " + line_colour(exact_colour),
                    estimate_style = "with lines lw 2 " + line_colour(estimate_colour);
  for (size_t j = 0; j < c.names.size(); ++j) {
    const std::string& name = c.names[j];
    const std::string estimate_ratio = exact_number(c.values_on_axis ? c.estimate[j] : c.estimate[j] / c.exact[j]);
    const std::string exact_place = c.values_on_axis ? exact_number(c.exact[j]) : std::string("1");
    // 1. The panel's place, by hand: gnuplot's own layout leaves a
    //    title wider than its panel to run off the picture's edge.
    const int column = static_cast<int>(j) % columns, row = static_cast<int>(j) / columns;
    const double left = column * column_pixels, top = profile_title_pixels + row * row_pixels;
    body += "set lmargin at screen " + screen(left + profile_left_pixels, picture_width) + "\n"
            "set rmargin at screen " + screen(left + column_pixels - profile_right_pixels, picture_width) + "\n"
            "set tmargin at screen " + screen(height - top - profile_above_pixels, height) + "\n"
            "set bmargin at screen " + screen(height - top - row_pixels + profile_below_pixels, height) + "\n";
    // 2. Its title, small enough to fit its width.
    const std::string title = c.labels[j] + ": estimate " + format_number("%.5g", c.estimate[j]) + ", " +
                              c.reference_name + " " + format_number("%.5g", c.exact[j]);
    body += "set title " + gnuplot_string(title) + " font '," + std::to_string(profile_title_font(title, count)) + "'" +
            (c.plain_labels ? " noenhanced" : "") + "\n";
    body += "set yrange [0:" + exact_number(c.delta_ceiling[j]) + "]\n";
    body += "set xrange [" + exact_number(c.x_low[j]) + ":" + exact_number(c.x_high[j]) + "]\n";
    // 3. Few enough labelled tics that their labels never run together.
    body += "set xtics " + format_number("%.10g", tic_step(c.x_high[j] - c.x_low[j], profile_most_tic_intervals(count))) +
            "\n";
    // The Wald parabola in value / exact: ((x exact - estimate) / SE)^2.
    const bool wald = std::isfinite(c.standard_errors[j]) && c.standard_errors[j] > 0.0;
    const std::string x_value = c.values_on_axis ? std::string("x") : "x * " + exact_number(c.exact[j]);
    const std::string parabola = wald ? "((" + x_value + " - " + exact_number(c.estimate[j]) +
                                            ") / " + exact_number(c.standard_errors[j]) + ")**2"
                                      : std::string("NaN");
    // The exact value and the estimate as vertical lines, in the styles
    // the figure's one legend shows.
    body += "unset arrow\n"
            "set arrow 1 from " + exact_place + ", graph 0 to " + exact_place + ", graph 1 nohead lw 2 " + line_colour(exact_colour) + " dt (6,4) back\n"
            "set arrow 2 from " + estimate_ratio + ", graph 0 to " + estimate_ratio +
            ", graph 1 nohead lw 2 " + line_colour(estimate_colour) + " back\n";
    body += "plot 'profile.csv' skip 1 using (strcol(1) eq " + gnuplot_string(name) + " ? $" + (c.values_on_axis ? "2" : "3") + " : NaN):5 " +
            profile_style + " notitle,\\\n"
            "     " + parabola + " " + wald_style + " notitle,\\\n"
            "     " + threshold + " " + threshold_style + " notitle\n";
  }
  // 4. One legend for the figure.
  body += legend_strip({profile_style + " title 'profile Δχ²'", wald_style + " title 'Wald parabola'",
                        threshold_style + " title '3.84 (95 %)'", exact_style + " title " + gnuplot_string(c.reference_name + " value"),
                        estimate_style + " title 'estimate'"},
                       height);
  body += "unset multiplot\n";
  return {"profiles", body, height};
}

}  // namespace estimator
