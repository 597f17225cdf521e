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

// A 5-point design of the built-in model: four points within 0.3 of one
// another, one at t = 0.02 where the even plan measures too.
DesignCaption five_point_design() {
  DesignCaption c;
  c.points = 5;
  c.criterion = "d";
  c.level = 1.0;
  c.compared_count = 4;
  c.designed_times = {40.2, 0.02, 40.0, 40.3, 40.1};
  return c;
}

TEST(DesignPicture, CountsTheDesignTimesTooCloseToTellApart) {
  const std::vector<TimeCluster> clusters = time_clusters(five_point_design().designed_times, 100.0);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].count, 1);
  EXPECT_EQ(clusters[1].count, 4);
  EXPECT_EQ(clusters[1].first, 40.0);
  EXPECT_EQ(clusters[1].last, 40.3);
  // Times 2 % of the run apart are two marks.
  EXPECT_EQ(time_clusters({10.0, 12.0}, 100.0).size(), 2u);
  const std::string body = design_picture(five_point_design()).body;
  // The count once on each of the three observables' panels, never a lone point's.
  EXPECT_EQ(occurrences(body, "('×4') with labels"), 3u) << body;
  EXPECT_EQ(occurrences(body, "×1"), 0u);
}

TEST(DesignPicture, APointAtTheStartIsDrawnInsideTheFrameOverTheEvenPlansCircle) {
  const std::string body = design_picture(five_point_design()).body;
  const std::vector<std::string> ranges = values_after(body, "set xrange [");
  ASSERT_FALSE(ranges.empty());
  EXPECT_LT(std::strtod(ranges.front().c_str(), nullptr), 0.0) << ranges.front();
  // Designed points after the even plan's in each panel: drawn on top.
  EXPECT_LT(body.find("title 'even 4'"), body.find("title 'designed'"));
}

TEST(DesignPicture, AfterACheckingStudyTheObservedErrorsStandBesideThePredicted) {
  DesignCaption checked = five_point_design();
  checked.observed_replicates = 8;
  const std::string body = design_picture(checked).body;
  // design_summary.csv: plan, points, two criteria, then per parameter the
  // predicted, the other kind's, the observed ARE and the observed RMS.
  for (const char* column : {"? $17 : NaN", "? $18 : NaN", "? $19 : NaN", "? $20 : NaN"}) {
    EXPECT_EQ(occurrences(body, column), 2u) << column << " for the designed and the even plan";
  }
  EXPECT_EQ(occurrences(body, "title 'observed RMS (8 replicates)'"), 1u);
  const std::string unchecked = design_picture(five_point_design()).body;
  EXPECT_EQ(unchecked.find("$17"), std::string::npos);
  EXPECT_EQ(unchecked.find("observed"), std::string::npos);
}

}  // namespace
}  // namespace estimator
