#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "estimation/least_squares_solver.h"
#include "estimation/residual_jacobian.h"
#include "common/number_text.h"
#include "measurements/weighted_functional.h"
#include "test_support.h"

using test_support::example_exact_parameters;
using test_support::example_initial_state;
using test_support::MeasuredFixture;

namespace {

const double unequal_variances[3] = {40.0, 2.5, 0.01};

parameter_set scaled(const parameter_set& p, const parameter_set& factors) {
  parameter_set q{};
  for (int j = 0; j < parameter_count; ++j) q[j] = p[j] * factors[j];
  return q;
}

TEST(WeightedResiduals, AreExactlyZeroAtTheExactParametersWithoutNoise) {
  for (const int count : {15, 8, 4}) {
    const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, count, 0.0);
    std::vector<double> r(max_residual_count, 1.0), jacobian(max_residual_count * parameter_count);
    weighted_residuals(fixture->context(), residual_scales(unequal_variances), example_exact_parameters, r.data());
    for (int i = 0; i < weighted_residual_count(fixture->plan); ++i) EXPECT_EQ(r[i], 0.0) << count << " points, " << i;
  }
}

TEST(WeightedResiduals, SquaresAddUpToTheFunctionalAndBothPathsAgree) {
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 15);
  const parameter_set p = scaled(example_exact_parameters, {1.2, 0.8, 0.9, 1.3});
  const auto scales = residual_scales(unequal_variances);
  std::vector<double> plain(max_residual_count), with_jacobian(max_residual_count),
      jacobian(max_residual_count * parameter_count);
  weighted_residuals(fixture->context(), scales, p, plain.data());
  weighted_residuals_and_jacobian(fixture->context(), scales, p, with_jacobian.data(), jacobian.data());
  double sum = 0.0;
  for (int i = 0; i < weighted_residual_count(fixture->plan); ++i) {
    sum += plain[i] * plain[i];
    EXPECT_NEAR(with_jacobian[i], plain[i], 1e-12 * (std::fabs(plain[i]) + 1e-12)) << i;
  }
  auto buffers = std::make_unique<EvaluationBuffers>();
  integrate_parameter_set(fixture->context(), p, *buffers);
  const double functional = weighted_functional(buffers->model_trajectory.rows(), fixture->measured.rows(),
                                                unequal_variances, fixture->plan);
  EXPECT_NEAR(sum, functional, 1e-12 * functional);
}

// Central differences of the plain residuals, step 1e-5 relative: their
// truncation error is about 1e-10 of an entry, far below the tolerance.
TEST(WeightedResidualJacobian, MatchesCentralDifferencesOfTheDiscretisedModel) {
  for (const int count : {15, 4}) {
    const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, count);
    const auto scales = residual_scales(unequal_variances);
    const int n = weighted_residual_count(fixture->plan);
    for (const parameter_set& factors : {parameter_set{1, 1, 1, 1}, parameter_set{0.6, 1.4, 1.2, 0.55},
                                         parameter_set{1.45, 0.52, 0.7, 1.3}}) {
      const parameter_set p = scaled(example_exact_parameters, factors);
      std::vector<double> r(max_residual_count), jacobian(max_residual_count * parameter_count);
      weighted_residuals_and_jacobian(fixture->context(), scales, p, r.data(), jacobian.data());
      for (int j = 0; j < parameter_count; ++j) {
        const double step = 1e-5 * p[j];
        parameter_set up = p, down = p;
        up[j] += step;
        down[j] -= step;
        std::vector<double> r_up(max_residual_count), r_down(max_residual_count);
        weighted_residuals(fixture->context(), scales, up, r_up.data());
        weighted_residuals(fixture->context(), scales, down, r_down.data());
        double column_size = 0.0;
        for (int i = 0; i < n; ++i) column_size = std::max(column_size, std::fabs(jacobian[i * parameter_count + j]));
        ASSERT_GT(column_size, 0.0);
        for (int i = 0; i < n; ++i) {
          const double difference = (r_up[i] - r_down[i]) / (up[j] - down[j]);
          EXPECT_NEAR(jacobian[i * parameter_count + j], difference, 1e-6 * column_size)
              << count << " points, residual " << i << ", parameter " << j;
        }
      }
    }
  }
}

}  // namespace

