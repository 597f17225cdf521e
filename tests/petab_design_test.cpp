// Designs of new measurements for PEtab problems written from scratch on
// the decay a0 exp(-k t), against answers worked out without the design
// code: the information of k alone peaks at t = 1/k, and with a0 and k
// both estimated the best added times are the maximisers of the
// determinant of the by-hand information with the problem's own points.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "child_process.h"
#include "design/petab_design.h"
#include "petab/petab_likelihood.h"
#include "petab_scratch_problem.h"

namespace estimator {
namespace {

using test_support::ScratchDirectory;
using test_support::ScratchProblem;

constexpr double k = 0.5, a0 = 4.0, sigma = 0.1;
// Measured at 0.1 and 10: 199 candidates lie 0.05 apart, with t = 2 = 1/k among them.
constexpr int candidate_count = 199;

std::map<std::string, std::string> decay_files(const std::string& parameters, const std::string& noise,
                                               const std::vector<double>& times = {0.1, 10.0}) {
  std::string measurements = "observableId\tsimulationConditionId\ttime\tmeasurement\n";
  for (const double t : times) measurements += "amount\tc0\t" + std::to_string(t) + "\t1\n";
  return {{"parameters.tsv", "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n" + parameters},
          {"conditions.tsv", "conditionId\tA\nc0\ta0\n"},
          {"observables.tsv", "observableId\tobservableFormula\tnoiseFormula\namount\tA\t" + noise + "\n"},
          {"measurements.tsv", measurements}};
}

PetabDesign design_of(const ScratchProblem& loaded, int points, const std::string& criterion = "d") {
  PetabDesignRequest request;
  request.condition = "c0";
  request.observable = "amount";
  request.points = points;
  request.candidates = candidate_count;
  std::vector<std::string> names;
  std::vector<double> scaled;
  for (const PetabParameter& parameter : loaded.problem.parameters) {
    if (!parameter.estimate) continue;
    names.push_back(parameter.id);
    scaled.push_back(to_parameter_scale(parameter.scale, parameter.nominal));
  }
  request.criterion = *parse_design_criterion(criterion, names);
  PetabDesign design;
  PetabError error;
  EXPECT_TRUE(design_petab_measurements(loaded.problem, loaded.bound, scaled, request, {}, design, error)) << error.message();
  return design;
}

std::vector<double> designed_times(const PetabDesign& design) { return design.plans.at(1).times; }

// k alone, or k with sigma estimated (whose information is the same at
// every time): one added point goes to t = 1/k, where (d y / d k)^2 =
// (t a0 exp(-k t))^2 peaks, whatever k's scale.
TEST(PetabDesign, OneAddedPointOfADecayRateGoesWhereItsSensitivityPeaks) {
  const std::pair<const char*, const char*> cases[] = {
      {"k\tlog10\t0.01\t10\t0.5\t1\na0\tlin\t0\t10\t4\t0\n", "0.1"},
      {"k\tlin\t0.01\t10\t0.5\t1\na0\tlin\t0\t10\t4\t0\nsigma\tlog10\t0.001\t1\t0.1\t1\n", "sigma"}};
  for (const auto& [parameters, noise] : cases) {
    SCOPED_TRACE(parameters);
    ScratchDirectory folder{"petab_design_peak"};
    ScratchProblem loaded;
    test_support::load_scratch_problem(folder.path(), decay_files(parameters, noise), loaded);
    if (HasFatalFailure()) return;
    const PetabDesign design = design_of(loaded, 1);
    ASSERT_EQ(designed_times(design).size(), 1u);
    EXPECT_NEAR(designed_times(design)[0], 1.0 / k, 1e-12);
    EXPECT_LT(design.plans[1].standard_errors[0], design.plans[0].standard_errors[0]);
  }
}

// a0 (linear) and k (log10): the base information of the points at 0.1 and
// 10 plus the added ones', by hand; the design's times maximise its
// determinant over every candidate (one point) and every pair (two).
TEST(PetabDesign, AddedTimesMaximiseTheDeterminantWithTheProblemsOwnPoints) {
  ScratchDirectory folder{"petab_design_pair"};
  ScratchProblem loaded;
  test_support::load_scratch_problem(folder.path(), decay_files("k\tlog10\t0.01\t10\t0.5\t1\na0\tlin\t0\t10\t4\t1\n", "0.1"),
                                     loaded);
  if (HasFatalFailure()) return;
  const auto gradient = [](double t) {
    const double y = a0 * std::exp(-k * t);
    return std::array<double, 2>{-t * k * std::numbers::ln10 * y / sigma, std::exp(-k * t) / sigma};
  };
  const auto determinant = [&](const std::vector<double>& times) {
    double m[2][2] = {};
    for (const double t : times) {
      const auto g = gradient(t);
      for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) m[a][b] += g[static_cast<size_t>(a)] * g[static_cast<size_t>(b)];
      }
    }
    return m[0][0] * m[1][1] - m[0][1] * m[1][0];
  };
  const auto candidate = [](int i) { return 0.1 + 9.9 * i / (candidate_count - 1); };
  double best_one = 0.0, best_pair = 0.0;
  std::vector<double> one, pair;
  for (int i = 0; i < candidate_count; ++i) {
    if (const double d = determinant({0.1, 10.0, candidate(i)}); d > best_one) best_one = d, one = {candidate(i)};
    for (int j = i + 1; j < candidate_count; ++j) {
      if (const double d = determinant({0.1, 10.0, candidate(i), candidate(j)}); d > best_pair) {
        best_pair = d, pair = {candidate(i), candidate(j)};
      }
    }
  }
  const PetabDesign design_one = design_of(loaded, 1), design_pair = design_of(loaded, 2);
  ASSERT_EQ(designed_times(design_one).size(), 1u);
  ASSERT_EQ(designed_times(design_pair).size(), 2u);
  EXPECT_NEAR(designed_times(design_one)[0], one[0], 1e-9);
  EXPECT_NEAR(designed_times(design_pair)[0], pair[0], 1e-9);
  EXPECT_NEAR(designed_times(design_pair)[1], pair[1], 1e-9);
  // The problem's own points count: without them, one point of two parameters determines nothing.
  EXPECT_NEAR(design_pair.plans[1].log_det, std::log(best_pair), 1e-6);
  EXPECT_NEAR(design_pair.plans[0].log_det, std::log(determinant({0.1, 10.0})), 1e-6);
}

