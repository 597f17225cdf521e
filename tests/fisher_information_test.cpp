// The Fisher information: its formula on Jacobians with a known answer,
// the exact Jacobian's information against central differences on real
// measurements, and the singular cases reported without NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include "common/number_text.h"
#include "estimation/residual_jacobian.h"
#include "profile/fisher_information.h"
#include "test_support.h"

using test_support::example_exact_parameters;
using test_support::example_initial_state;
using test_support::MeasuredFixture;

namespace {

const double variances[3] = {40.0, 2.5, 0.01};

// Four residuals, residual j moving only with parameter j at rate s_j:
// information (n / 11) s_j^2 on the diagonal, so SE_j = sqrt(11 / n) / s_j.
std::vector<double> diagonal_jacobian(const parameter_set& rates) {
  std::vector<double> j(parameter_count * parameter_count, 0.0);
  for (int r = 0; r < parameter_count; ++r) j[r * parameter_count + r] = rates[r];
  return j;
}

TEST(FisherInformation, GivesTheKnownErrorsAndNamesTheWeakestDirection) {
  const parameter_set rates = {100.0, 50.0, 0.5, 20.0};
  const FisherInformation f = fisher_from_jacobian(diagonal_jacobian(rates).data(), 4, example_exact_parameters, 15);
  ASSERT_TRUE(f.regular) << f.status;
  for (int j = 0; j < parameter_count; ++j) {
    EXPECT_NEAR(f.standard_errors[j], std::sqrt(11.0 / 15.0) / rates[j], 1e-12 * f.standard_errors[j]);
    EXPECT_NEAR(f.correlation[j][(j + 1) % 4], 0.0, 1e-15);
  }
  // Scaled by |exact|: k_1 (0.8 x 0.5) is the weakest, alone.
  EXPECT_EQ(f.weakest_direction, "k_1 100 %");
  EXPECT_NEAR(f.eigenvalues[0], 15.0 / 11.0 * std::pow(0.5 * 0.8, 2), 1e-12);
  const WaldInterval wald = wald_interval_95(0.8, f.standard_errors[2]);
  EXPECT_EQ(wald.lower, 0.8 - 1.96 * f.standard_errors[2]);
  EXPECT_EQ(wald.upper, 0.8 + 1.96 * f.standard_errors[2]);
}

// Residuals that move two parameters at once, worked by hand: J^T J is
// [[1, 1], [1, 2]] for the lambdas and [[5, 1], [1, 1]] for the rates, so
// (J^T J)^-1 is [[2, -1], [-1, 1]] and [[1, -1], [-1, 5]] / 4; with n = 22
// the covariance is half of that.
TEST(FisherInformation, OfACoupledJacobianGivesTheHandWorkedCovarianceAndCorrelations) {
  const std::vector<double> jacobian = {1, 1, 0, 0,  //
                                        0, 1, 0, 0,  //
                                        0, 0, 2, 0,  //
                                        0, 0, 1, 1};
  const FisherInformation f = fisher_from_jacobian(jacobian.data(), 4, example_exact_parameters, 22);
  ASSERT_TRUE(f.regular) << f.status;
  const parameter_set variances = {1.0, 0.5, 0.125, 0.625};
  for (int j = 0; j < parameter_count; ++j) {
    EXPECT_NEAR(f.standard_errors[j], std::sqrt(variances[j]), 1e-14) << parameter_names[j];
  }
  EXPECT_EQ(f.information[0][1], 2.0);
  EXPECT_EQ(f.information[2][2], 10.0);
  ASSERT_TRUE(f.correlations_defined);
  const double coupled[2] = {-1.0 / std::sqrt(2.0), -1.0 / std::sqrt(5.0)};
  for (const auto& [a, b, r] : {std::tuple{0, 1, coupled[0]}, {2, 3, coupled[1]}, {0, 2, 0.0}, {1, 3, 0.0}}) {
    EXPECT_NEAR(f.correlation[a][b], r, 1e-14) << a << "," << b;
    EXPECT_NEAR(f.correlation[b][a], r, 1e-14) << b << "," << a;
  }
  for (int j = 0; j < parameter_count; ++j) EXPECT_NEAR(f.correlation[j][j], 1.0, 1e-14);
}

// Condition numbers of the scaled information on either side of the 1e12
// that separates regular from ill-conditioned: each parameter's rate is
// scaled / |exact|, so the scaled information is diag(scaled^2).
TEST(FisherInformation, IsRegularUpToAConditionNumberOf1e12) {
  for (const auto& [condition, regular] : {std::pair{1e11, true}, {0.999e12, true}, {1.001e12, false}}) {
    SCOPED_TRACE(condition);
    parameter_set rates{};
    for (int j = 0; j < parameter_count; ++j) rates[j] = (j == 1 ? std::sqrt(condition) : 1.0) / example_exact_parameters[j];
    const FisherInformation f = fisher_from_jacobian(diagonal_jacobian(rates).data(), 4, example_exact_parameters, 11);
    EXPECT_NEAR(f.condition_number, condition, 1e-6 * condition);
    EXPECT_EQ(f.regular, regular) << f.status;
    EXPECT_EQ(std::isfinite(f.standard_errors[0]), regular);
  }
}

TEST(FisherInformation, ReportsSingularAndIllConditionedMatricesWithInfiniteErrorsAndNoNaN) {
  struct Case {
    const char* name;
    std::vector<double> jacobian;
    int rows;
    int measurement_count;
  };
  const Case cases[] = {
      {"no residuals: a count without a sampling plan", {}, 0, 5},
      {"one parameter never moves", diagonal_jacobian({1.0, 1.0, 0.0, 1.0}), 4, 15},
      {"condition number above 1e12", diagonal_jacobian({1e7, 1.0, 1.0, 1e7 * 0.8}), 4, 15},
      {"overflowing derivatives", diagonal_jacobian({INFINITY, 1.0, 1.0, 1.0}), 4, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FisherInformation f = fisher_from_jacobian(c.jacobian.data(), c.rows, example_exact_parameters, c.measurement_count);
    EXPECT_FALSE(f.regular);
    for (const double se : f.standard_errors) EXPECT_EQ(se, INFINITY);
    const WaldInterval wald = wald_interval_95(0.1, f.standard_errors[0]);
    EXPECT_EQ(wald.lower, -INFINITY);
    EXPECT_EQ(wald.upper, INFINITY);
    const std::string csv = fisher_csv(f, example_exact_parameters);
    EXPECT_EQ(csv.find("nan"), std::string::npos) << csv;
    EXPECT_NE(csv.find("undefined"), std::string::npos) << csv;
  }
}

TEST(FisherInformation, ACountWithoutASamplingPlanIsReportedSingularWithoutNaN) {
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 5);
  const FisherInformation f =
      fisher_information(fixture->context(), variances, example_exact_parameters, example_exact_parameters);
  EXPECT_FALSE(f.regular);
  EXPECT_NE(f.status.find("singular"), std::string::npos) << f.status;
  EXPECT_EQ(fisher_csv(f, example_exact_parameters).find("nan"), std::string::npos);
}

// Central differences of the plain residuals, step 1e-5 relative, assembled
// into J^T J the same way.
TEST(FisherInformation, MatchesTheInformationOfACentralDifferenceJacobian) {
  for (const int count : {15, 8}) {
    SCOPED_TRACE(count);
    const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, count);
    const parameter_set p = {0.104, 0.31, 0.83, 0.097};
    const int n = weighted_residual_count(fixture->plan);
    const auto scales = residual_scales(variances);
    std::vector<double> jacobian(static_cast<size_t>(n) * parameter_count);
    for (int j = 0; j < parameter_count; ++j) {
      parameter_set up = p, down = p;
      up[j] += 1e-5 * p[j];
      down[j] -= 1e-5 * p[j];
      std::vector<double> r_up(max_residual_count), r_down(max_residual_count);
      weighted_residuals(fixture->context(), scales, up, r_up.data());
      weighted_residuals(fixture->context(), scales, down, r_down.data());
      for (int i = 0; i < n; ++i) jacobian[i * parameter_count + j] = (r_up[i] - r_down[i]) / (up[j] - down[j]);
    }
    const FisherInformation by_differences = fisher_from_jacobian(jacobian.data(), n, example_exact_parameters, count);
    const FisherInformation exact = fisher_information(fixture->context(), variances, p, example_exact_parameters);
    ASSERT_TRUE(exact.regular) << exact.status;
    for (int a = 0; a < parameter_count; ++a) {
      for (int b = 0; b < parameter_count; ++b) {
        const double scale = std::sqrt(exact.information[a][a] * exact.information[b][b]);
        EXPECT_NEAR(exact.information[a][b], by_differences.information[a][b], 1e-4 * scale) << a << "," << b;
      }
      EXPECT_NEAR(exact.standard_errors[a], by_differences.standard_errors[a], 1e-4 * exact.standard_errors[a]);
    }
  }
}

}  // namespace

