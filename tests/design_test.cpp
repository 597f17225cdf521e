// Sampling plans chosen by the Fisher information: the information itself,
// the exchange search on problems with a known answer, and the command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include "child_process.h"
#include "cvodes_decay_model.h"
#include "study_test_support.h"
#include "design/design_output.h"
#include "cli/design_verification.h"
#include "design/exchange_search.h"
#include "model/integrate_trajectory.h"
#include "study/study_results.h"
#include "study/study_summary.h"
#include "random/uniform_random.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::ScratchDirectory;
using test_support::write_file;

using test_support::example_exact_parameters;
using test_support::example_initial_state;

// Collects the per-point information of each candidate time in the order of candidate_indices, so
// position p stands for grid index 2 + p * step. The search functions take and return these
// positions, not grid indices: with step 40, position 3 is grid index 122.
std::vector<PointInformation> candidates_of(const GridSensitivities& s, int step, double level) {
  std::vector<PointInformation> points;
  for (const int i : candidate_indices(step)) points.push_back(s.point(i, level));
  return points;
}

// The observables' per-point information g g^T / var with y0 + y2 as one
// observable whose variance is the sum of its components' variances.
TEST(DesignInformation, OfAPlanIsTheSumOfItsPointsAndMatchesCentralDifferencesOfTheObservables) {
  const GridSensitivities sensitivities(example_initial_state, example_exact_parameters);
  // The level is in per cent, while the hand-written noise below needs a fraction: 2 per cent
  // gives s = 0.02.
  const double level = 2.0, s = level / 100.0;
  const std::vector<int> plan = {2, 40, 716, 2990, 3952, 9998};
  std::vector<PointInformation> points;
  information_matrix sum = information_matrix::Zero();
  for (const int i : plan) {
    points.push_back(sensitivities.point(i, level));
    sum += points.back().matrix();
  }
  const information_matrix m = plan_information(points);
  // The comparison is exact, not within a tolerance. It holds because both sides add the same
  // matrices, and it ties plan_information to a rounding equal to adding the points in plan order
  // from zero.
  EXPECT_EQ(m, sum);

  // The same information from central differences of the plain integration
  // at theta exp(+-h), the noise taken at the exact trajectory.
  const double h = 1e-4;
  // The exact trajectory is kept for the noise, while up and down are overwritten for each shifted
  // parameter and so must be read before the next integration.
  auto exact = std::make_unique<Trajectory>(), up = std::make_unique<Trajectory>(), down = std::make_unique<Trajectory>();
  Rk4Workspace workspace;
  integrate_over_run_grid(example_initial_state, example_exact_parameters, workspace, *exact);
  // Maps the observable number to trajectory rows: 0 is the sum of rows 0 and 2, 1 is row 4 and 2
  // is row 5.
  const auto observable = [](const Trajectory& y, int k, int i) {
    return k == 0 ? y.row(0)[i] + y.row(2)[i] : y.row(k == 1 ? 4 : 5)[i];
  };
  // The components carry independent relative noise, so their variances add before anything is
  // summed. With s = 0.02 and components 3 and 4, the variance is 0.0004 x (9 + 16) = 0.01,
  // whereas noise relative to the sum 7 would give 0.0196.
  const auto variance = [&](int k, int i) {
    const auto square = [&](int r) { return (s * exact->row(r)[i]) * (s * exact->row(r)[i]); };
    return k == 0 ? square(0) + square(2) : square(k == 1 ? 4 : 5);
  };
  information_matrix differences = information_matrix::Zero();
  for (const int i : plan) {
    Eigen::Matrix<double, observable_count, parameter_count> g;
    for (int j = 0; j < parameter_count; ++j) {
      parameter_set shifted_up = example_exact_parameters, shifted_down = example_exact_parameters;
      // Shifting by a factor exp(+-h) moves log theta by +-h, so the quotient over 2h is a
      // derivative by the logarithm of the parameter. That is the scale of the sensitivities, and
      // it makes the resulting errors relative ones.
      shifted_up[j] *= std::exp(h);
      shifted_down[j] *= std::exp(-h);
      integrate_over_run_grid(example_initial_state, shifted_up, workspace, *up);
      integrate_over_run_grid(example_initial_state, shifted_down, workspace, *down);
      for (int k = 0; k < observable_count; ++k) {
        // Dividing by the standard deviation here puts the weight 1 / var into g.transpose() * g,
        // which then sums g g^T / var over the three observables in one product.
        g(k, j) = (observable(*up, k, i) - observable(*down, k, i)) / (2.0 * h) / std::sqrt(variance(k, i));
      }
    }
    differences += g.transpose() * g;
  }
  for (int a = 0; a < parameter_count; ++a) {
    for (int b = 0; b < parameter_count; ++b) {
      // The entries of the matrix can differ widely in size between parameters. Dividing by the
      // geometric mean of the two diagonal entries makes the diagonal 1 and bounds the rest by 1,
      // so one tolerance fits all entries.
      const double scale = std::sqrt(m(a, a) * m(b, b));
      EXPECT_NEAR(differences(a, b) / scale, m(a, b) / scale, 1e-4) << a << "," << b;
    }
  }
}

TEST(DesignInformation, AnObservableAtZeroAddsNothingAndTheCandidatesStartAtIndexTwo) {
  state_vector state = example_initial_state;
  state[5] = 0.0;  // y5 starts at exactly 0
  const GridSensitivities sensitivities(state, example_exact_parameters);
  // Noise is relative to the value, so an observable at 0 has variance 0 and 1 / var does not
  // exist. The point leaves that factor out and counts two, while the stored variance stays 0 as
  // the mark of it. By index 100 y5 has moved off 0 and all three count.
  EXPECT_EQ(sensitivities.point(0, 1.0).factor_count, 2);
  EXPECT_EQ(sensitivities.point(0, 1.0).variances[2], 0.0);
  EXPECT_EQ(sensitivities.point(100, 1.0).factor_count, 3);
  const std::vector<int> every_tenth = candidate_indices(10);
  // Steps of 10 from index 2 reach 2 + 999 x 10 = 9992, and the next, 10002, lies past the last
  // grid index 10000. The widest step, 9998, still leaves both ends: 2 and 10000.
  ASSERT_EQ(every_tenth.size(), 1000u);
  EXPECT_EQ(every_tenth.front(), 2);
  EXPECT_EQ(every_tenth.back(), 9992);
  EXPECT_EQ(candidate_indices(9998), (std::vector<int>{2, 10000}));
}