namespace {

double largest_relative_difference(const parameter_set& a, const parameter_set& b) {
  double largest = 0.0;
  for (int j = 0; j < parameter_count; ++j) largest = std::max(largest, std::fabs(a[j] - b[j]) / std::fabs(b[j]));
  return largest;
}

TEST(LeastSquaresFit, RecoversTheExactParametersFromNoiseFreeMeasurements) {
  for (const int count : {15, 8}) {
    const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, count, 0.0);
    auto buffers = std::make_unique<EvaluationBuffers>();
    const double variances[3] = {1.0, 1.0, 1.0};
    const LeastSquaresFit fit = fit_least_squares(fixture->context(), variances, example_exact_parameters,
                                                  scaled(example_exact_parameters, {1.1, 0.9, 1.05, 0.95}), {}, *buffers);
    ASSERT_TRUE(fit.usable) << fit.failure_reason;
    EXPECT_LT(largest_relative_difference(fit.estimate, example_exact_parameters), 1e-10) << count;
    EXPECT_LT(fit.functional, 1e-20);
  }
}

// The gradient of the functional, 2 J^T r, at `p`.
parameter_set functional_gradient(const MeasurementContext& context, const double* variances, const parameter_set& p) {
  std::vector<double> r(max_residual_count), jacobian(max_residual_count * parameter_count);
  weighted_residuals_and_jacobian(context, residual_scales(variances), p, r.data(), jacobian.data());
  parameter_set g{};
  for (int i = 0; i < weighted_residual_count(context.plan); ++i) {
    for (int j = 0; j < parameter_count; ++j) g[j] += 2.0 * jacobian[i * parameter_count + j] * r[i];
  }
  return g;
}

// The optimality conditions of a bounded minimum: a parameter strictly
// inside the box has a zero gradient (its relative change moves the
// functional by less than `flatness` of it); one on a bound sits exactly on
// it, with the gradient pushing outward. Returns the parameters on a bound.
// (A converged fit of the weakly determined example below still shows 1e-5:
// the floor of the discretised model's rounding; a fit stopped at Ceres'
// default tolerances shows 3e-2.)
std::vector<int> expect_bounded_minimum(const MeasurementContext& context, const double* variances,
                                        const LeastSquaresFit& fit, double flatness) {
  const parameter_set g = functional_gradient(context, variances, fit.estimate);
  std::vector<int> on_bound;
  for (int j = 0; j < parameter_count; ++j) {
    const double low = box_low(example_exact_parameters[j]), high = box_high(example_exact_parameters[j]);
    const double p = fit.estimate[j];
    EXPECT_TRUE(p >= low && p <= high) << parameter_names[j];
    if (p == low) {
      EXPECT_GT(g[j], 0.0) << parameter_names[j] << " on its low bound";
      on_bound.push_back(j);
    } else if (p == high) {
      EXPECT_LT(g[j], 0.0) << parameter_names[j] << " on its high bound";
      on_bound.push_back(j);
    } else {
      // Not near a bound either: a point a rounding error inside one counts as off it.
      EXPECT_GT(std::min(p - low, high - p), 1e-9 * std::fabs(p)) << parameter_names[j] << " just inside a bound";
      EXPECT_LE(std::fabs(g[j] * p), flatness * fit.functional + 1e-300) << parameter_names[j];
    }
  }
  return on_bound;
}

// Four noisy points leave lambda_2 and k_2 weakly determined: a loose stop
// would leave them wherever the flat valley slowed the steps down.
TEST(LeastSquaresFit, EndsWhereTheGradientOfAWeaklyDeterminedFitVanishes) {
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 4, 0.02);
  auto buffers = std::make_unique<EvaluationBuffers>();
  const double variances[3] = {30.0, 0.5, 1e-4};
  const parameter_set start = scaled(example_exact_parameters, {0.8, 1.3, 1.2, 1.25});
  const LeastSquaresFit fit = fit_least_squares(fixture->context(), variances, example_exact_parameters, start, {}, *buffers);
  ASSERT_TRUE(fit.usable) << fit.failure_reason;
  EXPECT_GT(fit.functional, 0.0);
  EXPECT_EQ(expect_bounded_minimum(fixture->context(), variances, fit, 1e-4), std::vector<int>{});
}

