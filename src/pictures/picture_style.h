#pragma once

#include <string>
#include <vector>

#include "common/number_text.h"
#include "common/run_constants.h"

namespace estimator {

// One look for every picture and page: the parameters' labels, the colours
// and how numbers are printed in captions.

// Labels of the four parameters in a picture (gnuplot's enhanced text) and
// on the report page (HTML).
inline constexpr const char* parameter_labels[parameter_count] = {"λ_1", "λ_2", "k_1", "k_2"};
inline constexpr const char* parameter_html[parameter_count] = {"λ<sub>1</sub>", "λ<sub>2</sub>", "k<sub>1</sub>",
                                                                "k<sub>2</sub>"};

// One colour per series, in order; the first four name the roles below.
inline constexpr const char* series_colours[10] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
inline constexpr const char* data_colour = "#1f77b4";      // a profile, the exact trajectory, the replicates
inline constexpr const char* estimate_colour = "#ff7f0e";  // the estimate
inline constexpr const char* exact_colour = "#2ca02c";     // the exact value
inline constexpr const char* bound_colour = "#d62728";     // thresholds, bounds and measurements
inline constexpr const char* wald_colour = "#9467bd";      // the Wald (Fisher information) parabola
inline constexpr const char* reference_grey = "#555555";   // a reference line

// The light grid behind every panel.
inline constexpr const char* grid_line = "set grid back lt 1 lw 1 lc rgb '#e4e4e4'\n";
inline constexpr const char* grid_line_y = "set grid back ytics lt 1 lw 1 lc rgb '#e4e4e4'\n";

// The step between labelled tics on an axis spanning `span` that leaves
// at most `most` intervals (at least 1): 1, 2 or 5 times a power of ten,
// so that labels printed with %g stay short and never run together.
double tic_step(double span, int most);

// An empty plot over a strip at the bottom of a picture `height` pixels
// tall that draws only one legend for the whole figure, one entry per
// element of `entries` ("style title 'text'") in a row (`rows` rows when
// given). It unsets the panels' titles, labels, arrows and axes first.
std::string legend_strip(const std::vector<std::string>& entries, int height, int rows = 1);

// The rows a legend strip across the picture needs for entries titled
// `titles`: gnuplot gives every entry the widest one's width.
int legend_rows(const std::vector<std::string>& titles);

// gnuplot's colour clause for `colour`: "lc rgb '#rrggbb'".
inline std::string line_colour(const char* colour) { return std::string("lc rgb '") + colour + "'"; }

}  // namespace estimator