// Every grid index's observables and their log-derivatives summed in index
// order, pinned to the bit as they were computed before the stepping loop
// was shared with the residual Jacobian.
TEST(DesignInformation, TheGridSensitivitiesKeepTheirBits) {
  const GridSensitivities sensitivities(example_initial_state, example_exact_parameters);
  // Floating-point addition depends on its order, so the nesting of these loops is part of the
  // pinned result: swapping them could change the last bits with the sensitivities unchanged.
  double value_sum = 0.0, derivative_sum = 0.0;
  for (int i = 0; i < grid_point_count; ++i) {
    for (int k = 0; k < observable_count; ++k) {
      value_sum += sensitivities.observable(k, i);
      for (int j = 0; j < parameter_count; ++j) derivative_sum += sensitivities.gradient(k, i)[j];
    }
  }
  // Hexadecimal literals state the doubles exactly, without a decimal rounding in between. Any
  // change in the order of operations inside the integration can show up here, even one that is
  // mathematically neutral.
  EXPECT_EQ(value_sum, 0x1.4a43af7707bc5p+21);
  EXPECT_EQ(derivative_sum, -0x1.ac165e25f6595p+18);
  // Two single entries at the last grid index are pinned beside the sums, where errors of opposite
  // sign could cancel. Component 3 is in none of the observables, so the sums above do not cover
  // it.
  EXPECT_EQ(sensitivities.value(3, step_count), 0x1.96d7fc6d2c37bp-6);
  EXPECT_EQ(sensitivities.gradient(0, step_count)[3], -0x1.86d2d1c9ee61p-9);
}

TEST(DesignCriterion, ASingularPlanScoresWorstAndNeverNaN) {
  // Rank one: a single direction is measured and three are not, so the determinant is 0 and there
  // is no inverse.
  information_matrix singular = information_matrix::Zero();
  singular(0, 0) = 1.0;
  for (const char* name : {"d", "a", "e", "se:k_2"}) {
    const DesignCriterion c = *parse_design_criterion(name);
    EXPECT_EQ(criterion_loss(c, singular), std::numeric_limits<double>::infinity()) << name;
    // NaN compares false with every number, so a NaN loss would upset a search that picks the
    // smaller of two. Mapping it to infinity keeps all losses ordered, with such a plan last.
    EXPECT_EQ(criterion_loss(c, information_matrix::Constant(std::nan(""))), std::numeric_limits<double>::infinity());
    // The identity is the control: it shows that infinity is kept for unusable matrices and is not
    // the answer to everything.
    EXPECT_TRUE(std::isfinite(criterion_loss(c, information_matrix::Identity()))) << name;
  }
  // Here larger is better, so the worst value is minus infinity, the opposite sign to the losses
  // above.
  EXPECT_EQ(log_det_information(singular), -std::numeric_limits<double>::infinity());
}