// Measurements made with k_2 at 1.8 times the value the box is built on: the
// best fit inside the box holds k_2 exactly on its high end, pushed outward,
// and the other three at a true minimum of the rest.
TEST(LeastSquaresFit, PinsAParameterWhoseMinimumLiesOutsideTheBoxOnThatBound) {
  const auto fixture = std::make_unique<MeasuredFixture>(
      example_initial_state, scaled(example_exact_parameters, {1.0, 1.0, 1.0, 1.8}), 15, 0.0);
  auto buffers = std::make_unique<EvaluationBuffers>();
  const double variances[3] = {1.0, 1.0, 1.0};
  const LeastSquaresFit fit =
      fit_least_squares(fixture->context(), variances, example_exact_parameters, example_exact_parameters, {}, *buffers);
  ASSERT_TRUE(fit.usable) << fit.failure_reason;
  EXPECT_GT(fit.functional, 0.0);
  EXPECT_EQ(expect_bounded_minimum(fixture->context(), variances, fit, 1e-4), std::vector<int>{3});
  EXPECT_EQ(fit.estimate[3], box_high(example_exact_parameters[3]));
}

// Noise-free measurements from the exact parameters, fits started on corners
// of the box: every parameter starts on a bound, and each must leave it.
// (Not from every corner: from (0.5, 1.5, 0.5, 1.5) the fit ends in another
// basin, a true bounded minimum with lambda_2 on its high end, pushed
// outward; starts drawn across the box are the multistart's answer to that.)
TEST(LeastSquaresFit, LeavesTheBoundsItStartsOnWhenTheMinimumLiesInside) {
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 15, 0.0);
  auto buffers = std::make_unique<EvaluationBuffers>();
  const double variances[3] = {1.0, 1.0, 1.0};
  for (const parameter_set& corner : {parameter_set{0.5, 0.5, 0.5, 0.5}, parameter_set{1.5, 1.5, 1.5, 1.5},
                                      parameter_set{1.5, 0.5, 1.5, 0.5}}) {
    SCOPED_TRACE(testing::Message() << corner[0] << " " << corner[1] << " " << corner[2] << " " << corner[3]);
    const LeastSquaresFit fit = fit_least_squares(fixture->context(), variances, example_exact_parameters,
                                                  scaled(example_exact_parameters, corner), {}, *buffers);
    ASSERT_TRUE(fit.usable) << fit.failure_reason;
    EXPECT_LT(largest_relative_difference(fit.estimate, example_exact_parameters), 1e-10);
  }
}

// A caller's held parameter on its bound, with the gradient pointing into
// the box (the measurements' value lies inside): the other three move, it
// does not.
TEST(LeastSquaresFit, AHeldParameterOnABoundWithAnInwardGradientStaysExactlyPut) {
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 15, 0.0);
  auto buffers = std::make_unique<EvaluationBuffers>();
  const double variances[3] = {1.0, 1.0, 1.0};
  for (const int held : {0, 2}) {
    SCOPED_TRACE(parameter_names[held]);
    parameter_set start = scaled(example_exact_parameters, {1.1, 0.9, 1.05, 0.95});
    start[held] = box_low(example_exact_parameters[held]);
    ASSERT_LT(functional_gradient(fixture->context(), variances, start)[held], 0.0) << "the gradient points inward";
    LeastSquaresOptions options;
    options.held_parameters = 1u << held;
    const LeastSquaresFit fit =
        fit_least_squares(fixture->context(), variances, example_exact_parameters, start, options, *buffers);
    ASSERT_TRUE(fit.usable) << fit.failure_reason;
    EXPECT_EQ(fit.estimate[held], start[held]);
    for (int j = 0; j < parameter_count; ++j) {
      if (j != held) {
        EXPECT_NE(fit.estimate[j], start[j]) << parameter_names[j];
      }
    }
  }
}

