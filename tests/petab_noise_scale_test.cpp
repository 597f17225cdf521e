// Noise scales of PEtab problems written from scratch: which estimated
// parameters only scale sigmas, their closed-form optimum against the
// stationarity it solves, and the projected sigmas and slopes against the
// decay's analytic solution and central differences.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "petab/petab_gradient.h"
#include "petab/petab_likelihood.h"
#include "petab/petab_scale_projection.h"
#include "petab_scratch_problem.h"

namespace estimator {
namespace {

using test_support::ScratchDirectory;

// Each observable shows one way a parameter meets a sigma.
TEST(PetabNoiseScales, OnlyParametersThatScaleEverySigmaTheyTouchAreScales) {
  const char* observables[][3] = {
      {"plain", "A", "noiseParameter1_plain"},                                      // sd_plain: yes
      {"times", "A", "sigma_times * 1"},                                            // yes, a symbol
      {"product", "scale * A", "noiseParameter1_product * noiseParameter2_product"},  // sd_product yes, scale no
      {"root", "A", "sqrt(2 * sd_root ^ 2)"},                                       // yes, degree 1
      {"square", "A", "sd_square ^ 2"},                                             // no, degree 2
      {"mixed", "A", "sd_abs + sd_rel * A"},                                        // neither
      {"leaky", "A + sd_leaky", "sd_leaky"},                                        // no: in the observable
      {"priored", "A", "sd_prior"},                                                 // no: a prior
      {"condition", "A", "sd_condition"},                                           // no: a condition sets k by it
  };
  std::string table = "observableId\tobservableFormula\tnoiseFormula\n", measurements =
      "observableId\tsimulationConditionId\ttime\tmeasurement\tobservableParameters\tnoiseParameters\n";
  for (const auto& [id, formula, noise] : observables) {
    table += std::string(id) + "\t" + formula + "\t" + noise + "\n";
    const std::string lists = std::string(id) == "plain" ? "\tsd_plain" : std::string(id) == "product" ? "\tscale;sd_product" : "\t";
    for (const char* t : {"1", "2"}) measurements += std::string(id) + "\tcontrol\t" + t + "\t1.5\t" + lists + "\n";
  }
  std::string parameters = "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\tobjectivePriorType\t"
                           "objectivePriorParameters\nk\tlog10\t0.01\t10\t0.5\t1\t\t\nscale\tlog10\t0.1\t10\t1\t1\t\t\n";
  for (const char* id : {"sd_plain", "sigma_times", "sd_product", "sd_root", "sd_square", "sd_abs", "sd_rel", "sd_leaky",
                         "sd_condition"}) {
    parameters += std::string(id) + "\tlog10\t0.01\t10\t1\t1\t\t\n";
  }
  parameters += "sd_prior\tlog10\t0.01\t10\t1\t1\tparameterScaleNormal\t0;1\n";
  ScratchDirectory folder{"petab_noise_scales"};
  test_support::ScratchProblem loaded;
  test_support::load_scratch_problem(folder.path(),
                                     {{"parameters.tsv", parameters},
                                      {"conditions.tsv", "conditionId\tk\ncontrol\t0.5\nother\tsd_condition\n"},
                                      {"observables.tsv", table},
                                      {"measurements.tsv", measurements}},
                                     loaded);
  std::vector<int> estimated;
  for (size_t row = 0; row < loaded.problem.parameters.size(); ++row) estimated.push_back(static_cast<int>(row));
  std::set<std::string> found;
  for (const NoiseScale& scale : find_noise_scales(loaded.problem, loaded.bound, estimated)) {
    EXPECT_EQ(scale.points.size(), 2u) << loaded.problem.parameters[static_cast<size_t>(scale.row)].id;
    EXPECT_EQ(scale.row, estimated[static_cast<size_t>(scale.estimated)]);
    found.insert(loaded.problem.parameters[static_cast<size_t>(scale.row)].id);
  }
  EXPECT_EQ(found, (std::set<std::string>{"sd_plain", "sigma_times", "sd_product", "sd_root"}));
}

// n log p + A / (2 p^2) + B / p: its derivative vanishes at the optimum,
// and a bound the free optimum lies beyond holds it.
TEST(PetabNoiseScales, TheOptimumIsTheStationaryPointOrTheBoundItCrosses) {
  struct Case {
    double squares, absolutes;
    size_t count;
    double lower, upper, expected;  // NaN: the free optimum
  };
  const Case cases[] = {
      {8.0, 0.0, 2, 1e-3, 1e3, 2.0},     // normal: sqrt(A / n)
      {0.0, 6.0, 3, 1e-3, 1e3, 2.0},     // Laplace: B / n
      {5.0, 3.0, 4, 1e-3, 1e3, NAN},     // both
      {8.0, 0.0, 2, 3.0, 1e3, 3.0},      // held at the lower bound
      {0.0, 6.0, 3, 1e-3, 1.5, 1.5},     // and at the upper
  };
  for (const Case& c : cases) {
    const double p = optimal_noise_scale(c.squares, c.absolutes, c.count, c.lower, c.upper);
    if (!std::isnan(c.expected)) {
      EXPECT_DOUBLE_EQ(p, c.expected);
      continue;
    }
    const double n = static_cast<double>(c.count);
    EXPECT_NEAR(n / p - c.squares / (p * p * p) - c.absolutes / (p * p), 0.0, 1e-12);
  }
}

// The decay A = 4 exp(-k t) seen as scale * A (normal, sigma = scale *
// sd_product) and as log10 A (Laplace, sigma = sd_laplace).
struct ProjectedDecay {
  test_support::ScratchProblem loaded;
  std::vector<double> times = {0.5, 1.0, 2.0, 3.0}, product = {3.1, 2.6, 1.3, 0.9}, laplace = {3.2, 2.3, 1.6, 0.8};
};

void load_projected_decay(const std::filesystem::path& folder, ProjectedDecay& decay) {
  std::string measurements = "observableId\tsimulationConditionId\ttime\tmeasurement\tobservableParameters\tnoiseParameters\n";
  for (size_t i = 0; i < decay.times.size(); ++i) {
    const std::string t = std::to_string(decay.times[i]);
    measurements += "product\tcontrol\t" + t + "\t" + std::to_string(decay.product[i]) + "\tscale\tscale;sd_product\n";
    measurements += "laplace\tcontrol\t" + t + "\t" + std::to_string(decay.laplace[i]) + "\t\t\n";
  }
  test_support::load_scratch_problem(
      folder,
      {{"parameters.tsv",
        "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
        "k\tlog10\t0.01\t10\t0.5\t1\nscale\tlog10\t0.1\t10\t1\t1\nsd_product\tlog10\t0.001\t10\t1\t1\n"
        "sd_laplace\tlin\t0.001\t10\t1\t1\n"},
       {"conditions.tsv", "conditionId\ncontrol\n"},
       {"observables.tsv",
        "observableId\tobservableFormula\tnoiseFormula\tobservableTransformation\tnoiseDistribution\n"
        "product\tobservableParameter1_product * A\tnoiseParameter1_product * noiseParameter2_product\tlin\tnormal\n"
        "laplace\tA\tsd_laplace\tlog10\tlaplace\n"},
       {"measurements.tsv", measurements}},
      decay.loaded);
}

TEST(PetabNoiseScales, ProjectedSigmasAreTheClosedFormAndTheirSlopesItsDerivatives) {
  ScratchDirectory folder{"petab_noise_projection"};
  ProjectedDecay decay;
  load_projected_decay(folder.path(), decay);
  PetabError error;
  std::unique_ptr<PetabObjectiveFunction> function =
      PetabObjectiveFunction::create(decay.loaded.problem, decay.loaded.bound, error, 1e-12, 1e-16);
  ASSERT_TRUE(function) << error.message();
  ASSERT_EQ(function->noise_scales().size(), 2u);
  NoiseScaleProjection projection(decay.loaded.problem, function->noise_scales(), std::vector<bool>(4, false), 4, 1e-300);
  EXPECT_EQ(projection.projected(), (std::vector<bool>{false, false, true, true}));
  // 1. At k = 0.7, scale = 1.3 (the scales' own values do not matter).
  const double k = 0.7, scale = 1.3;
  const std::vector<double> x = {std::log10(k), std::log10(scale), -1.0, 0.3};
  PetabPointValues points;
  ASSERT_TRUE(function->evaluate_points(x.data(), true, points, error)) << error.message();
  ASSERT_TRUE(projection.project(x.data(), true, points));
  double squares = 0.0, absolutes = 0.0;
  for (size_t i = 0; i < decay.times.size(); ++i) {
    const double a = 4.0 * std::exp(-k * decay.times[i]);
    squares += std::pow((scale * a - decay.product[i]) / scale, 2) / 4.0;
    absolutes += std::fabs(std::log10(a) - std::log10(decay.laplace[i])) / 4.0;
  }
  for (size_t i = 0; i < decay.times.size(); ++i) {
    EXPECT_NEAR(points.sigmas[2 * i], scale * std::sqrt(squares), 1e-8);
    EXPECT_NEAR(points.sigmas[2 * i + 1], absolutes, 1e-8);
  }
  // 2. The slopes by k and scale against central differences of the
  //    projected sigmas; none by the scales themselves.
  const double h = 1e-5;
  for (size_t e = 0; e < 4; ++e) {
    std::vector<double> up = x, down = x;
    up[e] += h;
    down[e] -= h;
    PetabPointValues above, below;
    ASSERT_TRUE(function->evaluate_points(up.data(), false, above, error) && projection.project(up.data(), false, above));
    ASSERT_TRUE(function->evaluate_points(down.data(), false, below, error) && projection.project(down.data(), false, below));
    for (size_t m = 0; m < points.sigmas.size(); ++m) {
      EXPECT_NEAR(points.sigma_slopes[m * 4 + e], (above.sigmas[m] - below.sigmas[m]) / (2.0 * h), 1e-7) << e << " " << m;
    }
  }
  // 3. Placed, the scales are the closed form on their own scales.
  std::vector<double> placed = x;
  projection.place(placed.data());
  EXPECT_NEAR(placed[2], std::log10(std::sqrt(squares)), 1e-9);
  EXPECT_NEAR(placed[3], absolutes, 1e-9);
}

// A held scale is left alone: a profile of it fixes it like any parameter.
TEST(PetabNoiseScales, AHeldScaleIsNotProjected) {
  ScratchDirectory folder{"petab_noise_held"};
  ProjectedDecay decay;
  load_projected_decay(folder.path(), decay);
  PetabError error;
  std::unique_ptr<PetabObjectiveFunction> function = PetabObjectiveFunction::create(decay.loaded.problem, decay.loaded.bound, error);
  ASSERT_TRUE(function) << error.message();
  NoiseScaleProjection projection(decay.loaded.problem, function->noise_scales(), {false, false, true, false}, 4, 1e-300);
  EXPECT_EQ(projection.projected(), (std::vector<bool>{false, false, false, true}));
  const std::vector<double> x = {std::log10(0.5), 0.0, -1.0, 0.3};
  PetabPointValues points;
  ASSERT_TRUE(function->evaluate_points(x.data(), true, points, error));
  const double held_sigma = points.sigmas[0], held_slope = points.sigma_slopes[2];
  ASSERT_TRUE(projection.project(x.data(), true, points));
  EXPECT_EQ(points.sigmas[0], held_sigma);
  EXPECT_EQ(points.sigma_slopes[2], held_slope);
}

}  // namespace
}  // namespace estimator
