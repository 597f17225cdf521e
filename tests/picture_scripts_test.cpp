// The gnuplot scripts of the profile and design pictures: what each says
// about its layout, read from the script without drawing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pictures/design_figures.h"
#include "pictures/inspect_figures.h"
#include "pictures/petab_design_figures.h"
#include "pictures/petab_figures.h"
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

// fit.csv of two observables: the first falls from 1 to 1e-4 (four
// decades), the second from 8 to 0.6; rows without a measurement leave
// their fields empty.
const char* const decaying_fit =
    "grid_index,time,exact_a,exact_b,estimate_a,estimate_b,measured_a,measured_b\n"
    "0,0,1,8,1,8,,\n"
    "1,5,0.01,2,0.011,2.1,0.012,1.9\n"
    "2,10,0.0001,0.6,0.00011,0.61,,\n";

// An observable measured in more conditions than a picture draws (23 in a
// published problem): the title says which it shows, and only those are
// drawn, each with its name as written.
TEST(PetabObservablePicture, SaysHowManyOfItsConditionsItDraws) {
  std::vector<std::string> conditions;
  for (int c = 1; c <= 23; ++c) conditions.push_back("model1_data" + std::to_string(c));
  const std::string crowded = petab_observable_picture("observable_a", "obs_a", conditions, {0, 10}, false).body;
  EXPECT_NE(crowded.find("'Observable obs_a (the first 10 of 23 conditions)' noenhanced"), std::string::npos) << crowded;
  EXPECT_NE(crowded.find("title 'model1_data10'"), std::string::npos);
  EXPECT_EQ(crowded.find("model1_data11"), std::string::npos);
  conditions.resize(10);
  const std::string all = petab_observable_picture("observable_a", "obs_a", conditions, {0, 10}, false).body;
  EXPECT_NE(all.find("'Observable obs_a' noenhanced"), std::string::npos) << all;
}

// The PEtab design's bar labels: short ids upright under their bars, a
// few crowded ones slanted, and ids of a published problem's length
// (slanted, they ran left into the trajectory's axis) standing upright.
TEST(PetabDesignPicture, LongParameterIdsStandUprightBeneathTheirBars) {
  struct Case {
    std::vector<std::string> parameters;
    const char* rotation;
  };
  const Case cases[] = {
      {{"k", "scale"}, ""},
      {{"k_on_1", "k_on_2", "k_on_3", "k_on_4", "k_on_5", "k_on_6", "k_on_7", "k_on_8"}, " rotate by 40 right"},
      {{"rate_constant_of_decay_in_control_cells", "fluorescence_scale_factor"}, " rotate by 90 right"},
  };
  for (const Case& c : cases) {
    PetabDesignCaption caption;
    caption.observable = "obs";
    caption.condition = "cond";
    caption.criterion = "d";
    caption.points = 3;
    caption.parameters = c.parameters;
    const std::string body = petab_design_picture(caption).body;
    EXPECT_NE(body.find(") font ',11' noenhanced" + std::string(c.rotation) + "\n"), std::string::npos)
        << c.parameters.front() << ": " << body;
  }
}

