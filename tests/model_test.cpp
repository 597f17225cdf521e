/*
 * Pins the built-in six-state model, first its slopes at two simple states and then the
 * Runge-Kutta integration built on them. Each integration test goes through one helper, which
 * fills six rows with a marker, has the integrator write into them and returns them for inspection
 * by column. With state and parameters all zero, only y5 moves, on a linear equation with a known
 * solution, and that case carries the closed-form and order checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/integrate_trajectory.h"
#include "model/model_derivatives.h"
#include "model/trajectory.h"

using namespace estimator;

namespace {

// Integrates from `initial` with `parameters` over [0, T] in `steps` steps.
std::vector<std::vector<double>> integrate(const state_vector& initial, const parameter_set& parameters,
                                           int steps, double T, int row_length) {
  // The marker -7.0 shows which entries were never written. The row length must be at least steps
  // + 1, since the integrator writes a column for the start and one after each step.
  std::vector<std::vector<double>> rows(6, std::vector<double>(row_length, -7.0));
  double* row_pointers[6];
  for (int r = 0; r < 6; ++r) row_pointers[r] = rows[r].data();
  Rk4Workspace w;
  integrate_trajectory(6, initial.data(), steps, T, parameters.data(), w.S1, w.S2, w.S3, w.S4, w.Z, row_pointers);
  return rows;
}

TEST(ModelDerivatives, AllZeroStateHasOnlyTheConstantSourceOfY5) {
  const double zeros[6] = {}, no_parameters[4] = {};
  double d[6];
  model_derivatives(zeros, no_parameters, d);
  for (int r = 0; r < 5; ++r) EXPECT_EQ(d[r], 0.0) << "y" << r;
  EXPECT_EQ(d[5], 0.001);
}

TEST(ModelDerivatives, AllOnesStateGivesTheHandComputedSlopes) {
  const double ones[6] = {1, 1, 1, 1, 1, 1}, unit_parameters[4] = {1, 1, 1, 1};
  double d[6];
  model_derivatives(ones, unit_parameters, d);
  // Sums of a few terms each: a few ulps of the exact decimal values.
  const double tolerance = 1e-12;
  EXPECT_NEAR(d[0], 99.989, tolerance);
  EXPECT_NEAR(d[1], -0.91, tolerance);
  EXPECT_NEAR(d[2], -0.709, tolerance);
  EXPECT_NEAR(d[3], 0.29, tolerance);
  EXPECT_NEAR(d[4], 125.999, tolerance);
  EXPECT_NEAR(d[5], 0.6 / 2.1 + 0.001 - 0.2 - 0.1, tolerance);
}

TEST(IntegrateTrajectory, OneStepFromAllOnesMatchesTheTenDecimalValues) {
  const auto y = integrate({1, 1, 1, 1, 1, 1}, {1, 1, 1, 1}, 1, 0.01, 2);
  // The tolerance is half a unit of the tenth decimal place, 0.5e-10, plus a little for rounding
  // in the run.
  const double expected[6] = {1.9998250034, 0.9850042731, 0.9929500875, 1.0087719950, 2.1758103887, 0.9998671652};
  for (int r = 0; r < 6; ++r) EXPECT_NEAR(y[r][1], expected[r], 0.6e-10) << "y" << r;
}

TEST(IntegrateTrajectory, ColumnZeroIsTheInitialStateAndNothingBeyondColumnNIsWritten) {
  const state_vector initial = {500, 1.5, 5, 0.02, 30, 0.02};
  // One column more than the grid holds, so that a write just past the end lands in the marker and
  // not outside the buffer.
  const auto y = integrate(initial, {0.1, 0.3198, 0.8, 0.1}, step_count, final_time, grid_point_count + 1);
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(y[r][0], initial[r]);
    EXPECT_EQ(y[r][grid_point_count], -7.0) << "row " << r << " written beyond column N";
    EXPECT_TRUE(std::isfinite(y[r][step_count]));
  }
}

TEST(IntegrateTrajectory, ZeroStateFollowsTheClosedFormOfY5OnTheRunGrid) {
  const auto y = integrate({}, {}, step_count, final_time, grid_point_count);
  const int columns[] = {100, 1000, 10000};
  for (const int j : columns) {
    const double t = j * 0.01;
    for (int r = 0; r < 5; ++r) EXPECT_EQ(y[r][j], 0.0);
    // RK4 on a linear equation at h = 0.01 is exact to rounding.
    EXPECT_NEAR(y[5][j], 0.01 * (1.0 - std::exp(-t / 10.0)), 1e-16) << "t = " << t;
  }
  EXPECT_NEAR(y[5][100], 0.000951625819640, 1e-15);
  EXPECT_NEAR(y[5][1000], 0.00632120558829, 1e-14);
  EXPECT_NEAR(y[5][10000], 0.00999954600070, 1e-14);
}

TEST(IntegrateTrajectory, IsFourthOrderAccurate) {
  // y5' = 0.001 - 0.1 y5 from 0 has the exact solution 0.01 (1 - e^(-t/10)).
  // Halving the step must cut the error at T by about 2^4 = 16.
  const double T = 100.0, exact = 0.01 * (1.0 - std::exp(-T / 10.0));
  double previous_error = 0.0;
  for (const int steps : {100, 200, 400}) {
    const auto y = integrate({}, {}, steps, T, steps + 1);
    const double error = std::fabs(y[5][steps] - exact);
    if (previous_error > 0.0) {
      // The first pass only records its error. Third order would give a ratio near 8 and fifth
      // near 32, so the window from 14 to 18 singles out fourth order.
      const double ratio = previous_error / error;
      EXPECT_GT(ratio, 14.0) << steps << " steps";
      EXPECT_LT(ratio, 18.0) << steps << " steps";
    }
    previous_error = error;
  }
}

TEST(IntegrateTrajectory, DivergingIntegrationStillFillsEveryColumn) {
  // y2 + y3 = -0.1 makes the first quotient of y5' divide by zero.
  const auto y = integrate({1, 1, -0.05, -0.05, 1, 1}, {0.1, 0.3198, 0.8, 0.1}, 100, 1.0, 101);
  // An integrator that stopped early would leave the finite marker in column 100 and fail here.
  EXPECT_FALSE(std::isfinite(y[5][1]));
  EXPECT_FALSE(std::isfinite(y[5][100]));
}

}  // namespace
