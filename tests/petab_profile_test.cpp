// Profiles of a PEtab problem written from scratch, whose answers are known
// without the profile: a decay seen as scale * rate * A (scale and rate
// meet only as a product), a level seen directly through its own
// observable (a linear least-squares parameter: Δ(−2 llh) = n (o − mean)² / σ²),
// and a background seen through two zero measurements of σ = 1 inside a box
// whose upper side it cannot leave the threshold by (Δ = 2 b²).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/petab_profile_command.h"
#include "petab/petab_evaluation.h"
#include "petab_decay_model.h"
#include "profile/petab_profile.h"
#include "test_support.h"

namespace estimator {
namespace {

using test_support::read_file;
using test_support::ScratchDirectory;
using test_support::write_file;

constexpr double level_sigma = 0.2, level_mean = 1.05;  // of the level's four measurements
constexpr int level_count = 4;

std::map<std::string, std::string> product_problem_files() {
  std::string measurements = "observableId\tsimulationConditionId\ttime\tmeasurement\n";
  for (const double t : {0.5, 1.0, 2.0, 4.0}) {
    char row[128];
    std::snprintf(row, sizeof row, "signal\tcontrol\t%.17g\t%.17g\n", t, 4.0 * std::exp(-0.5 * t));
    measurements += row;
  }
  measurements += "level\tcontrol\t1\t0.9\nlevel\tcontrol\t2\t1.1\nlevel\tcontrol\t3\t1.0\nlevel\tcontrol\t4\t1.2\n";
  measurements += "background\tcontrol\t1\t0\nbackground\tcontrol\t2\t0\n";
  return {
      {"problem.yaml",
       "format_version: 1\nparameter_file: parameters.tsv\nproblems:\n- condition_files: [conditions.tsv]\n"
       "  measurement_files: [measurements.tsv]\n  observable_files: [observables.tsv]\n  sbml_files: [model.xml]\n"},
      {"model.xml", test_support::decay_model("")},
      {"parameters.tsv",
       "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
       "k_decay\tlog10\t0.01\t10\t0.5\t1\nscale\tlog10\t0.001\t1000\t1\t1\nrate\tlog10\t0.001\t1000\t1\t1\n"
       "offset\tlin\t0\t2\t1\t1\nbackground\tlin\t-2\t1\t0\t1\n"},
      {"conditions.tsv", "conditionId\tk\ncontrol\tk_decay\n"},
      {"observables.tsv",
       "observableId\tobservableFormula\tnoiseFormula\n"
       "signal\tscale * rate * A\t0.1\nlevel\toffset\t0.2\nbackground\tbackground\t1\n"},
      {"measurements.tsv", measurements},
  };
}

// The problem written and profiled once from its nominal values (which fit
// the signal and background exactly), shared by the claims below.
class PetabProductProblem : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchDirectory("petab_profile_product");
    for (const auto& [name, text] : product_problem_files()) write_file(folder_->path() / name, text);
    PetabModel bound;
    PetabError error;
    problem_ = new PetabProblem;
    ASSERT_TRUE(load_petab_problem(folder_->path() / "problem.yaml", *problem_, bound, error)) << error.message();
    PetabProfileOptions options;
    options.threads = 2;
    profiles_ = new PetabProfiles;
    ASSERT_TRUE(profile_petab_problem(*problem_, bound, {std::log10(0.5), 0.0, 0.0, 1.0, 0.0}, options, {}, *profiles_,
                                      error))
        << error.message();
  }
  static void TearDownTestSuite() {
    delete profiles_;
    delete problem_;
    delete folder_;
  }
  static const PetabParameterProfile& parameter(int e) { return profiles_->parameters.at(static_cast<size_t>(e)); }
  static std::string name(int e) { return profiles_->problem.parameter_names.at(static_cast<size_t>(e)); }

  static ScratchDirectory* folder_;
  static PetabProblem* problem_;
  static PetabProfiles* profiles_;
};

ScratchDirectory* PetabProductProblem::folder_ = nullptr;
PetabProblem* PetabProductProblem::problem_ = nullptr;
PetabProfiles* PetabProductProblem::profiles_ = nullptr;

constexpr int k_decay = 0, scale = 1, rate = 2, offset = 3, background = 4;

TEST_F(PetabProductProblem, AScaleAndARateThatMeetOnlyAsAProductAreStructurallyNonIdentifiableAndNameEachOther) {
  for (const auto& [held, partner] : {std::pair{scale, rate}, std::pair{rate, scale}}) {
    const PetabParameterProfile& profile = parameter(held);
    EXPECT_EQ(profile.verdict, Identifiability::structurally_non_identifiable) << name(held) << ": " << profile.largest_delta;
    ASSERT_EQ(profile.partners.size(), 1u) << name(held);
    EXPECT_EQ(profile.partners[0], partner) << name(held);
    // Along the walk the product stays put: the partner moves the whole way back.
    EXPECT_NEAR(profile.partner_shares[0], 1.0, 1e-3) << name(held);
    EXPECT_EQ(profile.interval.verdict, IntervalVerdict::open_both);
  }
  EXPECT_EQ(parameter(k_decay).verdict, Identifiability::identifiable);
}