TEST(LeastSquaresFit, ANonFiniteStartIsAnUnusableFitWithItsReason) {
  const auto fixture = std::make_unique<MeasuredFixture>(test_support::diverging_initial_state,
                                                         example_exact_parameters, 15);
  auto buffers = std::make_unique<EvaluationBuffers>();
  const double variances[3] = {1.0, 1.0, 1.0};
  // Search for a start that overflows: about 3 in 10 of the box do.
  std::vector<double> r(max_residual_count);
  const auto scales = residual_scales(variances);
  parameter_set start{};
  bool found = false;
  for (double a = 0.5; a <= 1.5 && !found; a += 0.25) {
    for (double b = 0.5; b <= 1.5 && !found; b += 0.25) {
      start = scaled(example_exact_parameters, {1.0, a, 1.0, b});
      weighted_residuals(fixture->context(), scales, start, r.data());
      found = !std::all_of(r.begin(), r.begin() + weighted_residual_count(fixture->plan),
                           [](double x) { return std::isfinite(x); });
    }
  }
  ASSERT_TRUE(found);
  const LeastSquaresFit fit = fit_least_squares(fixture->context(), variances, example_exact_parameters, start, {}, *buffers);
  EXPECT_FALSE(fit.usable);
  EXPECT_NE(fit.failure_reason.find("failed"), std::string::npos) << fit.failure_reason;
}

// Each thread with its own buffers, the context and measurements shared:
// the fits agree bit for bit with one made alone (and the thread checker
// sees no race).
TEST(LeastSquaresFit, OnTwoThreadsGivesTheSameFitAsAlone) {
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 8, 0.02);
  const double variances[3] = {30.0, 0.5, 1e-4};
  const parameter_set start = scaled(example_exact_parameters, {0.8, 1.3, 1.2, 1.25});
  const auto fit_once = [&] {
    auto buffers = std::make_unique<EvaluationBuffers>();
    return fit_least_squares(fixture->context(), variances, example_exact_parameters, start, {}, *buffers);
  };
  const LeastSquaresFit alone = fit_once();
  ASSERT_TRUE(alone.usable) << alone.failure_reason;
  std::array<LeastSquaresFit, 2> fits;
  std::thread first([&] { fits[0] = fit_once(); });
  std::thread second([&] { fits[1] = fit_once(); });
  first.join();
  second.join();
  for (const LeastSquaresFit& fit : fits) {
    EXPECT_EQ(fit.estimate, alone.estimate);
    EXPECT_EQ(fit.functional, alone.functional);
    EXPECT_EQ(fit.iterations, alone.iterations);
  }
}

TEST(LeastSquaresOptions, RejectsOutOfRangeValuesNamingTheField) {
  const auto message = [](LeastSquaresOptions o) { return o.validate(); };
  EXPECT_EQ(message({}), "");
  EXPECT_THROW(throw_if_invalid({.max_iterations = 0}), std::invalid_argument);
  EXPECT_NE(message({.function_tolerance = -1.0}).find("function_tolerance"), std::string::npos);
  EXPECT_NE(message({.gradient_tolerance = std::nan("")}).find("gradient_tolerance"), std::string::npos);
  EXPECT_NE(message({.parameter_tolerance = 1.0}).find("parameter_tolerance"), std::string::npos);
  EXPECT_NE(message({.max_iterations = 0}).find("max_iterations"), std::string::npos);
}

}  // namespace

