// The gnuplot scripts of the profile and design pictures: what each says
// about its layout, read from the script without drawing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pictures/design_figures.h"
#include "pictures/profile_figures.h"

namespace estimator {
namespace {

size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Every value of `key` in the script ("set xtics " gives each step set).
std::vector<std::string> values_after(const std::string& text, const std::string& key) {
  std::vector<std::string> values;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t start = at + key.size();
    values.push_back(text.substr(start, text.find('\n', start) - start));
  }
  return values;
}

// Nine parameters (three columns of narrow panels), each panel spanning
// 0.92 to 1.06 of its exact value, one with a long name.
ProfileCaption nine_panels() {
  ProfileCaption c;
  c.seed = 1;
  c.measurement_count = 15;
  c.plain_labels = true;
  for (int j = 0; j < 9; ++j) {
    c.names.push_back(j == 4 ? "a_rather_long_name_x" : "p" + std::to_string(j));
    c.labels.push_back(c.names.back());
    c.exact.push_back(0.05);
    c.estimate.push_back(0.044802);
    c.delta_ceiling.push_back(8.0);
    c.x_low.push_back(0.92);
    c.x_high.push_back(1.06);
    c.standard_errors.push_back(0.01);
  }
  return c;
}

TEST(ProfilePicture, HasOneLegendForTheWholeFigure) {
  const std::string body = profile_picture(nine_panels()).body;
  // Each panel's three curves untitled; the five entries once, beneath.
  EXPECT_EQ(occurrences(body, " notitle"), 27u) << body;
  EXPECT_EQ(occurrences(body, "title 'profile"), 1u);
  EXPECT_EQ(occurrences(body, "title 'exact value'"), 1u);
  EXPECT_EQ(occurrences(body, "\nset key"), 1u);
}

TEST(ProfilePicture, NarrowPanelsLabelFewTicsThatStayApart) {
  const std::string body = profile_picture(nine_panels()).body;
  const std::vector<std::string> steps = values_after(body, "set xtics ");
  ASSERT_EQ(steps.size(), 9u) << "a tic step per panel";
  // A third of 1200 pixels holds at most six labels such as "0.96" with
  // room between them, and a panel needs two to be read at all.
  for (const std::string& step : steps) {
    const double intervals = (1.06 - 0.92) / std::strtod(step.c_str(), nullptr);
    EXPECT_LE(intervals, 6.0) << step;
    EXPECT_GE(intervals, 2.0) << step;
  }
  EXPECT_NE(body.find("set format x '%g'"), std::string::npos);
}

TEST(ProfilePicture, EveryPanelTitleFitsItsThirdOfThePicture) {
  const ProfileCaption caption = nine_panels();
  const std::string body = profile_picture(caption).body;
  // DejaVu Sans is at least 0.55 of its size wide per character on average.
  const std::string title = "a_rather_long_name_x: estimate 0.044802, exact 0.05";
  const size_t at = body.find("set title '" + title + "' font ',");
  ASSERT_NE(at, std::string::npos) << body;
  const int font = std::atoi(body.c_str() + at + std::string("set title '" + title + "' font ',").size());
  EXPECT_LE(0.55 * font * title.size(), 1200.0 / 3 - 60) << font;
  EXPECT_GE(font, 8);
}

}  // namespace
}  // namespace estimator
