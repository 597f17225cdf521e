// The estimator's own standard errors of a study row: the t quantile
// against published values, the jackknife and the inverse information
// against refits of a linear model done by hand, and the claim itself, a
// study whose observed Wald coverage is what the intervals promise.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <random>

#include "design/row_covariance.h"
#include "study/study_summary.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;

TEST(RowCovariance, TheTQuantileMatchesPublishedTables) {
  // Two-sided 95 %: the 0.975 quantiles of the usual tables.
  const struct {
    int dof;
    double quantile;
  } table[] = {{1, 12.7062}, {2, 4.3027}, {3, 3.1824}, {5, 2.5706}, {10, 2.2281}, {30, 2.0423}, {100, 1.9840}};
  for (const auto& c : table) EXPECT_NEAR(student_t_975(c.dof), c.quantile, 5e-5) << c.dof;
  EXPECT_EQ(student_t_975(0), HUGE_VAL);
}

// A straight line y = b0 + b1 x with noise growing along x, one observable:
// its Jacobian is the design itself and the fit is exact in one step, so the
// jackknife must equal the scatter of true refits without each point, and
// the information's covariance s^2 (X^T X)^-1 with s^2 on n - 2 degrees.
TEST(RowCovariance, OnALinearModelTheyAreTheRefitJackknifeAndTheClassicalCovariance) {
  const int n = 12;
  Eigen::MatrixXd x(n, 2);
  Eigen::VectorXd y(n);
  std::mt19937 generator(7);
  std::normal_distribution<double> normal;
  for (int i = 0; i < n; ++i) {
    x(i, 0) = 1.0;
    x(i, 1) = 0.5 * i;
    y(i) = 2.0 + 0.7 * x(i, 1) + (0.1 + 0.2 * x(i, 1)) * normal(generator);
  }
  const auto fit = [](const Eigen::MatrixXd& a, const Eigen::VectorXd& b) -> Eigen::VectorXd {
    return (a.transpose() * a).ldlt().solve(a.transpose() * b);
  };
  const Eigen::VectorXd beta = fit(x, y);
  WeightedJacobian weighted;
  weighted.rows = n;
  weighted.parameters = 2;
  weighted.observables = 1;
  for (int i = 0; i < n; ++i) {
    weighted.residuals.push_back(x.row(i).dot(beta) - y(i));  // model minus measurement
    weighted.jacobian.push_back(x(i, 0));
    weighted.jacobian.push_back(x(i, 1));
  }
  // 1. The refits without each point, and their scatter.
  std::vector<Eigen::VectorXd> refits;
  for (int i = 0; i < n; ++i) {
    Eigen::MatrixXd xi(n - 1, 2);
    Eigen::VectorXd yi(n - 1);
    for (int k = 0, r = 0; k < n; ++k) {
      if (k == i) continue;
      xi.row(r) = x.row(k);
      yi(r++) = y(k);
    }
    refits.push_back(fit(xi, yi));
  }
  Eigen::VectorXd mean = Eigen::VectorXd::Zero(2);
  for (const auto& b : refits) mean += b / n;
  Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
  for (const auto& b : refits) scatter += (b - mean) * (b - mean).transpose();
  scatter *= (n - 1.0) / n;
  const RowCovariance jackknife = row_covariance(weighted, PredictionKind::sandwich, {1.0, 1.0});
  // 2. The classical covariance.
  const double s2 = (x * beta - y).squaredNorm() / (n - 2);
  const Eigen::Matrix2d classical = s2 * (x.transpose() * x).inverse();
  const RowCovariance information = row_covariance(weighted, PredictionKind::information, {1.0, 1.0});
  for (int j = 0; j < 2; ++j) {
    EXPECT_NEAR(jackknife.standard_errors[j], std::sqrt(scatter(j, j)), 1e-12 * std::sqrt(scatter(j, j))) << j;
    EXPECT_NEAR(information.standard_errors[j], std::sqrt(classical(j, j)), 1e-12 * std::sqrt(classical(j, j))) << j;
  }
  EXPECT_EQ(jackknife.degrees_of_freedom, n - 2);
  EXPECT_EQ(jackknife.quantile, student_t_975(n - 2));
  // 3. A parameter the data do not move: no standard errors at all.
  for (size_t i = 1; i < weighted.jacobian.size(); i += 2) weighted.jacobian[i] = 0.0;
  for (const PredictionKind kind : {PredictionKind::sandwich, PredictionKind::information}) {
    const RowCovariance singular = row_covariance(weighted, kind, {1.0, 1.0});
    EXPECT_EQ(singular.standard_errors[0], HUGE_VAL);
    EXPECT_EQ(singular.standard_errors[1], HUGE_VAL);
  }
}

// The claim: on the predator-prey model (40 points, 5 % relative noise,
// two observables with one weight each, the setting where the information's
// intervals cover 66 to 79 %), multistart's and weighted's own Wald
// intervals cover the exact parameters in at least 85 % of 200 replicates
// for every parameter. 400 replicates show 90 to 92 % for multistart; at a
// true 89 % the binomial standard deviation of 200 replicates is 2.2 points,
// so 85 % is two of them below the bar. About 10 s of processor time.
TEST(StudyCoverage, OwnWaldIntervalsCoverOnThePredatorPreyModel) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole studies are too slow under the sanitizers";
#endif
  test_support::ScratchDirectory scratch("coverage");
  const fs::path models = fs::path(EXAMPLES_DIR) / ".." / "models";
  const fs::path study = scratch.path() / "coverage.toml";
  test_support::write_file(study, "model = \"" + (models / "predator_prey.toml").string() +
                                      "\"\n"
                                      "initial_state = [10, 5]\n"
                                      "exact_parameters = [1.1, 0.4, 0.1, 0.4]\n"
                                      "noise_levels = [5]\n"
                                      "measurement_counts = [40]\n"
                                      "replicates = 200\n"
                                      "base_seed = 2026\n"
                                      "noise = \"generated\"\n"
                                      "estimators = [\"multistart\", \"weighted\"]\n"
                                      "starts = 10\n");
  const std::vector<StudyRow> rows = test_support::run_study_rows(study, scratch.path() / "c.db", "0/1", 2);
  ASSERT_EQ(rows.size(), 400u);
  const std::vector<SettingSummary> summaries = summarise(rows, std::vector<double>{1.1, 0.4, 0.1, 0.4});
  ASSERT_EQ(summaries.size(), 2u);
  for (const SettingSummary& s : summaries) {
    ASSERT_EQ(s.with_wald, 200) << estimator_name(s.estimator);
    for (size_t j = 0; j < 4; ++j) EXPECT_GE(s.wald_coverage[j], 0.85) << estimator_name(s.estimator) << " " << j;
  }
  // The information's own intervals, stored beside them, do not cover.
  int covered = 0;
  for (const StudyRow& row : rows) {
    if (row.key.estimator == Estimator::multistart) {
      covered += row.wald_intervals[1].lower <= 0.4 && 0.4 <= row.wald_intervals[1].upper ? 1 : 0;
    }
  }
  EXPECT_LT(covered, 170);
}

}  // namespace
