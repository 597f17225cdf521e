// Profiles by continuation on stand-ins whose profiles are known exactly
// (a quadratic bowl, a flat direction, a bowl whose first fit misses), and
// on one real case against a brute-force grid of constrained fits.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "common/number_text.h"
#include "estimation/least_squares_solver.h"
#include "estimation/residual_jacobian.h"
#include "profile/least_squares_refit.h"
#include "profile/profile_continuation.h"
#include "profile/profile_output.h"
#include "test_support.h"

using test_support::example_exact_parameters;
using test_support::example_initial_state;
using test_support::MeasuredFixture;

namespace {

constexpr int measurements = 15;
const double factor = measurements / 11.0;  // the chi-square scale of 15 measurements

// misfit(p) = base + (p - centre)^T A (p - centre) / factor, so that the
// chi-square difference of the profile of j is (v - centre_j)^2 / C_jj with
// C = A^-1 (when A is regular), and the 95 % interval centre_j ± 1.96
// sqrt(C_jj). The constrained fit is solved exactly; `miss` makes the
// first free fit land beside the minimum.
class QuadraticFitter final : public ConstrainedFitter {
 public:
  QuadraticFitter(const Eigen::Matrix4d& a, const parameter_set& centre, const parameter_set* miss = nullptr)
      : a_(a), centre_(centre), miss_(miss) {}

  ConstrainedFit fit(int held, double value, const parameter_set& start) override {
    parameter_set p = centre_;
    if (held < 0 && miss_ != nullptr) {
      p = *miss_;
      miss_ = nullptr;
    } else if (held >= 0) {
      // Minimise over the other three: A_oo x_o = -A_oj (v - c_j).
      int others[3], n = 0;
      for (int j = 0; j < parameter_count; ++j) {
        if (j != held) others[n++] = j;
      }
      Eigen::Matrix3d aoo;
      Eigen::Vector3d rhs;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) aoo(r, c) = a_(others[r], others[c]);
        rhs(r) = -a_(others[r], held) * (value - centre_[held]);
      }
      // A flat direction leaves A_oo regular here but may zero the rhs.
      const Eigen::Vector3d x = aoo.ldlt().solve(rhs);
      for (int r = 0; r < 3; ++r) p[others[r]] = centre_[others[r]] + x(r);
      p[held] = value;
    }
    (void)start;
    Eigen::Vector4d d;
    for (int j = 0; j < parameter_count; ++j) d(j) = p[j] - centre_[j];
    return {p, 2.0 + d.dot(a_ * d) / factor, true};
  }

 private:
  Eigen::Matrix4d a_;
  parameter_set centre_;
  const parameter_set* miss_;
};

ProfileProblem problem_at(const parameter_set& estimate) {
  ProfileProblem problem;
  problem.exact_parameters = example_exact_parameters;
  problem.estimate = estimate;
  problem.point_count = measurements;
  return problem;
}

// A covariance with standard errors of 4 to 8 % of exact and correlations
// up to 0.6, and its bowl's centre a little off exact.
struct CorrelatedBowl {
  parameter_set centre{0.102, 0.31, 0.83, 0.097};
  Eigen::Matrix4d covariance;
  CorrelatedBowl() {
    const double se[4] = {0.04 * 0.1, 0.06 * 0.3198, 0.08 * 0.8, 0.05 * 0.1};
    const double r[4][4] = {{1, 0.6, 0.2, 0}, {0.6, 1, -0.3, 0.1}, {0.2, -0.3, 1, 0.5}, {0, 0.1, 0.5, 1}};
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) covariance(a, b) = r[a][b] * se[a] * se[b];
    }
  }
  double half_width(int j) const { return 1.96 * std::sqrt(covariance(j, j)); }
};