// Problems no design can serve: a parameter that nothing depends on leaves
// a direction undetermined whatever is added (the line names it), and a
// problem without estimated parameters has nothing to design for.
TEST(PetabDesign, RefusesProblemsNoAddedTimeCanDetermineNamingWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"k\tlog10\t0.01\t10\t0.5\t1\na0\tlin\t0\t10\t4\t0\nunused\tlin\t0\t10\t1\t1\n",
       "is singular at these parameters; its weakest direction is unused 100 %"},
      {"k\tlog10\t0.01\t10\t0.5\t0\na0\tlin\t0\t10\t4\t0\n", "the problem estimates no parameter"}};
  for (const auto& [parameters, message] : cases) {
    ScratchDirectory folder{"petab_design_refused"};
    ScratchProblem loaded;
    test_support::load_scratch_problem(folder.path(), decay_files(parameters, "0.1"), loaded);
    if (HasFatalFailure()) return;
    PetabDesignRequest request;
    request.condition = "c0";
    request.observable = "amount";
    std::vector<double> scaled;
    for (const PetabParameter& parameter : loaded.problem.parameters) {
      if (parameter.estimate) scaled.push_back(to_parameter_scale(parameter.scale, parameter.nominal));
    }
    PetabDesign design;
    PetabError error;
    EXPECT_FALSE(design_petab_measurements(loaded.problem, loaded.bound, scaled, request, {}, design, error));
    EXPECT_NE(error.message().find(message), std::string::npos) << error.message();
    EXPECT_EQ(error.message().find('\n'), std::string::npos);
  }
}