TEST_F(PetabProductProblem, ALevelSeenThroughItsOwnObservableHasTheAnalyticInterval) {
  // -2 llh rises by n (o - mean)^2 / sigma^2: the 3.84 crossings lie
  // sigma sqrt(3.84 / n) either side of the mean (the Wald interval of this
  // linear case, too).
  const double half_width = level_sigma * std::sqrt(chi_square_95_one_parameter / level_count);
  const PetabParameterProfile& profile = parameter(offset);
  EXPECT_EQ(profile.verdict, Identifiability::identifiable);
  EXPECT_NEAR(profile.interval.lower, level_mean - half_width, 1e-4);
  EXPECT_NEAR(profile.interval.upper, level_mean + half_width, 1e-4);
  EXPECT_NEAR(profiles_->problem.estimate[offset], level_mean, 1e-6);
}

TEST_F(PetabProductProblem, ABackgroundBelowTheThresholdUpToItsBoundIsPracticallyNonIdentifiable) {
  const PetabParameterProfile& profile = parameter(background);
  EXPECT_EQ(profile.verdict, Identifiability::practically_non_identifiable);
  EXPECT_EQ(profile.interval.verdict, IntervalVerdict::open_above);
  // Δ = 2 b^2 crosses 3.84 at -sqrt(1.92) and reaches only 2 at the upper bound 1.
  EXPECT_NEAR(profile.interval.lower, -std::sqrt(chi_square_95_one_parameter / 2.0), 1e-4);
  // The walk reaches the upper bound, where Δ = 2.
  const ParameterProfile& walked = profiles_->profiles.parameters[background];
  EXPECT_EQ(walked.points.back().value, 1.0);
  EXPECT_NEAR(profile_deltas(profiles_->profiles, background).back(), 2.0, 1e-6);
}

// A level measured four times with its sigma estimated (on log10): the
// re-fits of the profiled level put sigma at its optimum for it, sigma^2
// = s^2 + (o - mean)^2 (s^2 the mean square deviation), so Δ(−2 llh) = n
// log(1 + (o - mean)^2 / s^2); the profile of the held sigma is n (log r
// + 1 / r - 1), r = sigma^2 / s^2, the level re-fitted to the mean.
TEST(PetabProfiles, ALevelAndItsEstimatedSigmaHaveTheirAnalyticIntervals) {
  auto files = product_problem_files();
  files["parameters.tsv"] = "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
                            "offset\tlin\t0\t2\t1\t1\nsd_level\tlog10\t0.001\t10\t0.1\t1\n";
  files["conditions.tsv"] = "conditionId\ncontrol\n";
  files["observables.tsv"] = "observableId\tobservableFormula\tnoiseFormula\nlevel\toffset\tsd_level\n";
  files["measurements.tsv"] = "observableId\tsimulationConditionId\ttime\tmeasurement\n"
                              "level\tcontrol\t1\t0.9\nlevel\tcontrol\t2\t1.1\nlevel\tcontrol\t3\t1.0\nlevel\tcontrol\t4\t1.2\n";
  ScratchDirectory folder{"petab_profile_sigma"};
  for (const auto& [name, text] : files) write_file(folder.path() / name, text);
  PetabProblem problem;
  PetabModel bound;
  PetabError error;
  ASSERT_TRUE(load_petab_problem(folder.path() / "problem.yaml", problem, bound, error)) << error.message();
  PetabProfileOptions options;
  PetabProfiles profiles;
  ASSERT_TRUE(profile_petab_problem(problem, bound, {1.0, -1.0}, options, {}, profiles, error)) << error.message();
  const double n = level_count, squares = 0.0125;  // the mean square deviation from 1.05
  const double level_half_width = std::sqrt(squares * std::expm1(chi_square_95_one_parameter / n));
  EXPECT_NEAR(profiles.parameters[0].interval.lower, level_mean - level_half_width, 1e-4);
  EXPECT_NEAR(profiles.parameters[0].interval.upper, level_mean + level_half_width, 1e-4);
  // r at each crossing by bisection: n (log r + 1 / r - 1) falls to 0 at r = 1.
  const auto crossing = [&](double from, double to) {
    for (int step = 0; step < 200; ++step) {
      const double r = 0.5 * (from + to);
      (n * (std::log(r) + 1.0 / r - 1.0) > chi_square_95_one_parameter ? from : to) = r;
    }
    return std::log10(std::sqrt(squares * from));
  };
  EXPECT_NEAR(profiles.parameters[1].interval.lower, crossing(1e-6, 1.0), 1e-4);
  EXPECT_NEAR(profiles.parameters[1].interval.upper, crossing(1e6, 1.0), 1e-4);
  EXPECT_NEAR(profiles.problem.estimate[1], std::log10(std::sqrt(squares)), 1e-6);
}

