// The Fisher information of PEtab problems written from scratch against
// the information worked out by hand: decay a0 exp(-k t) with k on a log10
// scale, a0 linear, and sigma estimated on a log10 scale, under each noise
// model and transformation, with and without priors.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "petab/petab_likelihood.h"
#include "petab_scratch_problem.h"
#include "profile/petab_fisher.h"

namespace estimator {
namespace {

using std::numbers::ln10;

constexpr double times[] = {0.5, 1.0, 2.0, 3.0, 5.0};
// Where the information is taken (not the nominal values, so that a mix-up shows).
constexpr double k = 0.8, a0 = 3.0, sigma = 0.2;

struct Case {
  const char* name;
  const char* transformation;
  const char* distribution;
  bool with_priors;
};

std::string measurement_rows() {
  std::string rows = "observableId\tsimulationConditionId\ttime\tmeasurement\tnoiseParameters\n";
  for (const double t : times) rows += "amount\tc0\t" + std::to_string(t) + "\t1\tsigma\n";
  return rows;
}

// The information by hand: per point the slopes of the transformed
// simulation by (log10 k, a0) over sigma, and the scale's 2 (normal) or 1
// (Laplace) times (d log sigma / d log10 sigma)^2 = ln10^2; the priors'
// curvatures 1 / 0.5^2 on log10 k (on its scale) and 1 / 2^2 on a0.
std::array<std::array<double, 3>, 3> by_hand(const Case& c) {
  std::array<std::array<double, 3>, 3> m{};
  const bool log_scale = std::string(c.transformation) == "log";
  const double scale_information = std::string(c.distribution) == "normal" ? 2.0 : 1.0;
  for (const double t : times) {
    const double y = a0 * std::exp(-k * t);
    const double by_k = -t * k * ln10 * y, by_a0 = std::exp(-k * t);
    const double g[2] = {log_scale ? by_k / y : by_k, log_scale ? by_a0 / y : by_a0};
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) m[a][b] += g[a] * g[b] / (sigma * sigma);
    }
    m[2][2] += scale_information * ln10 * ln10;
  }
  if (c.with_priors) {
    m[0][0] += 1.0 / 0.25;
    m[1][1] += 1.0 / 4.0;
  }
  return m;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PetabInformation : public testing::TestWithParam<Case> {};

TEST_P(PetabInformation, IsTheNoiseModelsExpectedInformationOnTheParameterScales) {
  const Case& c = GetParam();
  test_support::ScratchDirectory folder{std::string("petab_information_") + c.name};
  test_support::ScratchProblem loaded;
  test_support::load_scratch_problem(
      folder.path(),
      {{"parameters.tsv",
        "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\tobjectivePriorType\t"
        "objectivePriorParameters\n"
        "k\tlog10\t0.01\t10\t0.5\t1\tparameterScaleNormal\t0;0.5\na0\tlin\t0\t10\t4\t1\tnormal\t4;2\n"
        "sigma\tlog10\t0.001\t10\t0.1\t1\t\t\n"},
       {"conditions.tsv", "conditionId\tA\nc0\ta0\n"},
       {"observables.tsv", std::string("observableId\tobservableFormula\tnoiseFormula\tobservableTransformation\t"
                                       "noiseDistribution\namount\tA\tnoiseParameter1_amount\t") +
                               c.transformation + "\t" + c.distribution + "\n"},
       {"measurements.tsv", measurement_rows()}},
      loaded);
  if (HasFatalFailure()) return;
  PetabError error;
  std::unique_ptr<PetabObjectiveFunction> function =
      PetabObjectiveFunction::create(loaded.problem, loaded.bound, error, 1e-12, 1e-16);
  ASSERT_TRUE(function) << error.message();
  PetabFisher fisher;
  ASSERT_TRUE(petab_fisher_information(loaded.problem, *function, {std::log10(k), a0, std::log10(sigma)}, c.with_priors,
                                       fisher, error))
      << error.message();
  const auto expected = by_hand(c);
  for (size_t a = 0; a < 3; ++a) {
    for (size_t b = 0; b < 3; ++b) {
      EXPECT_NEAR(fisher.information[a * 3 + b], expected[a][b], 1e-7 * (1.0 + std::fabs(expected[a][b]))) << a << "," << b;
    }
  }
  // sigma's direction is orthogonal to the others: its standard error is
  // its own information's, on its log10 scale.
  ASSERT_TRUE(fisher.summary.regular) << fisher.summary.status;
  EXPECT_NEAR(fisher.summary.standard_errors[2], 1.0 / std::sqrt(expected[2][2]), 1e-9);
  EXPECT_EQ(fisher.names, (std::vector<std::string>{"k", "a0", "sigma"}));
}

INSTANTIATE_TEST_SUITE_P(NoiseModels, PetabInformation,
                         testing::Values(Case{"normal", "lin", "normal", false}, Case{"laplace", "lin", "laplace", false},
                                         Case{"log_normal", "log", "normal", false},
                                         Case{"priors", "lin", "normal", true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Each prior's curvature on each scale against the second central
// difference of its negative log density on the scaled value.
TEST(PetabPriorCurvature, IsTheSecondDerivativeOfTheNegativeLogPriorOnTheScale) {
  const PriorType types[] = {PriorType::normal, PriorType::log_normal, PriorType::log_laplace,
                             PriorType::parameter_scale_normal, PriorType::uniform};
  for (const PriorType type : types) {
    for (const ParameterScale scale : {ParameterScale::lin, ParameterScale::log, ParameterScale::log10}) {
      PetabParameter parameter;
      parameter.scale = scale;
      parameter.prior = type;
      parameter.prior_parameters[0] = type == PriorType::uniform ? 0.0 : 0.3;
      parameter.prior_parameters[1] = type == PriorType::uniform ? 10.0 : 0.7;
      const double linear = 2.5, scaled = to_parameter_scale(scale, linear), h = 1e-4;
      const auto prior_at = [&](double x) { return negative_log_prior(parameter, from_parameter_scale(scale, x)); };
      const double difference = (prior_at(scaled + h) - 2.0 * prior_at(scaled) + prior_at(scaled - h)) / (h * h);
      EXPECT_NEAR(negative_log_prior_curvature(parameter, linear), difference, 1e-5 * (1.0 + std::fabs(difference)))
          << static_cast<int>(type) << " " << static_cast<int>(scale);
    }
  }
}

}  // namespace
}  // namespace estimator
