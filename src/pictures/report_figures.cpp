#include "pictures/report_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "pictures/picture_style.h"

#include "pictures/inspect_figures.h"

namespace estimator {

namespace {

// Four panels in a 2 x 2 grid placed by hand, with a strip below them for
// one shared legend: a legend inside one panel would have to fit that
// panel's width and would be folded into a column that runs off the picture.
std::string multiplot_start(const std::string& title) {
  return "set multiplot title " + gnuplot_string(title) + " font ',15'\n";
}

// A panel's title: the built-in model's symbols, a model file's names as
// written (an underscore in a name is no subscript).
std::string panel_title(const StudyShape& shape, int j) {
  return shape.builtin ? "set title " + gnuplot_string(parameter_labels[j]) + " font ',14'\n"
                       : "set title " + gnuplot_text_as_written(shape.parameter_names[static_cast<size_t>(j)]) +
                             " font ',14'\n";
}

// More than four panels, or a legend of more than one row: rows of two,
// each row (panel and the labels beneath it) as tall in pixels as in the
// 2 x 2 layout, on a taller picture with room for every legend row.
constexpr int title_pixels = 92, panel_pixels = 228, row_gap_pixels = 128, legend_row_pixels = 24;
int panel_rows(int panels) { return (panels + 1) / 2; }

bool tall_layout(int panels, int legend_rows) { return panels > 4 || legend_rows > 1; }

int panels_picture_height(int panels, int legend_rows = 1) {
  if (!tall_layout(panels, legend_rows)) return picture_height;
  // The last row's labels and the legend strip get a little more room.
  return title_pixels + panel_rows(std::max(panels, 3)) * (panel_pixels + row_gap_pixels) + 40 +
         (legend_rows - 1) * legend_row_pixels;
}

// Panel j of `panels` in two columns: at most four panels over a legend of
// one row keep the 2 x 2 layout.
std::string panel_position(int j, int panels, int legend_rows = 1) {
  if (tall_layout(panels, legend_rows)) {
    const double height = panels_picture_height(panels, legend_rows);
    const int column = j % 2, row = j / 2;
    const double top = title_pixels + row * (panel_pixels + row_gap_pixels);
    return std::string("set lmargin at screen ") + (column == 0 ? "0.075" : "0.575") + "\nset rmargin at screen " +
           (column == 0 ? "0.475" : "0.975") + "\nset bmargin at screen " +
           format_number("%.4f", 1.0 - (top + panel_pixels) / height) + "\nset tmargin at screen " +
           format_number("%.4f", 1.0 - top / height) + "\n";
  }
  const char* left[2] = {"0.075", "0.575"};
  const char* right[2] = {"0.475", "0.975"};
  const char* bottom[2] = {"0.6", "0.18"};
  const char* top[2] = {"0.885", "0.44"};
  const int column = j % 2, row = j / 2;
  return std::string("set lmargin at screen ") + left[column] + "\nset rmargin at screen " + right[column] +
         "\nset bmargin at screen " + bottom[row] + "\nset tmargin at screen " + top[row] + "\n";
}

// The x axis title only beneath the panels with none below them: between
// rows it ran into the next row's titles.
std::string x_title(int j, int panels, const std::string& title_command) {
  return j + 2 >= panels ? title_command : "unset xlabel\n";
}

std::string are_x_title(const StudyShape& shape) {
  return shape.noise_scales ? "set xlabel 'noise scale (σ ×)'\n" : "set xlabel 'noise level (%)'\n";
}

std::vector<Estimator> estimators_of(const std::vector<SettingSummary>& settings) {
  std::vector<Estimator> estimators;
  for (const SettingSummary& s : settings) {
    if (std::find(estimators.begin(), estimators.end(), s.estimator) == estimators.end()) estimators.push_back(s.estimator);
  }
  return estimators;
}

// The grouped ARE panels: per estimator one plot element over all its
// lines, which the blank lines of are_lines_file break apart, thin and
// half transparent so that where many lines run together shows.
std::string grouped_are_panels(const std::vector<Estimator>& estimators, size_t counts, const StudyShape& shape) {
  std::string body;
  auto title = [&](size_t e) {
    return gnuplot_string(std::string(estimator_name(estimators[e])) + ": one line per plan (" +
                          std::to_string(counts) + " plans)");
  };
  for (size_t e = 0; e < estimators.size(); ++e) {
    body += "set linetype " + std::to_string(e + 1) + " lc rgb '#60" + std::string(series_colours[e % 10] + 1) +
            "' lw 1.2 pt 7 ps 0.7\n";
  }
  for (int j = 0; j < shape.parameter_count(); ++j) {
    body += panel_position(j, shape.parameter_count()) + "unset key\n" +
            x_title(j, shape.parameter_count(), are_x_title(shape));
    body += panel_title(shape, j);
    body += "set yrange [0:*]\n";
    const std::string column = std::to_string(6 + j);
    body += "plot ";
    for (size_t e = 0; e < estimators.size(); ++e) {
      body += std::string(e == 0 ? "" : ",\\\n     ") + "'" + are_lines_file + "' skip 1 using (strcol(1) eq '" +
              estimator_name(estimators[e]) + "' ? $3 : NaN):" + column + " with linespoints lt " +
              std::to_string(e + 1) + " title " + title(e);
    }
    body += "\n";
  }
  std::vector<std::string> legend;
  for (size_t e = 0; e < estimators.size(); ++e) {
    legend.push_back("with linespoints lt " + std::to_string(e + 1) + " lw 2.5 title " + title(e));
  }
  return body + legend_strip(legend, panels_picture_height(shape.parameter_count()));
}

}  // namespace

bool are_lines_grouped(const std::vector<SettingSummary>& settings, const std::vector<int>& counts) {
  return counts.size() * estimators_of(settings).size() > max_titled_are_lines;
}

Picture are_picture(const std::vector<SettingSummary>& settings, const std::vector<int>& counts, int replicates,
                    const StudyShape& shape) {
  std::vector<double> levels;
  for (const SettingSummary& s : settings) {
    if (std::find(levels.begin(), levels.end(), s.noise_level) == levels.end()) levels.push_back(s.noise_level);
  }
  std::sort(levels.begin(), levels.end());
  std::string tics;
  for (const double level : levels) tics += (tics.empty() ? "" : ", ") + format_number("%g", level);
  // Both ranges are set whenever a panel may have no point at all (every
  // replicate of a parameter failed), which gnuplot refuses to autoscale.
  const double span = levels.empty() ? 0.0 : levels.back() - levels.front();
  const double pad = span > 0.0 ? 0.05 * span : 1.0;
  const std::string x_range = levels.empty() ? std::string()
                                             : "set xrange [" + format_number("%g", levels.front() - pad) + ":" +
                                                   format_number("%g", levels.back() + pad) + "]\n";

  std::string body = "set datafile separator comma\n" +
                     multiplot_start("Average relative error against " + std::string(noise_level_name(shape)) + " (" + std::to_string(replicates) +
                                     " replicates per setting)") +
                     "set ylabel 'ARE (%)'\n"
                     "set xtics (" + tics + ")\n" + x_range +
                     "set offsets 0, 0, graph 0.08, 0\n" + grid_line;
  // 1. The estimators drawn, in the order of the summaries: a line style
  //    each (solid, dashed, dotted), so that a count keeps its colour.
  const std::vector<Estimator> estimators = estimators_of(settings);
  if (are_lines_grouped(settings, counts)) {
    return {"are", body + grouped_are_panels(estimators, counts.size(), shape), panels_picture_height(shape.parameter_count())};
  }
  const bool several = estimators.size() > 1;
  const char* dashes[4] = {"1", "(12,6)", "(3,5)", "(12,4,3,4)"};
  const int line_types = static_cast<int>(counts.size());
  auto line_type = [&](size_t c, size_t e) { return std::to_string(static_cast<int>(e) * line_types + static_cast<int>(c) + 1); };
  // A named plan (a negative code) is titled by its name and points.
  auto plan_title = [&](int code) {
    for (const SettingSummary& s : settings) {
      if (s.measurement_count == code && code < 0) return "plan " + s.plan + " (" + std::to_string(s.points) + (shape.noise_scales ? " measurements)" : " points)");
    }
    return std::to_string(code) + " measurements";
  };
  for (size_t e = 0; e < estimators.size(); ++e) {
    for (size_t c = 0; c < counts.size(); ++c) {
      body += "set linetype " + line_type(c, e) + " lc rgb '" + series_colours[c % 10] + "' lw 2.5 pt " +
              std::to_string(c % 3 == 0 ? 7 : c % 3 == 1 ? 5 : 9) + " ps 1.6" +
              (several ? std::string(" dt ") + dashes[e % 4] : std::string()) + "\n";
    }
  }
  // 2. The legend explains every line: a colour (and marker) per count,
  //    and with several estimators a line style per estimator beside them,
  //    so that counts x estimators lines need counts + estimators entries.
  std::vector<std::string> legend, legend_titles;
  for (size_t c = 0; c < counts.size(); ++c) {
    legend_titles.push_back(plan_title(counts[c]));
    legend.push_back("with linespoints lt " + line_type(c, 0) + " title " + gnuplot_text_as_written(legend_titles.back()));
  }
  if (several) {
    for (size_t e = 0; e < estimators.size(); ++e) {
      legend_titles.push_back(estimator_name(estimators[e]));
      legend.push_back("with lines lw 2.5 " + line_colour(reference_grey) + " dt " + dashes[e % 4] + " title " +
                       gnuplot_string(legend_titles.back()));
    }
  }
  const int panels = shape.parameter_count(), rows = legend_rows(legend_titles);
  // 3. One panel per parameter, a line per count and estimator.
  for (int j = 0; j < panels; ++j) {
    body += panel_position(j, panels, rows) + "unset key\n" + x_title(j, panels, are_x_title(shape));
    body += panel_title(shape, j);
    bool any_are = false;
    for (const SettingSummary& s : settings) any_are = any_are || std::isfinite(s.are[j]);
    body += any_are ? "unset label 1\nset yrange [0:*]\n"
                    : "set yrange [0:100]\nset label 1 'no replicate without failure' at graph 0.5, graph 0.5 center\n";
    const std::string column = std::to_string(6 + j);
    body += "plot ";
    for (size_t e = 0; e < estimators.size(); ++e) {
      for (size_t c = 0; c < counts.size(); ++c) {
        const std::string count = std::to_string(counts[c]);
        body += std::string(e == 0 && c == 0 ? "" : ",\\\n     ") + "'are.csv' skip 1 using (strcol(1) eq '" +
                estimator_name(estimators[e]) + "' && $2 == " + count + " ? $3 : NaN):" + column +
                " with linespoints lt " + line_type(c, e) + " notitle";
      }
    }
    body += "\n";
  }
  body += legend_strip(legend, panels_picture_height(panels, rows), rows);
  return {"are", body, panels_picture_height(panels, rows)};
}

int drawn_replicate_stride(const std::vector<SettingSummary>& settings) {
  int most = 0;
  for (const SettingSummary& s : settings) most = std::max(most, s.done);
  return most <= max_drawn_replicates ? 1 : (most + max_drawn_replicates - 1) / max_drawn_replicates;
}

namespace {

// The estimates picture's x axis: the settings grouped by level, each
// level's name centred beneath its group and a thin line between groups;
// above each setting its count (and estimator's initial) while those fit
// the panel's width, otherwise the x label says the order within a level.
// The x axis's commands, its title's command, and when the settings'
// own labels do not fit: the settings of a level in order, each drawn in
// a colour of its own that the legend names (none past ten a level).
struct SettingAxis {
  std::string commands, title;
  std::vector<std::string> coloured;
};

SettingAxis grouped_setting_axis(const std::vector<SettingSummary>& settings, bool several, const StudyShape& shape) {
  const int n = static_cast<int>(settings.size());
  const double panel_pixels = 0.4 * picture_width, pixels_per_setting = panel_pixels / std::max(n, 1);
  const double character_pixels = several ? 6.0 : 7.0;
  std::vector<std::string> labels;
  size_t widest = 0;
  for (const SettingSummary& s : settings) {
    const std::string count = s.plan.empty() ? std::to_string(s.measurement_count) : s.plan;
    labels.push_back(several ? count + "\n" + estimator_name(s.estimator)[0] : count);
    widest = std::max(widest, count.size());
  }
  const bool labelled = (static_cast<double>(widest) + 1.0) * character_pixels <= pixels_per_setting;
  // 1. The settings' tics, labelled or bare; a bare tic per setting would
  //    run into a bar, so past a few per pixel there are none.
  std::string tics;
  if (labelled || pixels_per_setting >= 4.0) {
    for (int i = 0; i < n; ++i) {
      tics += (i == 0 ? "" : ", ") + gnuplot_string(labelled ? labels[static_cast<size_t>(i)] : "") + " " + std::to_string(i);
    }
  }
  // A plan's name is drawn as written, as gnuplot_text_as_written does.
  std::string axis = "set xtics (" + tics + ") font '," + (several ? "8" : "10") + "' noenhanced\n";
  // 2. The level groups: their names beneath, a separator between.
  std::vector<std::pair<int, int>> groups;  // first and last setting of a level
  for (int i = 0; i < n; ++i) {
    if (i == 0 || settings[static_cast<size_t>(i)].noise_level != settings[static_cast<size_t>(i - 1)].noise_level) {
      groups.push_back({i, i});
    } else {
      groups.back().second = i;
    }
  }
  const double group_pixels = groups.empty() ? panel_pixels : panel_pixels * n / (groups.size() * std::max(n, 1));
  const int level_stride = std::max(1, static_cast<int>(std::ceil(8.0 * 7.0 / std::max(group_pixels, 1.0))));
  const std::string below = labelled ? (several ? "-0.24" : "-0.16") : "-0.05";
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto [first, last] = groups[g];
    if (g % static_cast<size_t>(level_stride) == 0) {
      axis += "set label " + gnuplot_string(noise_level_text(shape, settings[static_cast<size_t>(first)].noise_level)) +
              " at first " + format_number("%.1f", 0.5 * (first + last)) + ", graph " + below +
              " center font ',11'\n";
    }
    if (g > 0) {
      axis += "set arrow from first " + format_number("%.1f", first - 0.5) + ", graph 0 to first " +
              format_number("%.1f", first - 0.5) + ", graph 1 nohead back lc rgb '#b0b0b0' lw 1\n";
    }
  }
  // 3. What the x axis shows, in words.
  std::string order;
  if (!labelled && !groups.empty()) {
    const auto [first, last] = groups.front();
    if (last - first < 6) {
      for (int i = first; i <= last; ++i) order += (i == first ? "" : ", ") + labels[static_cast<size_t>(i)];
      std::replace(order.begin(), order.end(), '\n', ' ');
      order = "; within each, " + order + " from the left";
    } else {
      order = "; within each, the " + std::to_string(last - first + 1) + " settings in the summary's order";
    }
  }
  const std::string level = noise_level_name(shape);
  const std::string what = several ? level + "; above it the count and estimator (g, r, m, w)"
                                   : level + "; above it n, the measurement count or plan";
  SettingAxis result;
  result.commands = axis;
  // 4. Settings too many to label: a colour each within a level, named
  //    in the legend, while every level holds the same settings.
  bool even_groups = !groups.empty() && groups.front().second - groups.front().first < 10;
  for (const auto& [first, last] : groups) {
    even_groups = even_groups && last - first == groups.front().second - groups.front().first;
    for (int i = first; even_groups && i <= last; ++i) {
      even_groups = labels[static_cast<size_t>(i)] == labels[static_cast<size_t>(groups.front().first + i - first)];
    }
  }
  if (!labelled && even_groups && groups.front().second > groups.front().first) {
    for (int i = groups.front().first; i <= groups.front().second; ++i) {
      std::string label = labels[static_cast<size_t>(i)];
      std::replace(label.begin(), label.end(), '\n', ' ');
      result.coloured.push_back(label);
    }
    order = "; within each, a colour per setting";
  }
  result.title = "set xlabel " + gnuplot_text_as_written(labelled ? what : level + order) + " offset 0," +
                 (labelled ? (several ? "-1.8" : "-1.0") : "-0.4") + "\n";
  return result;
}

}  // namespace