// Each criterion on M = diag(1, 4, 9, 16), whose inverse is diag(1, 1/4,
// 1/9, 1/16): the loss minimised and the value a user reads, with its sign.
TEST(DesignCriterion, ScoresADiagonalInformationByTheKnownValues) {
  information_matrix m = information_matrix::Zero();
  for (int j = 0; j < parameter_count; ++j) m(j, j) = (j + 1.0) * (j + 1.0);
  // Losses are minimised, so criteria that a user wants large enter with a minus sign. For d the
  // determinant is 1 x 4 x 9 x 16 = 576 and the loss -log 576; for e the smallest eigenvalue is 1
  // and the loss -1. The se criteria are roots of the inverse's diagonal: k_1 is third, so
  // sqrt(1/9) = 1/3.
  const struct {
    const char* name;
    double loss, value;
  } cases[] = {
      {"d", -std::log(576.0), std::log(576.0)},
      {"a", 1.0 + 1.0 / 4 + 1.0 / 9 + 1.0 / 16, 1.0 + 1.0 / 4 + 1.0 / 9 + 1.0 / 16},
      {"e", -1.0, 1.0},
      {"se:lambda_1", 1.0, 1.0},
      {"se:lambda_2", 1.0 / 2, 1.0 / 2},
      {"se:k_1", 1.0 / 3, 1.0 / 3},
      {"se:k_2", 1.0 / 4, 1.0 / 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DesignCriterion criterion = *parse_design_criterion(c.name);
    // The parsed criterion must give back the spelling it was parsed from, the parameter's name
    // included.
    EXPECT_EQ(criterion.name(), c.name);
    const double loss = criterion_loss(criterion, m);
    EXPECT_NEAR(loss, c.loss, 1e-14 * std::fabs(c.loss));
    // criterion_value works from the loss alone: it turns the sign back for d and e and leaves a
    // and se as they are.
    EXPECT_NEAR(criterion_value(criterion, loss), c.value, 1e-14 * std::fabs(c.value));
  }
  EXPECT_NEAR(log_det_information(m), std::log(576.0), 1e-14);
}

// Four unit vectors hidden among shorter points: two shorter multiples of
// each unit vector and short vectors of random direction. By Hadamard's
// inequality the four unit vectors (M = I) are the unique best four points
// under d, and under a and e as well (trace M <= 4 for any four points, and
// trace M^-1 >= 16 / trace M, smallest eigenvalue <= trace M / 4).
std::vector<PointInformation> hidden_unit_vectors(std::vector<int>& unit_positions) {
  // The fixed seed makes the random directions the same in each run, so the searches below meet
  // the same candidates. The positions of the unit vectors are appended in ascending order (9, 19,
  // 29, 39), which lets the tests compare them directly with a sorted plan.
  UniformRandom random;
  random.set_random_seed(7);
  std::vector<PointInformation> points;
  for (int c = 0; c < 40; ++c) {
    PointInformation p{};
    p.grid_index = c;
    p.factor_count = 1;
    p.factors.resize(1);
    // Each axis owns a block of ten candidates: places 0 and 1 are the shorter multiples, 2 to 8
    // the random directions and 9 the unit vector. Candidate 21 is thus the second multiple on
    // axis 2.
    const int axis = c / 10, kind = c % 10;
    if (kind == 9) {
      p.factors[0] = information_factor::Unit(axis);
      unit_positions.push_back(c);
    } else if (kind < 2) {
      // The lengths run from 0.5 (axis 0, kind 0) to 0.5 + 0.3 + 0.05 = 0.85 (axis 3, kind 1).
      // They must stay below 1, or the unit vectors would no longer be the unique optimum.
      p.factors[0] = (0.5 + 0.1 * axis + 0.05 * kind) * information_factor::Unit(axis);
    } else {
      information_factor g;
      for (int j = 0; j < parameter_count; ++j) g(j) = random.uniform_random() - 0.5;
      // Normalising first gives each random point length 0.3 whatever was drawn, so none can
      // compete with a unit vector.
      p.factors[0] = 0.3 * g.normalized();
    }
    points.push_back(p);
  }
  return points;
}

// Grades the exchange step, the full search and the greedy start against one known answer. The
// points carry factors but no gradients or variances, so they are scored by
// PredictionKind::information, which is built from the factors.
TEST(DesignSearch, ExchangesReachTheKnownOptimumAndGreedyFindsItFromNothing) {
  std::vector<int> optimum;
  const std::vector<PointInformation> candidates = hidden_unit_vectors(optimum);
  for (const char* name : {"d", "a", "e"}) {
    const DesignCriterion criterion = *parse_design_criterion(name);
    // From the shorter multiples, regular, and from a singular start that
    // lacks the last direction.
    for (const std::vector<int>& start : {std::vector<int>{0, 10, 20, 30}, std::vector<int>{0, 1, 10, 20}}) {
      // Start {0, 1, 10, 20} has two points on axis 0 and none on axis 3, so its loss is infinite
      // under all three criteria. The exchanges must still find a way out of it, although a swap
      // that leaves the plan singular gives no finite loss to compare.
      const ExchangeResult result = exchange_from(candidates, criterion, PredictionKind::information, start);
      EXPECT_EQ(result.chosen, optimum) << name << " from " << start[1];
      EXPECT_NEAR(result.loss, criterion_loss(criterion, information_matrix::Identity()), 1e-12) << name;
    }
    // Four points is the least that can measure four parameters here, since each candidate has a
    // single factor and so adds rank one.
    ExchangeSettings settings;
    settings.points = 4;
    settings.restarts = 3;
    EXPECT_EQ(search_design(candidates, criterion, PredictionKind::information, settings).chosen, optimum) << name;
  }
  // Every single point is singular alone: the ridge still spreads greedy's choice.
  std::vector<int> greedy = greedy_start(candidates, *parse_design_criterion("d"), PredictionKind::information, 4);
  // Greedy returns its points in the order it picked them, unlike the exchange results, which come
  // back sorted.
  std::sort(greedy.begin(), greedy.end());
  EXPECT_EQ(greedy, optimum);
}


// Follows each accepted exchange through the callback and then checks the end point by brute
// force. Both ways of predicting the covariance and all four kinds of criterion are covered,
// because each has its own loss to improve.
TEST(DesignSearch, TheCriterionNeverGetsWorseThroughTheExchangesAndNoSingleSwapImprovesTheResult) {
  const GridSensitivities sensitivities(example_initial_state, example_exact_parameters);
  const std::vector<PointInformation> candidates = candidates_of(sensitivities, 40, 1.0);
  for (const PredictionKind kind : {PredictionKind::sandwich, PredictionKind::information}) {
    for (const char* name : {"d", "a", "e", "se:k_2"}) {
      const DesignCriterion c = *parse_design_criterion(name);
      const std::string label = std::string(prediction_kind_name(kind)) + " " + name;
      // The even 8-point times as the start (their nearest candidates).
      std::vector<int> start;
      // Integer division turns a grid index into a candidate position: 1250 gives 1248 / 40 = 31,
      // the candidate at grid index 1242.
      for (const int i : even_plan_indices(8)) start.push_back((i - 2) / 40);
      double previous = plan_loss(candidates, c, kind, start);
      int seen = 0;
      // The callback receives the loss after each exchange. Strict improvement is what makes the
      // search end: the number of plans is finite and no plan can come back.
      const ExchangeResult result = exchange_from(candidates, c, kind, start, [&](double loss) {
        EXPECT_LT(loss, previous) << label;
        previous = loss;
        ++seen;
      });
      // Without at least one exchange the checks in the callback would pass without having run.
      EXPECT_GT(seen, 0) << label;
      EXPECT_EQ(seen, result.exchanges);
      // The reported loss must equal the last one announced to the bit, so it cannot be a
      // recomputed value that rounds differently.
      EXPECT_EQ(result.loss, previous);
      EXPECT_TRUE(std::is_sorted(result.chosen.begin(), result.chosen.end()));
      EXPECT_EQ(std::adjacent_find(result.chosen.begin(), result.chosen.end()), result.chosen.end()) << "distinct";
      // Where it stops, no single swap does better (brute force).
      for (size_t slot = 0; slot < result.chosen.size(); ++slot) {
        for (int other = 0; other < static_cast<int>(candidates.size()); ++other) {
          // A time already in the plan is no valid replacement, since a plan holds distinct
          // points. That leaves 250 - 8 = 242 candidates for each of the eight slots, or 1936
          // plans to score.
          if (std::find(result.chosen.begin(), result.chosen.end(), other) != result.chosen.end()) continue;
          std::vector<int> swapped = result.chosen;
          swapped[slot] = other;
          const double loss = plan_loss(candidates, c, kind, swapped);
          // The slack of one part in 1e9, relative to the size of the loss, absorbs rounding
          // between a plan scored from scratch here and the loss the search arrived at. ASSERT
          // stops at the first better swap instead of reporting a long list.
          ASSERT_GE(loss, result.loss - 1e-9 * std::fabs(result.loss)) << label << ": swap " << slot << " for " << other;
        }
      }
    }
  }
}

// A linear toy model whose points measure one parameter per observable
// with known, unequal variances: the covariances by hand. Observable 0
// sees lambda_1 with gradients 1 and 2 and variances 1 and 4: the
// functional's weight is 11 / (1 + 4) = 2.2, so A = 2.2 x 5 = 11, B = 2.2^2
// x (1 + 16) = 82.28 and the sandwich is 82.28 / 121 = 0.68, where the
// per-point information 1/1 + 4/4 = 2 gives 0.5.
TEST(PlanCovariance, TheSandwichAndTheInverseInformationOfAHeteroscedasticLinearModel) {
  // Builds a point from plain gradients and variances. The three descriptions must agree, since
  // the sandwich needs gradients and variances while the information uses the factors g / sqrt(v),
  // whose outer product is g g^T / v. The variances must be above 0 here, as each one is divided
  // by.
  const auto point = [](std::array<information_factor, observable_count> g, std::array<double, observable_count> v) {
    PointInformation p;
    p.gradients.assign(g.begin(), g.end());
    p.variances.assign(v.begin(), v.end());
    p.factors.resize(g.size());
    for (int k = 0; k < observable_count; ++k) p.factors[static_cast<size_t>(p.factor_count++)] = g[k] / std::sqrt(v[k]);
    return p;
  };
  const information_factor e0 = information_factor::Unit(0), e1 = information_factor::Unit(1),
                           e2 = information_factor::Unit(2), e3 = information_factor::Unit(3);
  // Each point measures three of the four parameters: both see lambda_1 and lambda_2, the first
  // adds k_1 and the second k_2. The gradients are unit vectors or multiples of them, so the
  // covariance is diagonal and can be worked out entry by entry.
  const PlanTerms terms = plan_terms({point({e0, e1, e2}, {1.0, 2.0, 1.0}), point({2.0 * e0, e1, e3}, {4.0, 2.0, 3.0})});
  const CovariancePrediction sandwich = predict_covariance(terms, PredictionKind::sandwich);
  const CovariancePrediction information = predict_covariance(terms, PredictionKind::information);
  ASSERT_TRUE(sandwich.regular);
  ASSERT_TRUE(information.regular);
  // Observable 1 (lambda_2, equal variances) and observable 2 (k_1 and k_2,
  // one point each) give the same figures both ways.
  const parameter_set by_hand_sandwich{0.68, 1.0, 1.0, 3.0}, by_hand_information{0.5, 1.0, 1.0, 3.0};
  for (int a = 0; a < parameter_count; ++a) {
    for (int b = 0; b < parameter_count; ++b) {
      // Observable 1 has two unit gradients of variance 2, so its information is 1/2 + 1/2 = 1. In
      // the sandwich its weight w cancels: w^2 x (2 + 2) / (2w)^2 = 1. For k_2 a single gradient
      // of variance 3 gives w^2 x 3 / w^2 = 3, and its information of 1/3 inverts to the same 3.
      EXPECT_NEAR(sandwich.covariance(a, b), a == b ? by_hand_sandwich[static_cast<size_t>(a)] : 0.0, 1e-14) << a << b;
      EXPECT_NEAR(information.covariance(a, b), a == b ? by_hand_information[static_cast<size_t>(a)] : 0.0, 1e-14);
    }
  }
  // The figure is the log determinant of the inverse covariance, hence the minus sign; the entries
  // equal to 1 drop out of the product.
  EXPECT_NEAR(sandwich.log_det_inverse, -std::log(0.68 * 3.0), 1e-13);
  EXPECT_NEAR(relative_standard_errors(sandwich)[0], std::sqrt(0.68), 1e-14);
  // The first point alone leaves k_2 unmeasured: no covariance either way.
  const PlanTerms one = plan_terms({point({e0, e1, e2}, {1.0, 2.0, 1.0})});
  for (const PredictionKind kind : {PredictionKind::sandwich, PredictionKind::information}) {
    EXPECT_FALSE(predict_covariance(one, kind).regular);
    // An irregular prediction has no usable covariance, so its errors read as infinite and its
    // loss as the worst. Callers can then rank such a plan without testing the regular flag first.
    EXPECT_EQ(relative_standard_errors(predict_covariance(one, kind))[3], std::numeric_limits<double>::infinity());
    EXPECT_EQ(covariance_loss(*parse_design_criterion("d"), predict_covariance(one, kind)),
              std::numeric_limits<double>::infinity());
  }
}

// The same plan with a fifth parameter that a third point measures alone
// (variance 5) through the third observable only: in the dynamic algebra of
// a model of five parameters the figures are those of four plus 5 on the
// diagonal, and the criteria read them.
TEST(PlanCovariance, AFiveParameterPlanInTheDynamicAlgebraHasTheKnownCovariance) {
  using factor = information_factor_of<dynamic_size>;
  const auto point = [](std::array<factor, observable_count> g, std::array<double, observable_count> v) {
    PointInformationOf<dynamic_size> p;
    // With a dynamic size the type no longer says how many parameters there are, so the point has
    // to carry the number itself.
    p.parameters = 5;
    p.gradients.assign(g.begin(), g.end());
    p.variances.assign(v.begin(), v.end());
    p.factors.resize(g.size());
    for (int k = 0; k < observable_count; ++k) {
      // The third point has variance 0 for observables 0 and 1, which must drop them from both
      // predictions. Their gradients are still set, so counting them would show: lambda_1 would
      // get 17 / (1 + 4 + 1)^2 = 0.47 in the sandwich instead of 17 / 25 = 0.68.
      if (v[k] > 0.0) p.factors[static_cast<size_t>(p.factor_count++)] = g[k] / std::sqrt(v[k]);
    }
    return p;
  };
  // The cast evaluates Eigen's unit-vector expression into a vector of five entries that can be
  // stored in the arrays above.
  const auto e = [](int j) { return factor(factor::Unit(5, j)); };
  const std::vector<PointInformationOf<dynamic_size>> points{point({e(0), e(1), e(2)}, {1.0, 2.0, 1.0}),
                                                             point({2.0 * e(0), e(1), e(3)}, {4.0, 2.0, 3.0}),
                                                             point({e(0), e(1), e(4)}, {0.0, 0.0, 5.0})};
  const PlanTermsOf<dynamic_size> terms = plan_terms(points);
  const std::vector<double> by_hand_sandwich{0.68, 1.0, 1.0, 3.0, 5.0}, by_hand_information{0.5, 1.0, 1.0, 3.0, 5.0};
  for (const PredictionKind kind : {PredictionKind::sandwich, PredictionKind::information}) {
    SCOPED_TRACE(prediction_kind_name(kind));
    const std::vector<double>& by_hand = kind == PredictionKind::sandwich ? by_hand_sandwich : by_hand_information;
    const CovariancePredictionOf<dynamic_size> prediction = predict_covariance(terms, kind);
    ASSERT_TRUE(prediction.regular);
    ASSERT_EQ(prediction.covariance.rows(), 5);
    for (int a = 0; a < 5; ++a) {
      for (int b = 0; b < 5; ++b) {
        EXPECT_NEAR(prediction.covariance(a, b), a == b ? by_hand[static_cast<size_t>(a)] : 0.0, 1e-14) << a << b;
      }
    }
    // The two entries equal to 1 are left out: 0.68 x 3 x 5 = 10.2 for the sandwich and 0.5 x 3 x
    // 5 = 7.5 for the information.
    const double determinant = by_hand[0] * 3.0 * 5.0;
    EXPECT_NEAR(prediction.log_det_inverse, -std::log(determinant), 1e-13);
    const std::vector<std::string> names{"p1", "p2", "p3", "p4", "p5"};
    // The a criterion is the trace, so the last four entries add 1 + 1 + 3 + 5 = 10 to the first.
    EXPECT_NEAR(covariance_loss(*parse_design_criterion("a", names), prediction), by_hand[0] + 10.0, 1e-13);
    // The name after "se:" is looked up in the list passed in, so p5 picks the fifth diagonal
    // entry, whose root is the error.
    EXPECT_NEAR(covariance_loss(*parse_design_criterion("se:p5", names), prediction), std::sqrt(5.0), 1e-14);
    // The smallest eigenvalue of the information is the inverse of the largest one of the
    // covariance, here 5.
    EXPECT_NEAR(covariance_loss(*parse_design_criterion("e", names), prediction), -1.0 / 5.0, 1e-14);
    // Swapping a point in and out, as the search does, scores the same.
    PlanTermsOf<dynamic_size> two = plan_terms(std::vector<PointInformationOf<dynamic_size>>(points.begin(), points.end() - 1));
    // The search scores a candidate by adding its terms to those of the points that stay, without
    // rebuilding the plan. That shortcut must agree with the covariance of the three points taken
    // together.
    EXPECT_NEAR(predict_covariance_of_sum(two, PlanTermsOf<dynamic_size>(points.back()), kind, true).log_det_inverse,
                -std::log(determinant), 1e-13);
    EXPECT_FALSE(predict_covariance(two, kind).regular) << "the fifth parameter unmeasured";
  }
  // The search finds the three points among copies scaled down.
  std::vector<PointInformationOf<dynamic_size>> candidates = points;
  for (const auto& p : points) {
    PointInformationOf<dynamic_size> weaker = p;
    // Variances times 4 and factors divided by 2 say the same thing, because a factor is g /
    // sqrt(v). Changing one without the other would make the two predictions disagree about the
    // point.
    for (double& v : weaker.variances) v *= 4.0;
    for (auto& f : weaker.factors) f /= 2.0;
    // Inserting at the front pushes the original points from positions 0 to 2 back to 3 to 5, so a
    // search that merely kept the first candidates would fail.
    candidates.insert(candidates.begin(), weaker);
  }
  const ExchangeResult found = search_design(candidates, *parse_design_criterion("d"), PredictionKind::information,
                                             ExchangeSettings{3, 2, 5});
  EXPECT_EQ(found.chosen, (std::vector<int>{3, 4, 5}));
}

// Repeats a seeded search and compares the results exactly, and checks that the plan returned is
// the best of its starts. Without this, a design could not be reproduced from its seed.
TEST(DesignSearch, OneSeedGivesOneDesignAndTheBestStartWins) {
  const GridSensitivities sensitivities(example_initial_state, example_exact_parameters);
  const std::vector<PointInformation> candidates = candidates_of(sensitivities, 25, 1.0);
  const DesignCriterion c = *parse_design_criterion("a");
  ExchangeSettings settings;
  settings.points = 6;
  settings.restarts = 4;
  settings.seed = 99;
  std::vector<double> losses;
  // The callback is given each start's finished result, so four restarts leave four losses, in the
  // order of their start numbers.
  const ExchangeResult first = search_design(candidates, c, PredictionKind::sandwich, settings, [&](int, const ExchangeResult& r) {
    losses.push_back(r.loss);
  });
  const ExchangeResult again = search_design(candidates, c, PredictionKind::sandwich, settings);
  EXPECT_EQ(first.chosen, again.chosen);
  EXPECT_EQ(first.loss, again.loss);
  ASSERT_EQ(losses.size(), 4u);
  EXPECT_EQ(first.loss, *std::min_element(losses.begin(), losses.end()));
  // The result names the start it came from, and that number must index the very loss reported.
  EXPECT_EQ(first.loss, losses[static_cast<size_t>(first.start)]);
}

TEST(DesignOutput, NearestEvenPlanAndTheStudyFileLines) {
  // The even plans to compare with have 4, 8 or 15 points. The count 6 is equally far from 4 and 8
  // and goes up to 8; 11 is 3 from 8 and 4 from 15, so it goes down; anything above 15 stays at
  // 15.
  for (const auto& [points, nearest] : {std::pair{2, 4}, {5, 4}, {6, 8}, {11, 8}, {12, 15}, {100, 15}}) {
    EXPECT_EQ(nearest_even_count(points), nearest) << points;
  }
  EXPECT_EQ(sampling_plans_toml({2, 716}), "[sampling_plans]\ndesigned = [2, 716]\n");
  // The grid spacing is 0.01, so index 716 is written as time 7.16.
  EXPECT_EQ(design_csv({2, 716}), "grid_index,time\n2,0.02\n716,7.16\n");
}

// The information at a level is the reference level's scaled by the
// inverse square of the level, so a plan's figures at any level are the
// reference ones scaled, also where the information itself would overflow.
TEST(DesignOutput, APlansFiguresAtAnyLevelAreTheReferenceOnesScaled) {
  const GridSensitivities sensitivities(example_initial_state, example_exact_parameters);
  const std::vector<int> plan = even_plan_indices(8);
  for (const PredictionKind kind : {PredictionKind::sandwich, PredictionKind::information}) {
  for (const char* name : {"d", "a", "e", "se:k_1"}) {
    const DesignCriterion criterion = *parse_design_criterion(name);
    // Level 1 is the reference, and the plan is fixed, so the level is the one thing that differs
    // between the two assessments.
    const PlanAssessment reference = assess_plan("8", plan, sensitivities, 1.0, criterion, kind);
    for (const double level : {1e-155, 1e-20, 7.0, 100.0}) {
      const PlanAssessment scaled = assess_plan("8", plan, sensitivities, level, criterion, kind);
      // The information scales by level^-2 and has four parameters, so its determinant scales by
      // level^-8 and its logarithm shifts by -8 log(level). At 1e-155 the matrix entries would
      // scale by 1e310, beyond the doubles, while the logarithm moves by about 2855.
      EXPECT_NEAR(scaled.log_det, reference.log_det - 8.0 * std::log(level), 1e-9) << name << " " << level;
      for (int j = 0; j < parameter_count; ++j) {
        // The error is divided by the level before comparing, so the tolerance stays relative to
        // the reference even where the scaled errors are near 1e-155.
        EXPECT_NEAR(scaled.relative_errors[j] / level, reference.relative_errors[j], 1e-12 * reference.relative_errors[j])
            << name << " " << level;
      }
      const double ratio = scaled.criterion / reference.criterion;
      // Each kind follows its own power of the level: the trace of the covariance the square, the
      // smallest eigenvalue of the information the inverse square and a standard error the level
      // itself. The log determinant shifts instead of scaling, so for d the expected ratio comes
      // from the log_det already checked above.
      const double expected = criterion.kind == DesignCriterion::Kind::a    ? level * level
                              : criterion.kind == DesignCriterion::Kind::e  ? 1.0 / (level * level)
                              : criterion.kind == DesignCriterion::Kind::se ? level
                                                                            : scaled.log_det / reference.log_det;
      if (std::isfinite(expected)) {
        EXPECT_NEAR(ratio / expected, 1.0, 1e-12) << name << " " << level;
      } else {  // the smallest eigenvalue itself is beyond the doubles
        // At level 1e-155 the factor 1 / level^2 is 1e310, which overflows to infinity. The
        // criterion must then be infinity as well, not NaN.
        EXPECT_EQ(scaled.criterion, std::numeric_limits<double>::infinity()) << name << " " << level;
      }
      for (int j = 0; j < parameter_count; ++j) {
        // The second set of errors in the assessment is also proportional to the level, whichever
        // prediction ranks the plan.
        EXPECT_NEAR(scaled.other_relative_errors[j] / level, reference.other_relative_errors[j],
                    1e-12 * reference.other_relative_errors[j])
            << name << " " << level;
      }
    }
  }
  }
}

const std::string study_binary = STUDY_BINARY;

// True when a gnuplot program is on the PATH: only without one may the
// picture step fail.
bool gnuplot_installed() {
  // getenv returns null when PATH is unset. The empty string that replaces it yields no folders,
  // so the answer is false.
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // The file must be executable by this user, not merely present. Empty PATH entries are passed
    // over.
    if (!folder.empty() && ::access((fs::path(folder) / "gnuplot").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A design command succeeds, or fails only for want of gnuplot, after the
// CSVs were written.
void expect_success_unless_gnuplot_is_missing(const test_support::ProgramResult& result) {
  // The checks are EXPECT and not ASSERT, so the calling test goes on to the CSV files, which have
  // to exist even when the picture could not be drawn.
  if (result.exit_status == 0) return;
  EXPECT_FALSE(gnuplot_installed()) << "gnuplot is installed, yet: " << result.err;
  EXPECT_NE(result.err.find("gnuplot"), std::string::npos) << result.err;
}

TEST(DesignCommand, WritesTheDesignItsSummaryAndPrintsTheStudyLines) {
  ScratchDirectory scratch("design_command");
  const fs::path out = scratch.path() / "out";
  // The number after --candidates is the step between candidate indices, not how many there are:
  // 50 allows 2, 52, 102 and so on.
  const auto result = run_program({study_binary, "design", EXAMPLES_DIR, "--level", "1", "--points", "4",
                                   "--candidates", "50", "--restarts", "2", "--out", out.string()},
                                  scratch.path());
  expect_success_unless_gnuplot_is_missing(result);
  const std::string design = read_file(out / "design.csv");
  std::vector<int> indices;
  std::istringstream lines(design);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "grid_index,time");
  while (std::getline(lines, line)) indices.push_back(std::stoi(line.substr(0, line.find(','))));
  ASSERT_EQ(indices.size(), 4u);
  EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
  // Each chosen index must lie on that grid, so its distance from 2 is a multiple of 50.
  for (const int i : indices) EXPECT_EQ((i - 2) % 50, 0) << i;
  // Standard output holds the study file lines and nothing else, so it can be redirected into a
  // file as it is. Progress and messages go to standard error.
  EXPECT_EQ(result.out, sampling_plans_toml(indices));
  const std::string summary = read_file(out / "design_summary.csv");
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test. The prefix runs into the first data row, so it also fixes that the designed plan
  // comes first with its four points.
  EXPECT_EQ(summary.rfind("plan,points,log_det_information,criterion,relative_se_lambda_1,relative_se_lambda_2,"
                          "relative_se_k_1,relative_se_k_2,weighted_relative_se_lambda_1,weighted_relative_se_lambda_2,"
                          "weighted_relative_se_k_1,weighted_relative_se_k_2\ndesigned,4,", 0), 0u) << summary;
  // The leading newline ties the match to the start of a row: the plan's label followed by its
  // number of points.
  EXPECT_NE(summary.find("\n15,15,"), std::string::npos);
  EXPECT_NE(summary.find("\n4,4,"), std::string::npos);
}

TEST(DesignCommand, TheTimesDoNotDependOnTheLevelEvenWhereTheInformationWouldOverflow) {
  ScratchDirectory scratch("design_tiny_level");
  std::string plans[2];
  const char* levels[2] = {"1", "1e-155"};
  for (int k = 0; k < 2; ++k) {
    const auto result = run_program({study_binary, "design", EXAMPLES_DIR, "--level", levels[k], "--points", "4",
                                     "--candidates", "50", "--restarts", "2", "--out",
                                     (scratch.path() / levels[k]).string()},
                                    scratch.path());
    // The exit status may be nonzero for want of gnuplot; any other failure stops the test before
    // its output is compared.
    if (result.exit_status != 0) {
      ASSERT_NE(result.err.find("gnuplot"), std::string::npos) << result.err;
    }
    plans[k] = result.out;
    const std::string summary = read_file(scratch.path() / levels[k] / "design_summary.csv");
    // The search starts after the header line, because the column name log_det_information itself
    // contains "inf".
    EXPECT_EQ(summary.find("inf", summary.find('\n')), std::string::npos) << levels[k];
  }
  // The whole standard output is compared, so the printed indices must match exactly between the
  // two levels.
  EXPECT_EQ(plans[1], plans[0]);
}

// The summary's line of a plan, split at its commas.
std::vector<std::string> summary_fields(const std::string& summary, const std::string& plan) {
  // The newline in front and the comma behind make the label match a whole first field: "4" finds
  // the row "4,4," and not a number that ends in 4 further along a line.
  const size_t start = summary.find("\n" + plan + ",");
  EXPECT_NE(start, std::string::npos) << plan;
  if (start == std::string::npos) return {};
  const std::string line = summary.substr(start + 1, summary.find('\n', start + 1) - start - 1);
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1) {
    fields.push_back(line.substr(from, comma - from));
  }
  // What follows the last comma is a field too, even when empty: "8,8," gives three fields. Rows
  // without observed figures end in empty fields, and their count would otherwise fall short of
  // 20.
  fields.push_back(line.substr(from));
  return fields;
}

TEST(DesignCommand, VerifyRunsBothPlansIntoAResumableStudyAndAddsTheirObservedErrors) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole multistart replicates take minutes under the sanitizers";
#endif
  ScratchDirectory scratch("design_verify");
  const fs::path out = scratch.path() / "out";
  const std::vector<std::string> command = {study_binary, "design", EXAMPLES_DIR, "--level", "1", "--points", "4",
                                            "--candidates", "50", "--restarts", "2", "--verify", "2",
                                            "--threads", "1", "--out", out.string()};
  const auto result = run_program(command, scratch.path());
  expect_success_unless_gnuplot_is_missing(result);
  ASSERT_TRUE(fs::exists(out / "verify.toml"));
  EXPECT_NE(read_file(out / "verify.toml").find("estimators = [\"multistart\"]"), std::string::npos);

  // 1. Two replicates of each plan, by multistart, in the study database.
  std::unique_ptr<StudyStore> store;
  StudyDefinition definition;
  open_study_results(out / "verify.db", store, definition, false);
  const std::vector<StudyRow> rows = store->rows();
  std::map<int, int> per_plan;
  for (const StudyRow& row : rows) {
    EXPECT_EQ(row.key.estimator, Estimator::multistart);
    ++per_plan[row.key.measurement_count];
  }
  EXPECT_EQ(per_plan, (std::map<int, int>{{named_plan_code(0), 2}, {4, 2}}));

  // 2. The observed columns: the study summary's figures for the designed
  // and the even 4-point rows, empty for the others.
  const std::string summary = read_file(out / "design_summary.csv");
  EXPECT_NE(summary.find("weighted_relative_se_k_2,observed_are_lambda_1,observed_are_lambda_2,observed_are_k_1,"
                         "observed_are_k_2,observed_rms_relative_error_lambda_1,observed_rms_relative_error_lambda_2,"
                         "observed_rms_relative_error_k_1,observed_rms_relative_error_k_2\n"),
            std::string::npos) << summary;
  for (const SettingSummary& s : summarise(rows, definition)) {
    const auto fields = summary_fields(summary, s.measurement_count == 4 ? "4" : "designed");
    ASSERT_EQ(fields.size(), 20u);
    for (int j = 0; j < parameter_count; ++j) {
      // The study's predicted error of each plan, the designed one by its name, is the design's own.
      EXPECT_NEAR(s.predicted_relative_error[static_cast<size_t>(j)], std::stod(fields[static_cast<size_t>(4 + j)]),
                  1e-12 * std::stod(fields[static_cast<size_t>(4 + j)]))
          << s.plan << " " << j;
      EXPECT_EQ(fields[static_cast<size_t>(12 + j)], exact_number(s.are[static_cast<size_t>(j)])) << j;
      EXPECT_EQ(fields[static_cast<size_t>(16 + j)], exact_number(s.rms_relative_error[static_cast<size_t>(j)])) << j;
    }
  }
  for (const char* plan : {"15", "8"}) {
    const auto fields = summary_fields(summary, plan);
    ASSERT_EQ(fields.size(), 20u);
    for (size_t k = 12; k < 20; ++k) EXPECT_EQ(fields[k], "") << plan << " " << k;
  }
  // The picture is drawn again with the observed errors beside the predicted.
  if (fs::exists(out / "design.svg")) {
    EXPECT_NE(read_file(out / "design.svg").find("observed RMS (2 replicates)"), std::string::npos);
  }

  // 3. The same command again resumes the stored study: nothing to run, so
  // the stored rows stay bit for bit, their elapsed times too, and the
  // figures stay the same.
  store.reset();
  const auto again = run_program(command, scratch.path());
  EXPECT_EQ(again.exit_status, result.exit_status) << again.err;
  EXPECT_EQ(read_file(out / "design_summary.csv"), summary);
  open_study_results(out / "verify.db", store, definition, false);
  const std::vector<StudyRow> resumed = store->rows();
  ASSERT_EQ(resumed.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(same_results(resumed[i], rows[i])) << i;
    EXPECT_TRUE(test_support::same_bits(resumed[i].elapsed_seconds, rows[i].elapsed_seconds)) << i;
  }
}

// On a cvodes model the checking study measures the designed plan at its
// times and the even plan at k * final_time / 4, as the design assessed
// them, and keeps the model's initial value, which follows m0: the study's
// predictions are then the design's own, to the solver's tolerance (each
// integration starts its steps from its own first time). An SBML model
// takes the same route, its study naming the converted model; its decay is
// slowed so that no candidate falls below the absolute tolerance, where
// the solver's values, and so the predictions, are noise.
TEST(DesignCommand, VerifyOnACvodesModelStudiesTheDesignedTimesWithTheModelsInitialValues) {
  ScratchDirectory scratch("design_verify_cvodes");
  write_file(scratch.path() / "decay.toml", test_models::cvodes_decay_model);
  fs::create_directories(scratch.path() / "toml");
  fs::create_directories(scratch.path() / "xml");
  write_file(scratch.path() / "xml/exact_parameters.txt", "0.05\n");
  for (const fs::path& model : {scratch.path() / "decay.toml", fs::path(EXAMPLES_DIR) / "../petab/decay/model.xml"}) {
    SCOPED_TRACE(model.string());
    const std::string kind = model.extension().string().substr(1);
    const fs::path out = scratch.path() / ("out_" + kind);
    const auto result = run_program({study_binary, "design", (scratch.path() / kind).string(), "--model",
                                     model.string(), "--level", "1", "--points", "4", "--candidates", "40",
                                     "--restarts", "2", "--verify", "2", "--threads", "1", "--out", out.string()},
                                    scratch.path());
    expect_success_unless_gnuplot_is_missing(result);
    const std::string study = read_file(out / "verify.toml");
    EXPECT_EQ(study.find("initial_state"), std::string::npos) << study;
    ASSERT_EQ(result.out.rfind("[sampling_plans]\ndesigned = [", 0), 0u) << result.out;
    EXPECT_EQ(study.substr(study.find("[sampling_plans]")), result.out);

    std::unique_ptr<StudyStore> store;
    StudyDefinition definition;
    open_study_results(out / "verify.db", store, definition, false);
    const size_t parameters = definition.model->parameters.size();
    const std::string summary = read_file(out / "design_summary.csv");
    int settings = 0;
    for (const SettingSummary& s : summarise(store->rows(), definition)) {
      ++settings;
      EXPECT_EQ(s.done, 2);
      EXPECT_EQ(s.failed, 0);
      const auto fields = summary_fields(summary, s.measurement_count == 4 ? "4" : "designed");
      ASSERT_EQ(fields.size(), 4 + 4 * parameters);
      for (size_t j = 0; j < parameters; ++j) {
        const double designed = std::stod(fields[4 + j]);
        EXPECT_NEAR(s.predicted_relative_error[j], designed, 1e-6 * designed) << s.plan << " " << j;
        EXPECT_EQ(fields[4 + 2 * parameters + j], exact_number(s.are[j])) << s.plan << " " << j;
      }
    }
    EXPECT_EQ(settings, 2);
  }
}

// A verify.db left by another study (here: claimed by a study of another
// level, with no rows yet) is refused with a line naming it, and nothing of
// it changes; verify.toml then holds the study this command asked for (the
// database keeps its own study's text), ready to run into another database.
TEST(DesignCommand, VerifyRefusesAnotherStudysDatabase) {
  ScratchDirectory scratch("design_verify_other");
  const fs::path out = scratch.path() / "out";
  fs::create_directories(out);
  // The other study is a valid one that differs from the command's in its noise level, 2 against
  // 1, so the refusal comes from the mismatch and not from a damaged file.
  const std::string other_text = verification_study_text(example_initial_state, example_exact_parameters, 2.0, {2, 716},
                                                          4, 2, 1);
  StudyDefinition other;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text(other_text, "other.toml", other, error)) << error.message();
  {
    // The inner scope destroys the store before the child process starts, so the command finds a
    // database that nobody else has open.
    StudyStore store(out / "verify.db", StudyStore::Mode::open_or_create);
    store.claim({other.digest, program_version(), other.normalised_text, ""});
  }
  const auto result = run_program({study_binary, "design", EXAMPLES_DIR, "--level", "1", "--points", "4",
                                   "--candidates", "50", "--restarts", "2", "--verify", "2", "--out", out.string()},
                                  scratch.path());
  EXPECT_EQ(result.exit_status, 1) << result.err;
  // The refusal is the last line, after the design's progress.
  const size_t last_line = result.err.rfind('\n', result.err.size() - 2);
  const std::string refusal = result.err.substr(last_line == std::string::npos ? 0 : last_line + 1);
  EXPECT_NE(refusal.find((out / "verify.db").string() + ": belongs to another study"), std::string::npos) << result.err;
  std::unique_ptr<StudyStore> store;
  StudyDefinition stored;
  open_study_results(out / "verify.db", store, stored, false);
  // The digest identifies the study that owns the database; together with the missing rows it
  // shows that the refused command claimed nothing and stored nothing.
  EXPECT_EQ(stored.digest, other.digest);
  EXPECT_TRUE(store->rows().empty());
  const std::string written = read_file(out / "verify.toml");
  EXPECT_NE(written.find("noise_levels = [1]"), std::string::npos) << written;
  EXPECT_EQ(written.find("noise_levels = [2]"), std::string::npos) << written;
}

