// The PEtab objective's gradient from forward sensitivities against central
// differences of the objective, on the test suite's cases and some of the
// benchmark collection's real problems; and the objective against evaluate's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "petab/petab_evaluation.h"
#include "petab/petab_gradient.h"
#include "petab/petab_likelihood.h"

namespace estimator {
namespace {

#ifdef SHARED_DIR
// The tests below exist only in builds that define SHARED_DIR. Without the macro the file still
// compiles but registers no tests.
const std::filesystem::path shared_dir = SHARED_DIR;

struct LoadedProblem {
  PetabProblem problem;
  PetabModel bound;
};

// Reads, imports and binds in that order, since each step needs the result of the one before. The
// comma in each return stores the message in why and then yields false. After a failure loaded may
// be partly filled, so callers stop there.
bool load(const std::filesystem::path& yaml, LoadedProblem& loaded, std::string& why) {
  PetabError error;
  SbmlImport sbml;
  SbmlError sbml_error;
  if (!read_petab_problem(yaml, loaded.problem, error)) return why = error.message(), false;
  if (!import_sbml_file(loaded.problem.files.sbml_file, sbml, sbml_error)) return why = sbml_error.message(), false;
  if (!bind_petab_model(loaded.problem, sbml, loaded.bound, error)) return why = error.message(), false;
  return true;
}

// The estimated parameters' nominal values on their scales.
std::vector<double> nominal_scaled(const PetabProblem& problem, const PetabObjectiveFunction& function) {
  std::vector<double> scaled;
  // estimated() holds row indices into problem.parameters. Its order fixes the order of the scaled
  // vector, and so which parameter each gradient entry belongs to.
  for (const int row : function.estimated()) {
    const PetabParameter& parameter = problem.parameters[static_cast<size_t>(row)];
    scaled.push_back(to_parameter_scale(parameter.scale, parameter.nominal));
  }
  return scaled;
}

// Central differences on the parameter scale against the exact gradient,
// at the nominal values, both integrated to tight tolerances: at the
// problems' own 1e-8 the objective's integration noise (up to 1e-5 on
// Fujita) swamps a difference quotient.
void expect_gradient_matches_differences(const std::filesystem::path& yaml) {
  SCOPED_TRACE(yaml.string());
  LoadedProblem loaded;
  std::string why;
  // A failed ASSERT returns from this helper only, so a caller's loop goes on to the next problem.
  ASSERT_TRUE(load(yaml, loaded, why)) << why;
  PetabError error;
  std::unique_ptr<PetabObjectiveFunction> function =
      PetabObjectiveFunction::create(loaded.problem, loaded.bound, error, 1e-12, 1e-16);
  ASSERT_TRUE(function) << error.message();
  const std::vector<double> scaled = nominal_scaled(loaded.problem, *function);
  double objective = 0.0;
  std::vector<double> gradient(scaled.size());
  ASSERT_TRUE(function->evaluate(scaled.data(), objective, gradient.data(), error)) << error.message();
  // The largest slope sets part of the tolerance below, so entries near zero aren't held to a
  // purely relative error.
  double largest = 0.0;
  for (const double g : gradient) largest = std::max(largest, std::fabs(g));
  for (size_t e = 0; e < scaled.size(); ++e) {
    // The step grows with the value but never drops below 1e-5, so a parameter at 0 on its scale
    // still moves. A scaled value of -3 gives 3e-5.
    const double step = 1e-5 * std::max(1.0, std::fabs(scaled[e]));
    std::vector<double> up = scaled, down = scaled;
    up[e] += step;
    down[e] -= step;
    double f_up = 0.0, f_down = 0.0;
    // A null gradient pointer asks for the objective alone, which is all the quotient needs.
    ASSERT_TRUE(function->evaluate(up.data(), f_up, nullptr, error)) << error.message();
    ASSERT_TRUE(function->evaluate(down.data(), f_down, nullptr, error)) << error.message();
    const double difference = (f_up - f_down) / (2.0 * step);
    // The tolerance adds a share of this slope, of the largest slope and of the objective's size.
    // With a difference of 2, a largest slope of 100 and an objective of 50 it is 0.002 + 0.01 +
    // 0.00051 = 0.01251.
    EXPECT_NEAR(gradient[e], difference, 1e-3 * std::fabs(difference) + 1e-4 * largest + 1e-5 * (1.0 + std::fabs(objective)))
        << loaded.problem.parameters[static_cast<size_t>(function->estimated()[e])].id;
  }
}

TEST(PetabGradient, MatchesCentralDifferencesOnEveryTestSuiteCase) {
  const std::filesystem::path suite = shared_dir / "petab-test-suite/v1.0.0/sbml";
  if (!std::filesystem::exists(suite)) GTEST_SKIP() << "no shared PEtab test suite at " << suite;
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    const std::string id = entry.path().filename().string();
    // A case directory named 0001 would hold _0001.yaml. Entries without such a file are passed
    // over.
    const std::filesystem::path yaml = entry.path() / ("_" + id + ".yaml");
    if (std::filesystem::exists(yaml)) expect_gradient_matches_differences(yaml);
  }
}

TEST(PetabGradient, MatchesCentralDifferencesOnRealProblems) {
  const std::filesystem::path collection = shared_dir / "benchmark-models";
  if (!std::filesystem::exists(collection)) GTEST_SKIP() << "no shared benchmark collection at " << collection;
  // Each name serves as both directory and file stem. A problem absent from an existing collection
  // fails in load rather than being skipped.
  for (const char* name : {"Fujita_SciSignal2010", "Zheng_PNAS2012", "Brannmark_JBC2010", "Bruno_JExpBot2016", "Schwen_PONE2014", "Blasi_CellSystems2016"}) {
    expect_gradient_matches_differences(collection / name / (std::string(name) + ".yaml"));
  }
}

// The objective is evaluate's -llh plus the priors, by its own path.
TEST(PetabGradient, ObjectiveIsEvaluatesNegativeLogPosterior) {
  const std::filesystem::path yaml = shared_dir / "benchmark-models/Fujita_SciSignal2010/Fujita_SciSignal2010.yaml";
  if (!std::filesystem::exists(yaml)) GTEST_SKIP() << "no shared benchmark collection";
  PetabEvaluation evaluation;
  PetabError error;
  ASSERT_TRUE(evaluate_petab_problem(yaml, "", evaluation, error)) << error.message();
  LoadedProblem loaded;
  std::string why;
  ASSERT_TRUE(load(yaml, loaded, why)) << why;
  // No tolerances are passed here, unlike in the gradient check, so create's defaults apply.
  std::unique_ptr<PetabObjectiveFunction> function = PetabObjectiveFunction::create(loaded.problem, loaded.bound, error);
  ASSERT_TRUE(function) << error.message();
  const std::vector<double> scaled = nominal_scaled(loaded.problem, *function);
  double objective = 0.0;
  ASSERT_TRUE(function->evaluate(scaled.data(), objective, nullptr, error)) << error.message();
  // The prior term is already a negative logarithm, so only llh changes sign. The tolerance is
  // relative, and fabs keeps it positive when the objective is negative: -500 allows 5e-4.
  EXPECT_NEAR(objective, -evaluation.objective.llh + evaluation.objective.negative_log_prior, 1e-6 * std::fabs(objective));
}
#endif

}  // namespace
}  // namespace estimator