TEST(ContinuationProfiles, FindTheKnownIntervalsOfAQuadraticWithEveryFreeStepRisingWithinItsRange) {
  const CorrelatedBowl bowl;
  const Eigen::Matrix4d a = bowl.covariance.inverse();
  ContinuationSettings settings;
  const ContinuationProfiles result = compute_continuation_profiles(
      problem_at(bowl.centre), settings, [&] { return std::make_unique<QuadraticFitter>(a, bowl.centre); });
  const auto intervals = profile_intervals(result.profiles);
  for (int j = 0; j < parameter_count; ++j) {
    SCOPED_TRACE(parameter_names[j]);
    EXPECT_EQ(intervals[j].verdict, IntervalVerdict::bounded);
    // The crossing's bracket is 1e-4 relative, and linear interpolation
    // inside it errs by far less.
    EXPECT_NEAR(intervals[j].lower, bowl.centre[j] - bowl.half_width(j), 1e-4 * std::fabs(bowl.centre[j]));
    EXPECT_NEAR(intervals[j].upper, bowl.centre[j] + bowl.half_width(j), 1e-4 * std::fabs(bowl.centre[j]));
    const auto& steps = result.details[j].steps;
    ASSERT_GE(steps.size(), 8u);
    int free_steps = 0;
    for (const WalkStep& step : steps) {
      EXPECT_LE(step.rise, settings.largest_rise + 1e-12) << step.from << " -> " << step.to;
      if (!step.limited) {
        ++free_steps;
        EXPECT_GE(step.rise, settings.smallest_rise) << step.from << " -> " << step.to;
      }
    }
    EXPECT_GE(free_steps, static_cast<int>(steps.size()) / 2);
    // Each side stops past the threshold, within one step of it.
    const std::vector<double> deltas = profile_deltas(result.profiles, j);
    const double highest_below = std::max(deltas.front(), deltas.back());
    EXPECT_GT(std::min(deltas.front(), deltas.back()), settings.threshold + settings.margin);
    EXPECT_LT(highest_below, settings.threshold + settings.margin + settings.largest_rise);
    EXPECT_TRUE(result.details[j].note.empty()) << result.details[j].note;
  }
}

TEST(ContinuationProfiles, ReachBothBoundsOfAFlatDirectionAndCallItOpen) {
  // k_2 (index 3) does not enter the misfit at all.
  Eigen::Matrix4d a = Eigen::Matrix4d::Zero();
  const parameter_set centre = example_exact_parameters;
  for (int j = 0; j < 3; ++j) a(j, j) = 1.0 / std::pow(0.05 * centre[j], 2);
  const ContinuationProfiles result = compute_continuation_profiles(
      problem_at(centre), ContinuationSettings{}, [&] { return std::make_unique<QuadraticFitter>(a, centre); });
  const auto intervals = profile_intervals(result.profiles);
  const auto& points = result.profiles.parameters[3].points;
  EXPECT_EQ(intervals[3].verdict, IntervalVerdict::open_both);
  EXPECT_EQ(points.front().value, box_low(centre[3]));
  EXPECT_EQ(points.back().value, box_high(centre[3]));
  for (int j = 0; j < 3; ++j) EXPECT_EQ(intervals[j].verdict, IntervalVerdict::bounded) << parameter_names[j];
}

TEST(ContinuationProfiles, RestartFromAReFitBelowTheMinimumAndSaySo) {
  const CorrelatedBowl bowl;
  const Eigen::Matrix4d a = bowl.covariance.inverse();
  // The first free fit lands 1.5 standard errors of lambda_1 off the bottom.
  parameter_set miss = bowl.centre;
  miss[0] += 1.5 * std::sqrt(bowl.covariance(0, 0));
  std::atomic<int> made{0};
  const ContinuationProfiles result =
      compute_continuation_profiles(problem_at(bowl.centre), ContinuationSettings{}, [&] {
        return std::make_unique<QuadraticFitter>(a, bowl.centre, made++ == 0 ? &miss : nullptr);
      });
  const auto intervals = profile_intervals(result.profiles);
  for (int j = 0; j < parameter_count; ++j) {
    SCOPED_TRACE(parameter_names[j]);
    EXPECT_GE(result.details[j].restarts, 1);
    EXPECT_NE(result.details[j].note.find("restarted"), std::string::npos);
    EXPECT_NEAR(intervals[j].lower, bowl.centre[j] - bowl.half_width(j), 1e-4 * std::fabs(bowl.centre[j]));
    EXPECT_NEAR(intervals[j].upper, bowl.centre[j] + bowl.half_width(j), 1e-4 * std::fabs(bowl.centre[j]));
  }
}