// The command on the same problem: fitted first from two starts, its
// tables and picture, the class of each parameter and the Fisher
// information's status in the print.
TEST(PetabProfileCommand, FitsThenWritesTheIntervalsWithTheirClassesAndThePicture) {
  ScratchDirectory folder{"petab_profile_command"};
  for (const auto& [name, text] : product_problem_files()) write_file(folder.path() / name, text);
  const std::string problem = (folder.path() / "problem.yaml").string(), out = (folder.path() / "out").string();
  const char* argv[] = {"estimator-study", "profile", problem.c_str(), "--starts", "2", "--threads", "2", "--out", out.c_str()};
  ASSERT_TRUE(is_petab_profile_call(9, argv));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(petab_profile_main(9, argv), 0) << testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStderr();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("\nscale estimate "), std::string::npos) << printed;
  EXPECT_NE(printed.find("structurally non-identifiable; moves with rate (1.00)"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\nbackground estimate "), std::string::npos) << printed;
  const std::string intervals = read_file(folder.path() / "out" / "intervals.csv");
  EXPECT_EQ(intervals.rfind("parameter,parameterScale,estimate,nominal,lower_95,upper_95,classification,moves_with,", 0), 0u);
  EXPECT_NE(intervals.find("\nbackground,lin,"), std::string::npos) << intervals;
  EXPECT_NE(intervals.find(",practically non-identifiable,"), std::string::npos) << intervals;
  EXPECT_EQ(read_file(folder.path() / "out" / "profile.csv").rfind(
                "parameter,value,linear_value,neg_log_posterior,delta_minus_2_llh,k_decay,scale,rate,offset,background\n", 0),
            0u);
  // The scale and rate leave the information singular, which its line says.
  EXPECT_NE(printed.find("\nFisher information: ill-conditioned"), std::string::npos) << printed;
  EXPECT_EQ(read_file(folder.path() / "out" / "fisher.csv").rfind("quantity,row,value,k_decay,scale,rate,offset,background\n", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "out" / "best_parameters.tsv"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "out" / "profiles.png"));
}

// A model-file profile keeps its own route; a PEtab problem's is recognised
// wherever its YAML stands, but not as the output directory's name.
TEST(PetabProfileCommand, OnlyAProblemsYamlTakesTheProfileToThePetabRoute) {
  const struct {
    std::vector<const char*> words;
    bool petab;
  } cases[] = {
      {{"estimator-study", "profile", "p.yaml", "--out", "o"}, true},
      {{"estimator-study", "profile", "--threads", "2", "problem.yml", "--out", "o"}, true},
      {{"estimator-study", "profile", "run", "--out", "o.yaml"}, false},
      {{"estimator-study", "profile", "run", "--model", "m.toml", "--out", "o"}, false},
      {{"estimator-study", "fit", "p.yaml", "--out", "o"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_petab_profile_call(static_cast<int>(c.words.size()), c.words.data()), c.petab) << c.words[2];
  }
}

// Each bad option or start is one line on stderr, status 1, and nothing written.
TEST(PetabProfileCommand, ABadOptionOrStartIsOneLineAndWritesNothing) {
  ScratchDirectory folder{"petab_profile_bad"};
  for (const auto& [name, text] : product_problem_files()) write_file(folder.path() / name, text);
  const std::string table = "parameterId\tvalue\n";
  write_file(folder.path() / "unknown.tsv", table + "nothing\t1\n");
  write_file(folder.path() / "outside.tsv", table + "offset\t3\n");
  const std::string problem = (folder.path() / "problem.yaml").string(), out = (folder.path() / "out").string();
  const std::string unknown = (folder.path() / "unknown.tsv").string(), outside = (folder.path() / "outside.tsv").string();
  const struct {
    std::vector<std::string> options;
    std::string expected;
  } cases[] = {
      {{"--parameters", unknown}, "'nothing' is not in the parameter table"},
      {{"--parameters", outside}, "'offset' = 3 lies outside its bounds 0 .. 2"},
      {{"--parameters", outside, "--starts", "3"}, "excludes"},
      {{"--starts", "0"}, "--starts"},
      {{"--threads", "x"}, "--threads"},
      {{"--no-such"}, "--no-such"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"estimator-study", "profile", problem, "--out", out};
    words.insert(words.end(), c.options.begin(), c.options.end());
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(petab_profile_main(static_cast<int>(argv.size()), argv.data()), 1) << c.expected;
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), message.size() - 1) << message;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.expected;
  }
}

}  // namespace
}  // namespace estimator
