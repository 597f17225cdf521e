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
// C = A^-1 (when A is regular), and the 95 % interval centre_j ± sqrt(3.84
// C_jj). The constrained fit is solved exactly; `miss` makes the
// first free fit land beside the minimum.
class QuadraticFitter final : public ConstrainedFitter {
 public:
  QuadraticFitter(const Eigen::Matrix4d& a, const parameter_set& centre, const parameter_set* miss = nullptr)
      : a_(a), centre_(centre), miss_(miss) {}

  ConstrainedFit fit(int held, double value, const std::vector<double>& start) override {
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
    return {{p.begin(), p.end()}, 2.0 + d.dot(a_ * d) / factor, true};
  }

 private:
  Eigen::Matrix4d a_;
  parameter_set centre_;
  const parameter_set* miss_;
};

ProfileProblem problem_at(const parameter_set& estimate) {
  return builtin_profile_problem(example_exact_parameters, estimate, {}, measurements, 0);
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
  // Where the chi-square difference reaches the threshold 3.84 (not 1.96^2,
  // which lies 2e-4 relative further out).
  double half_width(int j) const { return std::sqrt(chi_square_95_one_parameter * covariance(j, j)); }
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
    // across it on this parabola errs by about 1e-8 relative; across a
    // walk's step (a rise of up to 0.5) it would err by some 1e-5.
    EXPECT_NEAR(intervals[j].lower, bowl.centre[j] - bowl.half_width(j), 1e-6 * std::fabs(bowl.centre[j]));
    EXPECT_NEAR(intervals[j].upper, bowl.centre[j] + bowl.half_width(j), 1e-6 * std::fabs(bowl.centre[j]));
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
    EXPECT_NEAR(intervals[j].lower, bowl.centre[j] - bowl.half_width(j), 1e-6 * std::fabs(bowl.centre[j]));
    EXPECT_NEAR(intervals[j].upper, bowl.centre[j] + bowl.half_width(j), 1e-6 * std::fabs(bowl.centre[j]));
  }
}

TEST(ContinuationProfiles, RejectSettingsOutOfRange) {
  ContinuationSettings narrow;
  narrow.largest_rise = 0.15;
  ContinuationSettings steps;
  steps.min_step = 0.1;
  for (const ContinuationSettings& bad : {narrow, steps}) EXPECT_THROW(bad.validate(), std::invalid_argument);
}

// A stand-in whose every fit returns one more below the last: each walk
// finds a point under its minimum at once, however often it restarts.
class SinkingFitter final : public ConstrainedFitter {
 public:
  SinkingFitter(const Eigen::Matrix4d& a, const parameter_set& centre) : bowl_(a, centre) {}
  ConstrainedFit fit(int held, double value, const std::vector<double>& start) override {
    ConstrainedFit fit = bowl_.fit(held, value, start);
    sunk_ += 1.0;
    fit.misfit -= sunk_;
    return fit;
  }

 private:
  QuadraticFitter bowl_;
  double sunk_ = 0.0;
};

TEST(ContinuationProfiles, StopRestartingAtTheCapAndFinishTheLastWalk) {
  const CorrelatedBowl bowl;
  const Eigen::Matrix4d a = bowl.covariance.inverse();
  ContinuationSettings settings;
  settings.max_restarts = 2;
  const ContinuationProfiles result = compute_continuation_profiles(
      problem_at(bowl.centre), settings, [&] { return std::make_unique<SinkingFitter>(a, bowl.centre); });
  for (int j = 0; j < parameter_count; ++j) {
    SCOPED_TRACE(parameter_names[j]);
    const ContinuationProfile& detail = result.details[j];
    EXPECT_EQ(detail.restarts, 2);
    size_t notes = 0;
    for (size_t at = detail.note.find("restarted"); at != std::string::npos; at = detail.note.find("restarted", at + 1)) {
      ++notes;
    }
    EXPECT_EQ(notes, 2u) << detail.note;
    EXPECT_GT(detail.profile.points.size(), 2u);
  }
}

// A stand-in whose re-fits all lie 0.09 (chi-square scale) below the free
// fit's bowl, as re-fits that settle better than the free fit would: the
// first steps (held at the largest step, so taken however flat) land below
// the centre, yet by less than the restart drop (set to 0.1 here). No restart, and every profile is measured from its lowest
// point, so that no difference is negative.
class DippingFitter final : public ConstrainedFitter {
 public:
  DippingFitter(const Eigen::Matrix4d& a, const parameter_set& centre) : bowl_(a, centre) {}
  ConstrainedFit fit(int held, double value, const std::vector<double>& start) override {
    ConstrainedFit fit = bowl_.fit(held, value, start);
    if (held >= 0) fit.misfit -= 0.09 / factor;
    return fit;
  }