TEST(ContinuationProfiles, AreTheSameWhateverTheThreadCount) {
  const CorrelatedBowl bowl;
  const Eigen::Matrix4d a = bowl.covariance.inverse();
  std::array<std::vector<double>, 2> values;
  for (const int threads : {1, 4}) {
    ContinuationSettings settings;
    settings.threads = threads;
    const auto result = compute_continuation_profiles(
        problem_at(bowl.centre), settings, [&] { return std::make_unique<QuadraticFitter>(a, bowl.centre); });
    for (const auto& profile : result.profiles.parameters) {
      for (const auto& p : profile.points) values[threads == 4].push_back(p.misfit + p.value);
    }
  }
  EXPECT_EQ(values[0], values[1]);
}

TEST(ContinuationProfiles, RejectSettingsOutOfRange) {
  ContinuationSettings narrow;
  narrow.largest_rise = 0.15;
  ContinuationSettings steps;
  steps.min_step = 0.1;
  for (const ContinuationSettings& bad : {narrow, steps}) EXPECT_THROW(bad.validate(), std::invalid_argument);
}

// The real thing: least-squares re-fits of the example's model on noisy
// measurements. Each bound is checked against a dense grid of constrained
// fits around it, every one started from the centre fit (not from a
// neighbour), the crossing found by linear interpolation on the grid.
TEST(ContinuationProfilesOfRealMeasurements, AgreeWithABruteForceGridOfConstrainedFits) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "hundreds of least-squares fits are too slow under the sanitizers";
#endif
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 15, 0.03);
  // Each observable's variance: its mean squared residual at the exact
  // parameters, as the run's variance update would estimate it.
  std::array<double, observable_count> variances{1.0, 1.0, 1.0};
  {
    std::vector<double> r(max_residual_count);
    weighted_residuals(fixture->context(), residual_scales(variances.data()), example_exact_parameters, r.data());
    for (int k = 0; k < observable_count; ++k) {
      double sum = 0.0;
      for (int i = 0; i < fixture->plan.count; ++i) sum += r[observable_count * i + k] * r[observable_count * i + k];
      variances[k] = sum / fixture->plan.count;
    }
  }
  const auto make = [&] { return make_least_squares_refit(fixture->context(), variances, example_exact_parameters); };
  ProfileProblem problem = problem_at(example_exact_parameters);
  problem.variance_estimates = variances;
  ContinuationSettings settings;
  settings.threads = 2;
  const ContinuationProfiles result = compute_continuation_profiles(problem, settings, make);
  const auto intervals = profile_intervals(result.profiles);
  const auto fitter = make();
  const int checked = 2;  // k_1: a bounded, curved profile
  const ProfileInterval95& interval = intervals[checked];
  ASSERT_EQ(interval.verdict, IntervalVerdict::bounded);
  for (const double bound : {interval.lower, interval.upper}) {
    SCOPED_TRACE(bound);
    // 41 values across ±0.5 % of the bound.
    std::vector<double> values, deltas;
    for (int i = 0; i <= 40; ++i) {
      const double value = bound * (1.0 + 0.005 * (i - 20) / 20.0);
      const ConstrainedFit fit = fitter->fit(checked, value, result.centre);
      ASSERT_TRUE(fit.usable);
      values.push_back(value);
      deltas.push_back((fit.misfit - result.profiles.parameters[checked].minimum) * result.profiles.chi_square_factor);
    }
    double crossing = std::nan("");
    for (size_t i = 0; i + 1 < values.size(); ++i) {
      if ((deltas[i] - 3.84) * (deltas[i + 1] - 3.84) <= 0.0) {
        crossing = values[i] + (3.84 - deltas[i]) / (deltas[i + 1] - deltas[i]) * (values[i + 1] - values[i]);
      }
    }
    ASSERT_TRUE(std::isfinite(crossing));
    EXPECT_NEAR(crossing, bound, 1e-4 * std::fabs(bound));
  }
}

}  // namespace
