// Fits of PEtab problems written from scratch, with answers known without
// the fit: noise-free decay data give back the parameters that made them,
// and a constant level with estimated noise gives the sample mean and the
// root mean square deviation (the maximum-likelihood estimates).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>

#include "estimation/petab_fit.h"
#include "petab/petab_likelihood.h"
#include "petab_decay_model.h"
#include "test_support.h"

namespace estimator {
namespace {

using test_support::ScratchDirectory;
using test_support::write_file;

struct FittedProblem {
  PetabProblem problem;
  PetabModel bound;
  PetabFit fit;
};

void fit_files(const std::filesystem::path& folder, const std::map<std::string, std::string>& files, int threads,
               FittedProblem& fitted) {
  for (const auto& [name, text] : files) write_file(folder / name, text);
  write_file(folder / "model.xml", test_support::decay_model(""));
  write_file(folder / "problem.yaml",
             "format_version: 1\nparameter_file: parameters.tsv\nproblems:\n- condition_files: [conditions.tsv]\n"
             "  measurement_files: [measurements.tsv]\n  observable_files: [observables.tsv]\n  sbml_files: [model.xml]\n");
  PetabError error;
  SbmlImport sbml;
  SbmlError sbml_error;
  ASSERT_TRUE(read_petab_problem(folder / "problem.yaml", fitted.problem, error)) << error.message();
  ASSERT_TRUE(import_sbml_file(fitted.problem.files.sbml_file, sbml, sbml_error)) << sbml_error.message();
  ASSERT_TRUE(bind_petab_model(fitted.problem, sbml, fitted.bound, error)) << error.message();
  PetabFitOptions options;
  options.starts = 4;
  options.threads = threads;
  ASSERT_TRUE(fit_petab_problem(fitted.problem, fitted.bound, options, {}, fitted.fit, error)) << error.message();
  ASSERT_GE(fitted.fit.best, 0);
}

double best_linear(const FittedProblem& fitted, size_t e) {
  const PetabStart& best = fitted.fit.starts[static_cast<size_t>(fitted.fit.best)];
  const PetabParameter& parameter = fitted.problem.parameters[e];
  return from_parameter_scale(parameter.scale, best.end[e]);
}

// Two conditions with their own rates, a log10-normal observable with an
// estimated scale and a linear one with an estimated offset, noise-free.
TEST(PetabFit, NoiseFreeDataGiveBackTheParametersThatMadeThem) {
  const double k_control = 0.5, k_treated = 1.2, scale = 2.0, offset = 0.3;
  std::string measurements = "observableId\tsimulationConditionId\ttime\tmeasurement\tobservableParameters\tnoiseParameters\n";
  double perfect = 0.0;  // the negative log-likelihood at zero residuals
  for (const auto& [condition, k] : {std::pair{"control", k_control}, std::pair{"treated", k_treated}}) {
    for (const double t : {0.5, 1.0, 2.0, 4.0}) {
      const double a = 4.0 * std::exp(-k * t);
      char row[256];
      std::snprintf(row, sizeof row, "fluorescence\t%s\t%.17g\t%.17g\tscale\t0.1\ncount\t%s\t%.17g\t%.17g\t\t0.2\n", condition, t,
                    scale * a, condition, t, a + offset);
      measurements += row;
      perfect += 0.5 * std::log(2.0 * std::numbers::pi * 0.01 * std::pow(scale * a * std::numbers::ln10, 2)) +
                 0.5 * std::log(2.0 * std::numbers::pi * 0.04);
    }
  }
  ScratchDirectory folder{"petab_fit_decay"};
  FittedProblem fitted;
  fit_files(folder.path(),
            {{"parameters.tsv",
              "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
              "k_control\tlog10\t0.01\t10\t1\t1\nk_treated\tlog10\t0.01\t10\t1\t1\nscale\tlog10\t0.1\t10\t1\t1\n"
              "offset\tlin\t-1\t1\t0\t1\n"},
             {"conditions.tsv", "conditionId\tk\ncontrol\tk_control\ntreated\tk_treated\n"},
             {"observables.tsv",
              "observableId\tobservableFormula\tnoiseFormula\tobservableTransformation\n"
              "fluorescence\tobservableParameter1_fluorescence * A\tnoiseParameter1_fluorescence\tlog10\n"
              "count\tA + offset\tnoiseParameter1_count\tlin\n"},
             {"measurements.tsv", measurements}},
            2, fitted);
  const double truth[] = {k_control, k_treated, scale, offset};
  for (size_t e = 0; e < 4; ++e) EXPECT_NEAR(best_linear(fitted, e), truth[e], 1e-6 * std::fabs(truth[e])) << e;
  EXPECT_NEAR(fitted.fit.starts[static_cast<size_t>(fitted.fit.best)].objective, perfect, 1e-6);
}

// A level mu measured five times with sigma estimated: the fit is the
// sample mean and the root mean square deviation from it.
TEST(PetabFit, EstimatedNoiseIsTheMaximumLikelihoodSigma) {
  const double data[] = {1.3, 0.7, 1.1, 0.95, 1.45};
  std::string measurements = "observableId\tsimulationConditionId\ttime\tmeasurement\n";
  double mean = 0.0, squares = 0.0;
  for (const double m : data) {
    measurements += "level\tcontrol\t1\t" + std::to_string(m) + "\n";
    mean += m / 5.0;
  }
  for (const double m : data) squares += (m - mean) * (m - mean) / 5.0;
  ScratchDirectory folder{"petab_fit_sigma"};
  FittedProblem fitted;
  fit_files(folder.path(),
            {{"parameters.tsv",
              "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
              "mu\tlin\t-5\t5\t0\t1\nsigma\tlog10\t0.001\t10\t1\t1\n"},
             {"conditions.tsv", "conditionId\ncontrol\n"},
             {"observables.tsv", "observableId\tobservableFormula\tnoiseFormula\nlevel\tmu\tsigma\n"},
             {"measurements.tsv", measurements}},
            1, fitted);
  EXPECT_NEAR(best_linear(fitted, 0), mean, 1e-6);
  EXPECT_NEAR(best_linear(fitted, 1), std::sqrt(squares), 1e-6);
}

// The decay measured twice at each time, symmetric about A(t) = 4 exp(-k
// t): on a linear observable A +- d with sigma an estimated noise
// parameter on a linear scale, and on a log10 observable A 10^(+-f) with
// sigma = sigma_fluor * 1 on a log10 scale. The fit passes through the
// pairs' middles at k = 0.5, so each sigma's maximum-likelihood value is
// the root mean square of its deviations, and the llh follows from them.
// With `fluor_prior` sigma_fluor has a normal prior on its log10 (so it
// keeps the joint form): its optimum then solves the prior's stationarity.
struct PairedDecay {
  std::vector<double> times = {0.5, 1.0, 2.0, 4.0}, count = {0.3, 0.1, 0.25, 0.05}, fluor = {0.02, 0.05, 0.01, 0.04};
  FittedProblem fitted;
};

void fit_paired_decay(const std::string& folder_name, const std::string& fluor_prior, PairedDecay& decay) {
  std::string measurements = "observableId\tsimulationConditionId\ttime\tmeasurement\tnoiseParameters\n";
  for (size_t i = 0; i < decay.times.size(); ++i) {
    const double a = 4.0 * std::exp(-0.5 * decay.times[i]);
    for (const double side : {-1.0, 1.0}) {
      char row[256];
      std::snprintf(row, sizeof row, "count\tcontrol\t%.17g\t%.17g\tsd_count\nfluor\tcontrol\t%.17g\t%.17g\t\n", decay.times[i],
                    a + side * decay.count[i], decay.times[i], a * std::pow(10.0, side * decay.fluor[i]));
      measurements += row;
    }
  }
  ScratchDirectory folder{folder_name};
  fit_files(folder.path(),
            {{"parameters.tsv",
              "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\tobjectivePriorType\t"
              "objectivePriorParameters\nk\tlog10\t0.01\t10\t1\t1\t\t\nsd_count\tlin\t0.001\t10\t1\t1\t\t\n"
              "sigma_fluor\tlog10\t0.0001\t10\t1\t1\t" + fluor_prior + "\n"},
             {"conditions.tsv", "conditionId\ncontrol\n"},
             {"observables.tsv",
              "observableId\tobservableFormula\tnoiseFormula\tobservableTransformation\n"
              "count\tA\tnoiseParameter1_count\tlin\nfluor\tA\tsigma_fluor * 1\tlog10\n"},
             {"measurements.tsv", measurements}},
            2, decay.fitted);
}

double mean_square(const std::vector<double>& deviations) {
  double sum = 0.0;
  for (const double d : deviations) sum += d * d / static_cast<double>(deviations.size());
  return sum;
}

TEST(PetabFit, EstimatedNoiseScalesOfTwoObservablesAreTheirMaximumLikelihoodValues) {
  PairedDecay decay;
  fit_paired_decay("petab_fit_scales", "\t", decay);
  const double count_variance = mean_square(decay.count), fluor_variance = mean_square(decay.fluor);
  EXPECT_NEAR(best_linear(decay.fitted, 0), 0.5, 1e-6);
  EXPECT_NEAR(best_linear(decay.fitted, 1), std::sqrt(count_variance), 1e-6);
  EXPECT_NEAR(best_linear(decay.fitted, 2), std::sqrt(fluor_variance), 1e-7);
  // The llh at the optimum: -n/2 (log(2 pi s^2) + 1) per observable, and
  // the log10 density's log(m ln 10) per point.
  double llh = 0.0;
  for (const double variance : {count_variance, fluor_variance}) llh -= 4.0 * (std::log(2.0 * std::numbers::pi * variance) + 1.0);
  for (const PetabMeasurement& point : decay.fitted.problem.measurements) {
    if (point.observable == 1) llh -= std::log(point.measurement * std::numbers::ln10);
  }
  for (const PetabStart& start : decay.fitted.fit.starts) EXPECT_NEAR(-start.objective, llh, 1e-8) << start.exit_reason;
}

TEST(PetabFit, ASigmaWithAPriorKeepsTheJointFormAndReachesItsOptimum) {
  PairedDecay decay;
  fit_paired_decay("petab_fit_prior", "parameterScaleNormal\t-1;0.5", decay);
  // 1. log10 sigma = u minimises 8 ln 10 u + S 10^(-2u) / 2 + (u + 1)^2 /
  //    (2 0.25), S the sum of squared log10 deviations: its slope is
  //    increasing, so bisection finds its zero.
  const double squares = 8.0 * mean_square(decay.fluor);
  const auto slope = [&](double u) { return std::numbers::ln10 * (8.0 - squares * std::pow(10.0, -2.0 * u)) + (u + 1.0) / 0.25; };
  double low = -4.0, high = 1.0;
  for (int step = 0; step < 200; ++step) (slope(0.5 * (low + high)) > 0.0 ? high : low) = 0.5 * (low + high);
  EXPECT_NEAR(best_linear(decay.fitted, 0), 0.5, 1e-6);
  EXPECT_NEAR(best_linear(decay.fitted, 1), std::sqrt(mean_square(decay.count)), 1e-6);
  EXPECT_NEAR(std::log10(best_linear(decay.fitted, 2)), 0.5 * (low + high), 1e-6);
}

// sigma on a linear scale in [-1, 1]: every start drawn where sigma is not
// positive is drawn again until it evaluates, so that all four starts
// reach the maximum-likelihood fit (without the redraw about half of them
// would be lost).
TEST(PetabFit, StartsThatDoNotEvaluateAreDrawnAgain) {
  const double data[] = {1.3, 0.7, 1.1, 0.95, 1.45};
  std::string measurements = "observableId\tsimulationConditionId\ttime\tmeasurement\n";
  for (const double m : data) measurements += "level\tcontrol\t1\t" + std::to_string(m) + "\n";
  ScratchDirectory folder{"petab_fit_redraw"};
  FittedProblem fitted;
  fit_files(folder.path(),
            {{"parameters.tsv",
              "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
              "mu\tlin\t-5\t5\t0\t1\nsigma\tlin\t-1\t1\t0.5\t1\n"},
             {"conditions.tsv", "conditionId\ncontrol\n"},
             {"observables.tsv", "observableId\tobservableFormula\tnoiseFormula\nlevel\tmu\tsigma\n"},
             {"measurements.tsv", measurements}},
            1, fitted);
  const double best = fitted.fit.starts[static_cast<size_t>(fitted.fit.best)].objective;
  for (const PetabStart& start : fitted.fit.starts) {
    EXPECT_GT(start.start[1], 0.0);
    EXPECT_NEAR(start.objective, best, 1e-9) << start.exit_reason;
  }
}

TEST(PetabFit, LatinHypercubeStartsTakeEachStratumOnce) {
  const std::vector<std::vector<double>> starts = latin_hypercube_starts({-2.0, 0.0}, {2.0, 1.0}, 8, 7);
  for (size_t j = 0; j < 2; ++j) {
    std::vector<int> seen(8, 0);
    const double low = j == 0 ? -2.0 : 0.0, width = j == 0 ? 4.0 : 1.0;
    for (const std::vector<double>& start : starts) ++seen[static_cast<size_t>((start[j] - low) / width * 8.0)];
    for (const int count : seen) EXPECT_EQ(count, 1);
  }
}

}  // namespace
}  // namespace estimator