#ifdef STUDY_BINARY
TEST(PetabDesignCommand, WritesTheDesignAndRefusesBadOptionsInOneLineWritingNothing) {
  ScratchDirectory folder{"petab_design_command"};
  ScratchProblem loaded;
  // `unused` moves nothing: held by --fix, the design is for k alone.
  test_support::load_scratch_problem(
      folder.path(), decay_files("k\tlog10\t0.01\t10\t0.5\t1\na0\tlin\t0\t10\t4\t0\nunused\tlin\t0\t10\t1\t1\n", "0.1"), loaded);
  if (HasFatalFailure()) return;
  const std::string yaml = (folder.path() / "problem.yaml").string();
  const std::filesystem::path out = folder.path() / "out";
  // The options of each run: these, each replaced where a case names it.
  auto with = [&](const std::vector<std::string>& changes) {
    std::map<std::string, std::string> options = {
        {"--condition", "c0"}, {"--observable", "amount"}, {"--candidates", std::to_string(candidate_count)},
        {"--out", out.string()}, {"--fix", "unused"}};
    for (size_t k = 0; k + 1 < changes.size(); k += 2) options[changes[k]] = changes[k + 1];
    std::vector<std::string> arguments = {STUDY_BINARY, "design", yaml};
    for (const auto& [option, value] : options) {
      if (!value.empty()) arguments.insert(arguments.end(), {option, value});  // "": left out
    }
    return test_support::run_program(arguments, folder.path());
  };
  const struct {
    std::vector<std::string> options;
    const char* message;
  } refusals[] = {
      {{"--points", "0"}, "--points must be at least 1, not 0"},
      {{"--points", "1", "--condition", "c9"}, "--condition 'c9' is not a condition of the problem"},
      {{"--points", "1", "--observable", "light"}, "--observable 'light' is not an observable of the problem"},
      {{"--points", "200"}, "--points 200 is more than the 199 candidates"},
      {{"--points", "1", "--criterion", "se:q"}, "--criterion 'se:q' is not d, a, e or se:ID"},
      {{"--points", "1", "--verify", "-1"}, "--verify must be from 0 to 10000 replicates, not -1"},
      {{"--points", "1", "--verify", "2", "--seed", "0"}, "--seed 0 cannot be the base seed of 2 replicates of --verify"},
      {{"--points", "1", "--fix", "a0"}, "--fix 'a0' is not an estimated parameter of the problem"},
      {{"--points", "1", "--fix", ""}, "its weakest direction is unused 100 % (--fix ID holds one"},
  };
  for (const auto& refusal : refusals) {
    const auto result = with(refusal.options);
    EXPECT_EQ(result.exit_status, 1) << refusal.message;
    EXPECT_NE(result.err.find(refusal.message), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << refusal.message;
  }
  const auto result = with({"--points", "1"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "designed times = [2]\n");
  EXPECT_EQ(test_support::read_file(out / "design.csv"), "time\n2\n");
  EXPECT_EQ(test_support::read_file(out / "measurements_added.tsv").substr(0, 12), "observableId");
  for (const char* name : {"design_summary.csv", "design_trajectory.csv", "design_measured.csv", "design.png"}) {
    EXPECT_TRUE(std::filesystem::exists(out / name)) << name;
  }
}

// The checking study: the problem without new points, with the designed
// and with the even ones, each plan's observed RMS relative error of k
// within 40 % of the design's linearised prediction (20 replicates: the
// RMS itself scatters by about 16 %), the designed plan predicted best; a
// parameter held by --fix is held in the study too.
TEST(PetabDesignCommand, VerifyStudiesThePlansAndObservesWhatTheDesignPredicts) {
  ScratchDirectory folder{"petab_design_verify"};
  ScratchProblem loaded;
  test_support::load_scratch_problem(
      folder.path(),
      decay_files("k\tlog10\t0.01\t10\t0.5\t1\na0\tlin\t0\t10\t4\t1\nunused\tlin\t0\t10\t1\t1\n", "0.1", {0.5, 1.0, 4.0, 8.0}),
      loaded);
  if (HasFatalFailure()) return;
  const std::filesystem::path out = folder.path() / "out";
  const auto result = test_support::run_program(
      {STUDY_BINARY, "design", (folder.path() / "problem.yaml").string(), "--condition", "c0", "--observable", "amount",
       "--points", "2", "--fix", "unused", "--verify", "20", "--threads", "2", "--out", out.string()},
      folder.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::string summary = test_support::read_file(out / "verify_summary.csv");
  std::istringstream lines(summary);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "plan,replicates,failed,predicted_relative_se_k,predicted_relative_se_a0,observed_rms_relative_error_k,"
                  "observed_rms_relative_error_a0");
  std::map<std::string, std::array<double, 2>> k_errors;  // predicted, observed
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 7u) << line;
    EXPECT_EQ(cells[1], "20") << line;
    EXPECT_EQ(cells[2], "0") << line;
    k_errors[cells[0]] = {std::stod(cells[3]), std::stod(cells[5])};
  }
  ASSERT_EQ(k_errors.size(), 3u) << summary;
  for (const auto& [plan, errors] : k_errors) EXPECT_NEAR(errors[1] / errors[0], 1.0, 0.4) << plan;
  EXPECT_LT(k_errors["designed"][0], k_errors["even"][0]);
  EXPECT_LT(k_errors["designed"][0], k_errors["existing"][0]);
  // The study estimates k and a0 only.
  const auto summary_rows = test_support::run_program({STUDY_BINARY, "summary", (out / "verify.db").string(), "--csv"}, folder.path());
  ASSERT_EQ(summary_rows.exit_status, 0) << summary_rows.err;
  EXPECT_NE(summary_rows.out.find("rms_relative_error_a0"), std::string::npos) << summary_rows.out;
  EXPECT_EQ(summary_rows.out.find("unused"), std::string::npos) << summary_rows.out;
}
#endif

}  // namespace
}  // namespace estimator