Picture estimates_picture(const std::vector<SettingSummary>& settings, const StudyShape& shape,
                          const SearchBoxRatios& box_ratios) {
  const bool own_box = !box_ratios.lower.empty();
  const int n = static_cast<int>(settings.size());
  bool several = false;
  for (const SettingSummary& s : settings) several = several || s.estimator != settings.front().estimator;
  const SettingAxis axis = grouped_setting_axis(settings, several, shape);
  std::string body = "set datafile separator comma\n" +
                     multiplot_start("Estimates relative to the exact values, per setting") +
                     "set xrange [-0.6:" + std::to_string(n) + " - 0.4]\n" +
                     (own_box ? "" : "set yrange [0.4:1.6]\n") + axis.commands +
                     (own_box ? "" : "set ytics 0.1\n") + "set ylabel 'estimate / exact'\n" + grid_line_y;
  // Each line's dash type stated, in the plots and the legend alike.
  const std::string bound_style = "with lines dt (10,6) lw 2 " + line_colour(bound_colour);
  const std::string exact_style = "with lines dt 1 lw 1.5 " + line_colour(reference_grey);
  auto replicate_style = [](const char* colour) {
    return "with points pt 7 ps 1.1 lc rgb '#40" + std::string(colour + 1) + "'";
  };
  // Above a few hundred replicates per setting every dot would hide the
  // others and swell the page: a strip of every k-th replicate stands for
  // the distribution, its label saying how many it stands for.
  int most = 0;
  for (const SettingSummary& s : settings) most = std::max(most, s.done);
  const int stride = drawn_replicate_stride(settings);
  const std::string data = stride == 1 ? "estimates.csv" : drawn_estimates_file;
  const std::string dots_title = stride == 1 ? "one replicate"
                                             : "1 in " + std::to_string(stride) + " of " + std::to_string(most) +
                                                   " replicates";
  // 1. The legend: the bounds, the exact value, and the replicates in one
  //    colour or, where the settings are not labelled, a colour per setting
  //    of a level.
  const std::string bounds_title = own_box ? "search bounds set by the study" : "search bounds 0.5 and 1.5";
  std::vector<std::string> legend = {bound_style + " title " + gnuplot_string(bounds_title),
                                     exact_style + " title 'exact value'"};
  std::vector<std::string> legend_titles = {bounds_title, "exact value"};
  const size_t per_level = axis.coloured.size();
  if (per_level == 0) {
    legend.push_back(replicate_style(data_colour) + " title " + gnuplot_string(dots_title));
    legend_titles.push_back(dots_title);
  }
  for (size_t p = 0; p < per_level; ++p) {
    legend.push_back(replicate_style(series_colours[p]) + " title " + gnuplot_text_as_written(axis.coloured[p]));
    legend_titles.push_back(axis.coloured[p]);
  }
  const int panels = shape.parameter_count(), rows = legend_rows(legend_titles);
  for (int j = 0; j < panels; ++j) {
    body += panel_position(j, panels, rows) + "unset key\n" + x_title(j, panels, axis.title);
    body += panel_title(shape, j);
    const std::string ratio = std::string("column(") + std::to_string(6 + j) + ")";
    // The search bounds and the exact value under the replicates, which are
    // spread a little sideways so that equal values stay visible; failed
    // replicates are left out, as in every statistic.
    std::string lower = "0.5", upper = "1.5";
    if (own_box) {
      const double lo = box_ratios.lower[static_cast<size_t>(j)], hi = box_ratios.upper[static_cast<size_t>(j)];
      // A box of more than a decade on each side of exact would squeeze
      // the replicates flat on a linear axis.
      const bool log_axis = lo > 0.0 && hi / lo > 20.0;
      const double pad = 0.1 * (hi - lo);
      lower = exact_number(lo);
      upper = exact_number(hi);
      body += log_axis ? "set logscale y\nset yrange [" + exact_number(lo / 1.3) + ":" + exact_number(hi * 1.3) + "]\n"
                       : "unset logscale y\nset yrange [" + exact_number(lo - pad) + ":" + exact_number(hi + pad) + "]\n";
    }
    body += "plot " + lower + " " + bound_style + " notitle, " + upper + " " + bound_style + " notitle, 1.0 " +
            exact_style + " notitle";
    const std::string x = "($1 + 0.06 * ((int($4) % 7) - 3))";
    if (per_level == 0) {
      body += ",\\\n     '" + data + "' skip 1 using " + x + ":(strcol(5) eq 'ok' ? " + ratio + " : NaN) " +
              replicate_style(data_colour) + " notitle";
    }
    for (size_t p = 0; p < per_level; ++p) {
      body += ",\\\n     '" + data + "' skip 1 using " + x + ":(strcol(5) eq 'ok' && int($1) % " +
              std::to_string(per_level) + " == " + std::to_string(p) + " ? " + ratio + " : NaN) " +
              replicate_style(series_colours[p]) + " notitle";
    }
    body += "\n";
  }
  body += legend_strip(legend, panels_picture_height(panels, rows), rows);
  return {"estimates", body, panels_picture_height(panels, rows)};
}

}  // namespace estimator