TEST(FitPicture, AnObservableSpanningMoreThanThreeDecadesOfPositiveValuesGetsALogAxis) {
  EXPECT_EQ(decade_spanning_observables(decaying_fit, 2), (std::vector<bool>{true, false}));
  const struct {
    const char* csv;
    bool spans;
  } cases[] = {
      {"grid_index,time,exact,estimate,measured\n0,0,1,1,\n1,1,0.0011,0.0011,0.0011\n", false},  // 909 times
      {"grid_index,time,exact,estimate,measured\n0,0,1,1,\n1,1,0.0001,0.0001,-0.0002\n", false},  // a measurement below 0
      {"grid_index,time,exact,estimate,measured\n0,0,1,1,\n1,1,0,0,\n", false},                    // a zero
      {"grid_index,time,exact,estimate,measured\n0,0,1,1,\n1,1,0.0001,nan,\n", false},             // not finite
      {"grid_index,time,exact,estimate,measured\n0,0,1,1,\n1,1,0.0009,0.0009,\n", true},
      {"grid_index,time,exact,estimate,measured\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decade_spanning_observables(c.csv, 1), std::vector<bool>{c.spans}) << c.csv;
  FitCaption caption;
  caption.parameters = {"k", "c"};
  caption.observables = {"a", "b"};
  caption.estimate = {0.5, 2.0};
  caption.relative_errors = {0.0, 0.0};
  caption.log_axes = decade_spanning_observables(decaying_fit, 2);
  const std::string body = fit_picture(caption).body;
  // The first panel on a log axis, labelled so; the second linear again.
  const size_t first = body.find("set ylabel 'a (log scale)'"), second = body.find("set ylabel 'b'");
  ASSERT_NE(first, std::string::npos) << body;
  ASSERT_NE(second, std::string::npos) << body;
  EXPECT_LT(body.rfind("\nset logscale y", first), first);
  EXPECT_GT(body.rfind("\nunset logscale y", second), first);
}

TEST(FitPicture, EstimatesOnABoundAreMarkedAndTheMarksExplained) {
  EXPECT_EQ(bound_side(0.5, 0.5, 1.5), "lower");
  EXPECT_EQ(bound_side(1.497, 0.5, 1.5), "upper");  // within 0.5 % of the box's width
  EXPECT_EQ(bound_side(1.49, 0.5, 1.5), "");
  EXPECT_EQ(bound_side(0.002, 0.001, 10.0), "lower");  // a box of one's own
  FitCaption caption;
  caption.parameters = {"k", "c", "d"};
  caption.observables = {"a"};
  caption.estimate = {0.5, 1.0, 1.5};
  caption.relative_errors = {0.5, 0.0, 0.5};
  caption.bound_sides = {"lower", "", "upper"};
  const std::string body = fit_picture(caption).body;
  // gnuplot_string writes each line as a quoted piece joined by "\n".
  const std::string next = "'.\"\\n\".'";
  EXPECT_NE(body.find("'k = 0.5  (50.0 %)  ▼" + next + "c = 1  (0.0 %)" + next + "d = 1.5  (50.0 %)  ▲" + next +
                      "▼ at the lower bound" + next + "▲ at the upper bound'"),
            std::string::npos)
      << body;
  caption.bound_sides = {"", "", ""};
  EXPECT_EQ(fit_picture(caption).body.find("bound"), std::string::npos);
}

// Multistart's reweighting iterations of 20, 6, 5, ..., 0 solver steps:
// each is drawn one step after the one before it ended, not all from x = 0.
TEST(ConvergencePicture, TheLeastSquaresIterationsStandOneAfterAnother) {
  InspectCaption caption;
  caption.estimator = "multistart";
  caption.starts = 3;
  caption.last_step = {20, 6, 5, 4, 3, 3, 2, 0, 0, 1};
  const std::string body = convergence_picture(caption).body;
  int start = 0;
  for (int s = 0; s < ols_iteration_limit; ++s) {
    const std::string x = s == 0 ? "$2" : "$2 + " + std::to_string(start);
    const std::string line = "using ($1 == " + std::to_string(s + 1) + " ? " + x + " : NaN)";
    EXPECT_EQ(occurrences(body, line), 1u) << line << "\n" << body;
    start += caption.last_step[static_cast<size_t>(s)] + 1;
  }
  // The genetic searches each begin afresh at generation 0.
  caption.estimator = "genetic";
  caption.generations = {600, 700, 550, 800, 500, 520, 510, 530, 540, 560};
  const std::string genetic = convergence_picture(caption).body;
  for (int s = 1; s <= ols_iteration_limit; ++s) {
    EXPECT_EQ(occurrences(genetic, "using ($1 == " + std::to_string(s) + " ? $2 : NaN)"), 1u) << s;
  }
}

}  // namespace
}  // namespace estimator