namespace {

// Fits pinned to the bit (estimate, functional, iterations, evaluations),
// as the solver gave them before its bound loop was shared with the model
// fits: a change in the order of any step shows here.
struct PinnedFit {
  const char* what;
  int count;
  double noise;
  std::array<double, 3> variances;
  parameter_set measured_factors, start_factors;
  int held;         // -1: none
  bool per_point;   // the weighted estimator's objective
  parameter_set estimate;
  double functional;
  int iterations, evaluations;
};

TEST(LeastSquaresFit, KeepsTheBitsOfEveryPinnedFit) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "the bits are the normal pass's to check; the other fit tests run the same loop under the sanitizers";
#endif
  const PinnedFit cases[] = {
      {"weakly determined", 4, 0.02, {30.0, 0.5, 1e-4}, {1, 1, 1, 1}, {0.8, 1.3, 1.2, 1.25}, -1, false,
       {0x1.9b769d48435f2p-4, 0x1.803279b956f56p-3, 0x1.9eb3d75d3d8ccp-1, 0x1.5577c9ec48a01p-4}, 0x1.162ed43a7b167p+1, 130, 232},
      {"pinned on a bound", 15, 0.0, {1, 1, 1}, {1, 1, 1, 1.8}, {1, 1, 1, 1}, -1, false,
       {0x1.9978d6e2e5d79p-4, 0x1.4672be248f43cp-2, 0x1.99ced1644645bp-1, 0x1.3333333333334p-3}, 0x1.602a84d48e2dep-3, 16, 25},
      {"from a corner", 15, 0.0, {1, 1, 1}, {1, 1, 1, 1}, {0.5, 1.5, 0.5, 1.5}, -1, false,
       {0x1.b9856130d419bp-5, 0x1.eb367a0f9096bp-2, 0x1.7caffc8260e13p-1, 0x1.2f497b3c72fd7p-3}, 0x1.f01371bbed0fdp+15, 273, 490},
      {"held on a bound", 15, 0.03, {1, 1, 1}, {1, 1, 1, 1}, {1.1, 0.9, 0.5, 0.95}, 2, false,
       {0x1.999999999999ap-5, 0x1.eb367a0f9096bp-2, 0x1.999999999999ap-2, 0x1.3333333333334p-3}, 0x1.694cc6618075dp+18, 8, 13},
      {"per point", 8, 0.02, {30.0, 0.5, 1e-4}, {1, 1, 1, 1}, {1.3, 0.7, 0.8, 1.2}, -1, true,
       {0x1.982f0faee3c22p-4, 0x1.bced91323e80dp-2, 0x1.993752860698dp-1, 0x1.999999999999ap-5}, 0x1.21232ddf5be04p+1, 19, 30},
  };
  for (const PinnedFit& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fixture = std::make_unique<MeasuredFixture>(
        example_initial_state, scaled(example_exact_parameters, c.measured_factors), c.count, c.noise);
    auto buffers = std::make_unique<EvaluationBuffers>();
    LeastSquaresOptions options;
    if (c.held >= 0) options.held_parameters = 1u << c.held;
    const parameter_set start = scaled(example_exact_parameters, c.start_factors);
    LeastSquaresFit fit;
    if (c.per_point) {
      std::vector<double> point_variances(static_cast<size_t>(3 * c.count));
      for (size_t i = 0; i < point_variances.size(); ++i) point_variances[i] = c.variances[i % 3] * (1.0 + 0.1 * static_cast<double>(i));
      fit = fit_least_squares_point_weighted(fixture->context(), point_variances.data(), example_exact_parameters, start,
                                             options, *buffers);
    } else {
      fit = fit_least_squares(fixture->context(), c.variances.data(), example_exact_parameters, start, options, *buffers);
    }
    ASSERT_TRUE(fit.usable) << fit.failure_reason;
    EXPECT_EQ(fit.estimate, c.estimate);
    EXPECT_EQ(fit.functional, c.functional);
    EXPECT_EQ(fit.iterations, c.iterations);
    EXPECT_EQ(fit.evaluations, c.evaluations);
  }
}

// The residuals and Jacobian at one point off the exact parameters, each
// summed in index order, pinned to the bit as they were computed before
// the stepping loop was shared with the design's sensitivities.
TEST(WeightedResidualJacobian, KeepsItsBits) {
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 8);
  std::vector<double> r(max_residual_count), jacobian(max_residual_count * parameter_count);
  weighted_residuals_and_jacobian(fixture->context(), residual_scales(unequal_variances),
                                  scaled(example_exact_parameters, {1.2, 0.8, 0.9, 1.3}), r.data(), jacobian.data());
  std::vector<double> plain(max_residual_count);
  weighted_residuals(fixture->context(), residual_scales(unequal_variances),
                     scaled(example_exact_parameters, {1.2, 0.8, 0.9, 1.3}), plain.data());
  double plain_sum = 0.0, residual_sum = 0.0, jacobian_sum = 0.0;
  for (int i = 0; i < weighted_residual_count(fixture->plan); ++i) {
    plain_sum += plain[i];
    residual_sum += r[i];
    for (int j = 0; j < parameter_count; ++j) jacobian_sum += jacobian[i * parameter_count + j];
  }
  EXPECT_EQ(plain_sum, 0x1.4cab3f63de738p+6);
  EXPECT_EQ(residual_sum, 0x1.4cab3f63de738p+6);
  EXPECT_EQ(jacobian_sum, 0x1.10f8b807a68c8p+11);
  EXPECT_EQ(r[0], 0x1.e655e6c884d42p-1);
  EXPECT_EQ(jacobian[weighted_residual_count(fixture->plan) * parameter_count - 1], -0x1.5da7c1d9894dcp-12);
}

}  // namespace
