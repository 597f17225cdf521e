#include "pictures/picture_style.h"

#include <algorithm>
#include <cmath>

#include "pictures/picture_files.h"

namespace estimator {

double tic_step(double span, int most) {
  if (!(span > 0.0) || !std::isfinite(span)) return 1.0;
  const double least = span / std::max(most, 1);
  const double power = std::pow(10.0, std::floor(std::log10(least)));
  for (const double multiple : {1.0, 2.0, 5.0, 10.0}) {
    if (multiple * power >= least * (1.0 - 1e-9)) return multiple * power;
  }
  return 10.0 * power;
}

std::string legend_strip(const std::vector<std::string>& entries, int height, int rows) {
  // The strip is 56 pixels high for one row of entries on any picture,
  // and 24 higher for each further row.
  const std::string strip_top = format_number("%.4f", (32.0 + 24.0 * rows) / height);
  std::string text =
      "unset title\nunset xlabel\nunset ylabel\nunset xtics\nunset ytics\nunset border\nunset grid\nunset label\n"
      "unset arrow\nunset logscale\nset xrange [0:1]\nset yrange [0:1]\n"
      "set lmargin at screen 0.05\nset rmargin at screen 0.95\nset bmargin at screen 0.0\nset tmargin at screen " +
      strip_top + "\nset key center center horizontal maxrows " + std::to_string(rows) +
      " spacing 1.2 width 2 reverse Left\nplot ";
  for (size_t i = 0; i < entries.size(); ++i) text += std::string(i == 0 ? "" : ", ") + "NaN " + entries[i];
  return text + "\n";
}

int legend_rows(const std::vector<std::string>& titles) {
  size_t widest = 0;
  for (const std::string& title : titles) widest = std::max(widest, title.size());
  // About 9 pixels a character at the pictures' font, the line sample and
  // the gaps 6 characters more, across 90 % of the picture.
  const int per_row = std::max(1, static_cast<int>(0.9 * picture_width / (9.0 * static_cast<double>(widest + 6))));
  return std::max(1, (static_cast<int>(titles.size()) + per_row - 1) / per_row);
}

}  // namespace estimator
