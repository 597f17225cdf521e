// The test-suite runner's reading and comparison: a shared case read as its
// files say, the suite's pass rule, and species compared as amounts or
// concentrations as the settings ask.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "cli/sbml_suite_case.h"

namespace estimator {
namespace {

const std::filesystem::path cases = SHARED_DIR "/sbml-test-suite/cases";

TEST(SbmlSuiteCase, ACaseIsReadAndItsOwnResultsPassTheRule) {
  if (!std::filesystem::is_directory(cases)) GTEST_SKIP() << cases << " is absent";
  SuiteCase c;
  std::string problem;
  ASSERT_TRUE(read_suite_case(cases / "00001", c, problem)) << problem;
  EXPECT_EQ(c.duration, 5.0);
  EXPECT_EQ(c.steps, 50);
  EXPECT_EQ(c.columns, (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(c.times.size(), 51u);
  EXPECT_EQ(c.times[1], 0.1);
  EXPECT_EQ(c.amounts.count("S1"), 1u);
  EXPECT_NE(std::find(c.tags.begin(), c.tags.end(), "Amount"), c.tags.end());
  EXPECT_EQ(first_difference(c, c.expected), "");
  // |computed - expected| <= absolute + relative |expected|, just inside and just outside.
  const double e = c.expected[10][1];
  std::vector<std::vector<double>> computed = c.expected;
  computed[10][1] = e + 0.99 * (c.absolute + c.relative * std::fabs(e));
  EXPECT_EQ(first_difference(c, computed), "");
  computed[10][1] = e + 1.01 * (c.absolute + c.relative * std::fabs(e));
  EXPECT_EQ(first_difference(c, computed).rfind("S2 at t = 1: expected ", 0), 0u) << first_difference(c, computed);
  computed[10][1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(first_difference(c, computed), "");
}

TEST(SbmlSuiteCase, SpeciesAreComparedAsAmountsOrConcentrationsAsTheSettingsSay) {
  if (!std::filesystem::is_directory(cases)) GTEST_SKIP() << cases << " is absent";
  SbmlImport model;
  SbmlError error;
  ASSERT_TRUE(import_sbml_file(cases / "00001" / "00001-sbml-l3v2.xml", model, error)) << error.message();
  SuiteCase c;
  c.amounts = {"S1"};
  ExpressionNode value;
  std::string problem;
  ASSERT_TRUE(suite_variable(model, c, "S1", value, problem)) << problem;
  EXPECT_EQ(value.kind, ExpressionNode::Kind::multiply);  // a concentration times its compartment's size
  ASSERT_TRUE(suite_variable(model, c, "S2", value, problem)) << problem;
  EXPECT_EQ(value.kind, ExpressionNode::Kind::state);     // compared as it is, a concentration
  ASSERT_TRUE(suite_variable(model, c, "k1", value, problem)) << problem;
  EXPECT_EQ(value.kind, ExpressionNode::Kind::parameter);
  EXPECT_FALSE(suite_variable(model, c, "nobody", value, problem));
}

}  // namespace
}  // namespace estimator