 private:
  QuadraticFitter bowl_;
};

TEST(ContinuationProfiles, MeasureFromADipBelowTheCentreTooSmallToRestart) {
  const CorrelatedBowl bowl;
  const Eigen::Matrix4d a = bowl.covariance.inverse();
  ContinuationSettings settings;
  settings.restart_drop = 0.1;
  settings.max_step = settings.first_step;  // steps held at the largest are taken, however flat
  settings.threads = 4;                     // each walk on a thread of its own
  const ContinuationProfiles result = compute_continuation_profiles(
      problem_at(bowl.centre), settings, [&] { return std::make_unique<DippingFitter>(a, bowl.centre); });
  const auto intervals = profile_intervals(result.profiles);
  for (int j = 0; j < parameter_count; ++j) {
    SCOPED_TRACE(parameter_names[j]);
    EXPECT_EQ(result.details[j].restarts, 0);
    EXPECT_TRUE(result.details[j].note.empty()) << result.details[j].note;
    double lowest = INFINITY;
    for (const ProfilePoint& p : result.profiles.parameters[j].points) lowest = std::min(lowest, p.misfit);
    EXPECT_LT(lowest, result.centre_misfit);
    EXPECT_EQ(result.profiles.parameters[j].minimum, lowest);
    for (const double delta : profile_deltas(result.profiles, j)) EXPECT_GE(delta, 0.0);
    EXPECT_EQ(intervals[j].verdict, IntervalVerdict::bounded);
  }
}

// A stand-in whose re-fits of k_1 from one standard error above the centre
// on fail, as a solver that meets an overflow would.
class FailingAboveFitter final : public ConstrainedFitter {
 public:
  FailingAboveFitter(const Eigen::Matrix4d& a, const parameter_set& centre, double fails_from)
      : bowl_(a, centre), fails_from_(fails_from) {}
  ConstrainedFit fit(int held, double value, const std::vector<double>& start) override {
    if (held == 2 && value >= fails_from_) return {start, 0.0, false};
    return bowl_.fit(held, value, start);
  }

 private:
  QuadraticFitter bowl_;
  double fails_from_;
};

TEST(ContinuationProfiles, AFailedReFitEndsItsSideWithANoteAndLeavesTheOtherSideWhole) {
  const CorrelatedBowl bowl;
  const Eigen::Matrix4d a = bowl.covariance.inverse();
  const double fails_from = bowl.centre[2] + std::sqrt(bowl.covariance(2, 2));
  const ContinuationSettings settings;
  const ContinuationProfiles result = compute_continuation_profiles(
      problem_at(bowl.centre), settings,
      [&] { return std::make_unique<FailingAboveFitter>(a, bowl.centre, fails_from); });
  const ContinuationProfile& k1 = result.details[2];
  EXPECT_NE(k1.note.find("the re-fit failed at "), std::string::npos) << k1.note;
  EXPECT_EQ(k1.restarts, 0);
  // The side ended at its first failed point: nothing beyond one largest
  // step past the failures' start, and every point there failed.
  double highest = -INFINITY;
  for (const ProfilePoint& p : k1.profile.points) {
    highest = std::max(highest, p.value);
    if (p.value >= fails_from) {
      EXPECT_EQ(p.misfit, INFINITY) << p.value;
    }
  }
  EXPECT_GE(highest, fails_from);
  EXPECT_LE(highest, fails_from + settings.max_step * example_exact_parameters[2]);
  const auto intervals = profile_intervals(result.profiles);
  EXPECT_NEAR(intervals[2].lower, bowl.centre[2] - bowl.half_width(2), 1e-6 * std::fabs(bowl.centre[2]));
  for (const int j : {0, 1, 3}) EXPECT_TRUE(result.details[j].note.empty()) << parameter_names[j];
}