TEST(DesignCommand, BadOptionsAndInputsGetOneLineAndWriteNothing) {
  ScratchDirectory scratch("design_cli");
  const fs::path only_state = scratch.path() / "only_state";
  fs::create_directories(only_state);
  fs::copy_file(fs::path(EXAMPLES_DIR) / "initial_data.txt", only_state / "initial_data.txt");
  // Inputs no plan can determine: the model overflows, or nothing moves.
  const auto example_with = [&](const char* name, const char* file, const char* text) {
    const fs::path directory = scratch.path() / name;
    fs::create_directories(directory);
    for (const char* input : {"initial_data.txt", "exact_parameters.txt"}) {
      fs::copy_file(fs::path(EXAMPLES_DIR) / input, directory / input);
    }
    write_file(directory / file, text);
    return directory.string();
  };
  const std::string overflowing = example_with("overflowing", "exact_parameters.txt", "10\n30\n80\n10\n");
  const std::string huge_state = example_with("huge_state", "initial_data.txt", "1e300\n1.5\n5\n0.02\n30\n0.02\n");
  const std::string zero_state = example_with("zero_state", "initial_data.txt", "0\n0\n0\n0\n0\n0\n");
  const std::string tiny = example_with("tiny", "exact_parameters.txt", "1e-300\n1e-300\n1e-300\n1e-300\n");
  const fs::path out = scratch.path() / "out";
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"--points", "15", "--dir", overflowing},
       "overflowing: the model overflows from t = 0.08 (grid index 8) at these exact parameters and initial state"},
      {{"--dir", huge_state}, "huge_state: the model overflows from t = 0.01"},
      {{"--points", "15", "--dir", zero_state}, "zero_state: no plan determines the parameters"},
      {{"--dir", tiny}, "tiny: no plan determines the parameters"},
      {{"--level", "0"}, "--level must be a number above 0 and at most 100 (per cent), not '0'"},
      {{"--level", "-1"}, "not '-1'"},
      {{"--level", "nan"}, "not 'nan'"},
      {{"--level", "1%"}, "not '1%'"},
      {{"--level", "101"}, "not '101'"},
      {{"--points", "1"}, "--points must be a whole number from 2 to 100, not '1'"},
      {{"--points", "101"}, "not '101'"},
      {{"--points", "4.5"}, "not '4.5'"},
      {{"--points", "3", "--candidates", "9998"}, "--points 3 exceeds the 2 candidates of --candidates 9998"},
      {{"--candidates", "0"}, "--candidates must be a whole number from 1 to 9998, not '0'"},
      {{"--candidates", "9999"}, "not '9999'"},
      {{"--criterion", "b"}, "--criterion: 'b' is not one of d, a, e, se:lambda_1, se:lambda_2, se:k_1, se:k_2"},
      {{"--criterion", "se:k_3"}, "--criterion: 'se:k_3'"},
      {{"--restarts", "0"}, "--restarts must be a whole number from 1 to 1000, not '0'"},
      {{"--seed", "2147483648"}, "--seed must be a whole number"},
      {{"--for", "newton"}, "--for: 'newton' is not one of genetic, refined, multistart, weighted"},
      {{"--verify", "-1"}, "--verify must be a whole number of replicates from 0 to 10000, not '-1'"},
      {{"--verify", "10001"}, "not '10001'"},
      {{"--verify", "2.5"}, "not '2.5'"},
      {{"--verify", "2", "--seed", "0"}, "--seed 0 cannot be the base seed of 2 replicates of --verify"},
      {{"--verify", "2", "--seed", "2147483647"}, "--seed 2147483647 cannot be the base seed"},
      {{"--verify", "2", "--threads", "0"}, "--threads: Value 0 not in range 1 to 1024"},
      {{"--level", "1", "--dir", only_state.string()}, "exact_parameters.txt: cannot open: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> options = {{"--level", "1"}, {"--points", "4"}, {"--dir", EXAMPLES_DIR}};
    std::vector<std::string> extra;
    for (size_t k = 0; k + 1 < c.options.size(); k += 2) {
      if (options.count(c.options[k])) {
        options[c.options[k]] = c.options[k + 1];
      } else {
        extra.push_back(c.options[k]);
        extra.push_back(c.options[k + 1]);
      }
    }
    std::vector<std::string> arguments = {study_binary, "design", options["--dir"], "--level", options["--level"],
                                          "--points", options["--points"], "--out", out.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto result = run_program(arguments, scratch.path());
    EXPECT_EQ(result.exit_status, 1) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  EXPECT_FALSE(fs::exists(out / "design.csv"));
}

}  // namespace