namespace {

// Per-point variances equal to the per-observable ones are the same weights:
// the same information bit for bit. Halving one point's variance raises the
// information; a point without weight (+infinity) takes its terms out.
TEST(FisherInformation, PerPointWeightsReduceToThePerObservableOnesAndCarryThePrediction) {
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 15);
  std::vector<double> point_variances;
  for (int p = 0; p < 15; ++p) point_variances.insert(point_variances.end(), variances, variances + 3);
  const parameter_set estimate{0.101, 0.33, 0.79, 0.1};
  const FisherInformation same = fisher_information_point_weighted(fixture->context(), point_variances.data(),
                                                                   estimate, example_exact_parameters);
  const FisherInformation reference =
      fisher_information(fixture->context(), variances, estimate, example_exact_parameters);
  EXPECT_EQ(same.information, reference.information);
  EXPECT_EQ(same.standard_errors, reference.standard_errors);
  point_variances[0] = variances[0] / 2.0;
  EXPECT_GT(fisher_information_point_weighted(fixture->context(), point_variances.data(), estimate,
                                              example_exact_parameters).information[0][0],
            reference.information[0][0]);
  point_variances[0] = INFINITY;
  EXPECT_LT(fisher_information_point_weighted(fixture->context(), point_variances.data(), estimate,
                                              example_exact_parameters).information[0][0],
            reference.information[0][0]);
  // fisher.csv ends with the estimator's own prediction when given one.
  const PredictedErrors predicted{"sandwich", 5.0, {0.01, 0.2, 0.02, 1.5}};
  const std::string csv = fisher_csv(reference, example_exact_parameters, &predicted);
  EXPECT_NE(csv.find("\npredicted_relative_standard_error,,\"sandwich at the exact parameters, noise 5 %\",0.01,0.20000000000000001,0.02,1.5\n"
                     "predicted_standard_error,,\"sandwich at the exact parameters, noise 5 %\","),
            std::string::npos)
      << csv;
  EXPECT_EQ(fisher_csv(reference, example_exact_parameters).find("predicted"), std::string::npos);
}

}  // namespace