// The real thing: least-squares re-fits of the example's model on 15 noisy
// measurements under the variances the run's update would estimate there
// (each observable's mean squared residual at the exact parameters).
struct RealProfileProblem {
  std::unique_ptr<MeasuredFixture> fixture =
      std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 15, 0.03);
  std::array<double, observable_count> variances{1.0, 1.0, 1.0};
  RealProfileProblem() {
    std::vector<double> r(max_residual_count);
    weighted_residuals(fixture->context(), residual_scales(variances.data()), example_exact_parameters, r.data());
    for (int k = 0; k < observable_count; ++k) {
      double sum = 0.0;
      for (int i = 0; i < fixture->plan.count; ++i) sum += r[observable_count * i + k] * r[observable_count * i + k];
      variances[k] = sum / fixture->plan.count;
    }
  }
  std::unique_ptr<ConstrainedFitter> make() const {
    return make_least_squares_refit(fixture->context(), variances, example_exact_parameters);
  }
  ProfileProblem problem() const {
    ProfileProblem p = problem_at(example_exact_parameters);
    p.variance_estimates.assign(variances.begin(), variances.end());
    return p;
  }
};

// Each walk re-fits from its own previous point, so a fitter that carried
// anything from one parameter's walk into the next, or threads that shared
// one, would change the points.
TEST(ContinuationProfilesOfRealMeasurements, AreTheSameBitForBitWhateverTheThreadCount) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "hundreds of least-squares fits are too slow under the sanitizers";
#endif
  const RealProfileProblem real;
  std::array<ContinuationProfiles, 2> results;
  for (const int threads : {1, 4}) {
    ContinuationSettings settings;
    settings.threads = threads;
    results[threads == 4] = compute_continuation_profiles(real.problem(), settings, [&] { return real.make(); });
  }
  for (int j = 0; j < parameter_count; ++j) {
    SCOPED_TRACE(parameter_names[j]);
    const auto& one = results[0].profiles.parameters[j];
    const auto& four = results[1].profiles.parameters[j];
    EXPECT_EQ(one.minimum, four.minimum);
    ASSERT_EQ(one.points.size(), four.points.size());
    for (size_t i = 0; i < one.points.size(); ++i) {
      EXPECT_EQ(one.points[i].value, four.points[i].value) << i;
      EXPECT_EQ(one.points[i].misfit, four.points[i].misfit) << i;
      EXPECT_EQ(one.points[i].genes, four.points[i].genes) << i;
    }
    EXPECT_EQ(results[0].details[j].note, results[1].details[j].note);
  }
}

// Each bound is checked against a dense grid of constrained fits around it,
// made by the solver itself at its own tight tolerances (not by the
// profile's re-fit), every one started from the centre fit (not from a
// neighbour), measured from an independent free fit's minimum, the
// crossing found by linear interpolation on the grid.
TEST(ContinuationProfilesOfRealMeasurements, AgreeWithABruteForceGridOfConstrainedFits) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "hundreds of least-squares fits are too slow under the sanitizers";
#endif
  const RealProfileProblem real;
  ContinuationSettings settings;
  settings.threads = 2;
  const ContinuationProfiles result = compute_continuation_profiles(real.problem(), settings, [&] { return real.make(); });
  const auto intervals = profile_intervals(result.profiles);
  auto buffers = std::make_unique<EvaluationBuffers>();
  const LeastSquaresFit free_fit = fit_least_squares(real.fixture->context(), real.variances.data(),
                                                     example_exact_parameters, example_exact_parameters, {}, *buffers);
  ASSERT_TRUE(free_fit.usable) << free_fit.failure_reason;
  const int checked = 2;  // k_1: a bounded, curved profile
  const ProfileInterval95& interval = intervals[checked];
  ASSERT_EQ(interval.verdict, IntervalVerdict::bounded);
  for (const double bound : {interval.lower, interval.upper}) {
    SCOPED_TRACE(bound);
    // 41 values across ±0.5 % of the bound.
    std::vector<double> values, deltas;
    for (int i = 0; i <= 40; ++i) {
      const double value = bound * (1.0 + 0.005 * (i - 20) / 20.0);
      LeastSquaresOptions held;
      held.held_parameters = 1u << checked;
      parameter_set start{};
      std::copy(result.centre.begin(), result.centre.end(), start.begin());
      start[checked] = value;
      const LeastSquaresFit fit = fit_least_squares(real.fixture->context(), real.variances.data(),
                                                    example_exact_parameters, start, held, *buffers);
      ASSERT_TRUE(fit.usable) << fit.failure_reason;
      ASSERT_EQ(fit.estimate[checked], value);
      values.push_back(value);
      deltas.push_back((fit.functional - free_fit.functional) * result.profiles.chi_square_factor);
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
