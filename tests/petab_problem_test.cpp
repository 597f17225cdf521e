// PEtab problems: the likelihood and priors against values written by hand
// from the format's formulas, the objective of every test-suite case from
// its reference simulations against its published llh and chi2, and the
// bad inputs, each one line naming file, row and column.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "petab/petab_objective.h"
#include "petab/petab_problem.h"
#include "test_support.h"

namespace estimator {
namespace {

using test_support::ScratchDirectory;
using test_support::write_file;

// Checks the PEtab reader and its arithmetic from the inside out: single-point likelihoods and
// priors against fixed numbers, then whole objectives for the cases of a shared suite, then the
// messages that faulty tables must give. The suite test chains the steps a caller takes: read the
// problem, gather the nominal values, turn them into symbol values, and hand these with the
// simulations to the objective. The bad-input tests share a fixture that holds one small valid
// problem in memory and writes it to a scratch folder with a single file swapped. The table parser
// is tested last, on plain text without files.
struct PointCase {
  ObservableTransformation transformation;
  NoiseDistribution distribution;
  // Includes the normalising term and, for log and log10, the Jacobian of the transformation. For
  // log with normal noise: 0.2258 from sigma, plus ln 2 = 0.6931 from the measurement, plus half
  // the squared residual, 0.3288, gives 1.2477.
  double negative_log_likelihood;
  // Simulation minus measurement on the transformed scale, divided by the noise: (3 - 2) / 0.5 = 2
  // for lin, (ln 3 - ln 2) / 0.5 = 0.8109 for log. The noise distribution does not change it.
  double residual;
};

// m = 2, s = 3, sigma = 0.5; the values from the formulas in python3.
TEST(PetabLikelihood, EveryTransformationAndDistributionGivesTheFormatsValue) {
  // With laplace on lin the normalising term is ln(2 * 0.5) = 0, so the expected 2.0 is the
  // absolute residual alone.
  const PointCase cases[] = {
      {ObservableTransformation::lin, NoiseDistribution::normal, 2.2257913526447273, 2.0},
      {ObservableTransformation::log, NoiseDistribution::normal, 1.2477424409910038, 0.81093021621632899},
      {ObservableTransformation::log10, NoiseDistribution::normal, 1.8149872414842587, 0.35218251811136247},
      {ObservableTransformation::lin, NoiseDistribution::laplace, 2.0, 2.0},
      {ObservableTransformation::log, NoiseDistribution::laplace, 1.5040773967762742, 0.81093021621632899},
      {ObservableTransformation::log10, NoiseDistribution::laplace, 1.8793621439192636, 0.35218251811136247},
  };
  for (const PointCase& c : cases) {
    const PointLikelihood point = point_likelihood(2.0, 3.0, 0.5, c.transformation, c.distribution);
    // The casts print the enum values as numbers, so a failure tells which row of the table it
    // came from.
    EXPECT_NEAR(point.negative_log_likelihood, c.negative_log_likelihood, 1e-14)
        << static_cast<int>(c.transformation) << " " << static_cast<int>(c.distribution);
    EXPECT_NEAR(point.residual, c.residual, 1e-14);
  }
}

TEST(PetabLikelihood, TheResidualKeepsItsSign) {
  // The arguments are measurement 3, then simulation 2, so a simulation below the measurement must
  // give (2 - 3) / 0.5 = -2. Swapped arguments or an absolute value would show up here.
  EXPECT_EQ(point_likelihood(3.0, 2.0, 0.5, ObservableTransformation::lin, NoiseDistribution::normal).residual, -2.0);
}

// A parameter on log10 scale at 2; the values from the formulas in python3.
TEST(PetabPriors, EveryPriorTypeGivesTheFormatsValue) {
  struct PriorCase {
    PriorType type;
    // For the normal and Laplace types a and b are centre and width, for the uniform types the two
    // ends.
    double a, b, expected;
  };
  // The plain types take the linear value 2, the parameter_scale types its log10, 0.30103. So
  // normal (1, 0.5) is two widths out, while parameter_scale_normal (0.2, 0.1) is 1.0103 widths
  // out. A result may be negative, as a narrow density exceeds 1.
  const PriorCase cases[] = {
      {PriorType::none, 0, 0, 0.0},
      {PriorType::normal, 1, 0.5, 2.2257913526447273},
      {PriorType::laplace, 1, 0.5, 2.0},
      {PriorType::uniform, 0, 4, 1.3862943611198906},
      {PriorType::log_normal, 0.5, 0.3, 0.61536753920677145},
      {PriorType::log_laplace, 0.5, 0.3, 0.82614549199377219},
      {PriorType::parameter_scale_uniform, -1, 1, 0.69314718055994529},
      {PriorType::parameter_scale_normal, 0.2, 0.1, -0.87329355859617008},
      {PriorType::parameter_scale_laplace, 0.2, 0.1, -0.59913795579428841},
  };
  for (const PriorCase& c : cases) {
    PetabParameter parameter;
    parameter.scale = ParameterScale::log10;
    parameter.prior = c.type;
    parameter.prior_parameters[0] = c.a;
    parameter.prior_parameters[1] = c.b;
    EXPECT_NEAR(negative_log_prior(parameter, 2.0), c.expected, 1e-14) << static_cast<int>(c.type);
  }
  PetabParameter uniform;
  uniform.prior = PriorType::uniform;
  uniform.prior_parameters[1] = 1.0;
  // 1.5 lies above the upper end 1.0, where the density is zero, so its negative logarithm must be
  // infinite rather than a large finite penalty.
  EXPECT_EQ(negative_log_prior(uniform, 1.5), INFINITY);
}

#ifdef SHARED_DIR
const std::filesystem::path petab_suite = std::filesystem::path(SHARED_DIR) / "petab-test-suite/v1.0.0/sbml";

// Every case read, its objective computed from the suite's own simulations
// at the nominal parameters: overrides, placeholders, transformations and
// replicates as the suite's llh and chi2 have them.
TEST(PetabSuiteObjective, EveryCasesReferenceSimulationsGiveItsLlhAndChi2) {
  // A missing suite skips the test instead of failing it; the skip also leaves the function before
  // the directory iterator could throw.
  if (!std::filesystem::exists(petab_suite)) GTEST_SKIP() << "no shared PEtab test suite at " << petab_suite;
  int cases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(petab_suite)) {
    if (!entry.is_directory()) continue;
    // The folder's name is also the stem of its files: folder X holds _X.yaml and
    // _X_solution.yaml.
    const std::string id = entry.path().filename().string();
    PetabProblem problem;
    PetabError error;
    ASSERT_TRUE(read_petab_problem(entry.path() / ("_" + id + ".yaml"), problem, error)) << error.message();
    const YAML::Node solution = YAML::LoadFile((entry.path() / ("_" + id + "_solution.yaml")).string());
    TsvTable simulated;
    ASSERT_TRUE(read_tsv_file(entry.path() / solution["simulation_files"][0].as<std::string>(), simulated, error));
    const int column = simulated.column("simulation");
    // The simulations go on as a bare vector without ids, so they pair with the measurements by
    // position and the counts must agree.
    ASSERT_EQ(simulated.rows.size(), problem.measurements.size()) << id;
    std::vector<double> simulations;
    for (const auto& row : simulated.rows) simulations.push_back(std::stod(row[static_cast<size_t>(column)]));
    std::vector<double> nominal;
    // Takes every parameter in the order of problem.parameters, whether or not it is estimated.
    for (const PetabParameter& parameter : problem.parameters) nominal.push_back(parameter.nominal);
    // Computed once and kept outside the lambda, which returns a reference to this vector for
    // whatever index it is asked for. The vector must therefore outlive the objective call.
    const std::vector<double> symbols = parameter_symbol_values(problem, nominal);
    PetabObjective objective;
    ASSERT_TRUE(petab_objective(problem, nominal, simulations,
                                [&](size_t) -> const std::vector<double>& { return symbols; }, objective, error))
        << id << ": " << error.message();
    // Each case brings its own tolerances in its solution file, so none is fixed here.
    EXPECT_NEAR(objective.llh, solution["llh"].as<double>(), solution["tol_llh"].as<double>()) << id;
    EXPECT_NEAR(objective.chi2, solution["chi2"].as<double>(), solution["tol_chi2"].as<double>()) << id;
    ++cases;
  }
  // Guards against a loop that passes because the directory is empty or holds only part of the
  // suite.
  EXPECT_EQ(cases, 20);
}
#endif

// A small problem of its own, written afresh for each bad input.
class PetabBadInput : public testing::Test {
 protected:
  ScratchDirectory folder{"petab_bad"};
  // Valid as it stands. It covers a fixed and an estimated parameter, a condition that overrides
  // k2 by a number and by a parameter, placeholders filled by a name and by a number, and a time
  // of inf. The YAML names model.xml, which is never written, so reading the problem must not
  // depend on that file.
  std::map<std::string, std::string> files = {
      {"problem.yaml",
       "format_version: 1\nparameter_file: parameters.tsv\nproblems:\n- condition_files: [conditions.tsv]\n"
       "  measurement_files: [measurements.tsv]\n  observable_files: [observables.tsv]\n  sbml_files: [model.xml]\n"},
      {"parameters.tsv",
       "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
       "k1\tlog10\t0.01\t100\t0.8\t1\nscale\tlin\t0\t10\t2\t0\n"},
      {"conditions.tsv", "conditionId\tk2\nc0\t0.5\nc1\tk1\n"},
      {"observables.tsv",
       "observableId\tobservableFormula\tnoiseFormula\tobservableTransformation\n"
       "obs_a\tobservableParameter1_obs_a * A\tnoiseParameter1_obs_a\tlog10\n"},
      {"measurements.tsv",
       "observableId\tsimulationConditionId\ttime\tmeasurement\tobservableParameters\tnoiseParameters\n"
       "obs_a\tc0\t0\t0.7\tscale\t0.1\nobs_a\tc1\tinf\t0.2\t3\t0.1\n"},
  };

  // The one-line message of reading the problem with `file` replaced by
  // `content`, or "" when it reads.
  std::string fault_with(const std::string& file, const std::string& content) {
    // Works on a copy and rewrites all the files on each call, so a fault left on disk by the
    // previous case cannot leak into the next.
    std::map<std::string, std::string> changed = files;
    changed[file] = content;
    for (const auto& [name, text] : changed) write_file(folder.path() / name, text);
    PetabProblem problem;
    PetabError error;
    // An input accepted by mistake yields "", which matches none of the expected messages and so
    // fails the caller's check.
    if (read_petab_problem(folder.path() / "problem.yaml", problem, error)) return "";
    return error.message();
  }
  std::string path(const std::string& file) const { return (folder.path() / file).string(); }
};

TEST_F(PetabBadInput, TheFixtureReadsWithEveryIdResolved) {
  for (const auto& [name, text] : files) write_file(folder.path() / name, text);
  PetabProblem problem;
  PetabError error;
  ASSERT_TRUE(read_petab_problem(folder.path() / "problem.yaml", problem, error)) << error.message();
  ASSERT_EQ(problem.measurements.size(), 2u);
  EXPECT_EQ(problem.measurements[1].time, INFINITY);
  // The condition is resolved to its zero-based place in the condition table, so c1 becomes 1.
  EXPECT_EQ(problem.measurements[1].simulation_condition, 1);
  EXPECT_EQ(problem.measurements[0].observable_parameters[0].id, "scale");
  EXPECT_EQ(problem.conditions[1].values[0].id, "k1");
  // Only the model's own symbol is left: placeholders are counted apart and do not appear among
  // the formula symbols.
  EXPECT_EQ(problem.formula_symbols, std::vector<std::string>{"A"});
  EXPECT_EQ(problem.observables[0].formula_placeholders, 1);
}

TEST_F(PetabBadInput, EachIsOneLineNamingFileRowAndColumn) {
  struct BadCase {
    // An empty expected text marks the case whose message is checked by its beginning only.
    std::string file, content, expected;
  };
  const std::string m_header =
      "observableId\tsimulationConditionId\ttime\tmeasurement\tobservableParameters\tnoiseParameters\n";
  const std::string p_header = "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n";
  // Rows count from 1 with the header as row 1, so the first data row is row 2. Characters in a
  // formula count from 1 too: "observableParameter1_obs_a * (A" has 31, and the missing ')' is
  // reported at 32, just past the end.
  const BadCase cases[] = {
      {"measurements.tsv", "observableId\tsimulationConditionId\ttime\nobs_a\tc0\t0\n",
       path("measurements.tsv") + ": row 1, column measurement: the table has no such column"},
      {"measurements.tsv", m_header + "obs_b\tc0\t0\t0.7\tscale\t0.1\n",
       path("measurements.tsv") + ": row 2, column observableId: 'obs_b' is not a known observable"},
      {"measurements.tsv", m_header + "obs_a\tc9\t0\t0.7\tscale\t0.1\n",
       path("measurements.tsv") + ": row 2, column simulationConditionId: 'c9' is not a known condition"},
      {"measurements.tsv", m_header + "obs_a\tc0\t0\t0.7\tscaling\t0.1\n",
       path("measurements.tsv") + ": row 2, column observableParameters: 'scaling' is not in the parameter table"},
      {"measurements.tsv", m_header + "obs_a\tc0\t0\t0.7\t\t0.1\n",
       path("measurements.tsv") + ": row 2, column observableParameters: placeholder 1 of the formula is left unfilled"},
      {"measurements.tsv", m_header + "obs_a\tc0\t0\t0.7\tscale\t0.1\nobs_a\tc0\t1\t0\tscale\t0.1\n",
       path("measurements.tsv") +
           ": row 3, column measurement: the observable 'obs_a' is on a log scale: its measurements must be positive"},
      {"measurements.tsv", m_header + "obs_a\tc0\t-1\t0.7\tscale\t0.1\n",
       path("measurements.tsv") + ": row 2, column time: a time must be a number from 0 on, or inf"},
      {"parameters.tsv", p_header + "k1\tlog10\t100\t0.01\t0.8\t1\nscale\tlin\t0\t10\t2\t0\n",
       path("parameters.tsv") + ": row 2, column lowerBound: the lower bound is above the upper bound"},
      {"parameters.tsv", p_header + "k1\tlog10\t0.01\t100\t200\t1\nscale\tlin\t0\t10\t2\t0\n",
       path("parameters.tsv") + ": row 2, column nominalValue: the nominal value is outside the bounds"},
      {"parameters.tsv", p_header + "k1\tlog10\t0\t100\t0.8\t1\nscale\tlin\t0\t10\t2\t0\n",
       path("parameters.tsv") + ": row 2, column lowerBound: a bound on a log scale must be positive"},
      {"parameters.tsv", p_header + "k1\tlog2\t0.01\t100\t0.8\t1\nscale\tlin\t0\t10\t2\t0\n",
       path("parameters.tsv") + ": row 2, column parameterScale: 'log2' is not a scale (lin, log, log10)"},
      {"parameters.tsv", p_header + "k1\tlog10\t0.01\t100\t0.8\t1\nk1\tlin\t0\t10\t2\t0\n",
       path("parameters.tsv") + ": row 3, column parameterId: the parameter 'k1' is listed twice"},
      {"conditions.tsv", "conditionId\tk2\nc0\t0.5\nc1\tk3\n",
       path("conditions.tsv") + ": row 3, column k2: 'k3' is not in the parameter table"},
      {"observables.tsv",
       "observableId\tobservableFormula\tnoiseFormula\nobs_a\tobservableParameter1_obs_a * (A\t0.1\n",
       path("observables.tsv") + ": row 2, column observableFormula: at character 32: a '(' without its ')'"},
      {"observables.tsv",
       "observableId\tobservableFormula\tnoiseFormula\nobs_a\tobservableParameter1_obs_b * A\t0.1\n",
       path("observables.tsv") +
           ": row 2, column observableFormula: at character 1: 'observableParameter1_obs_b' is not a placeholder of "
           "this formula (observableParameter<n>_obs_a)"},
      {"observables.tsv",
       "observableId\tobservableFormula\tnoiseFormula\tobservableTransformation\nobs_a\tA\t0.1\tln\n",
       path("observables.tsv") + ": row 2, column observableTransformation: 'ln' is not a transformation (lin, log, log10)"},
      {"problem.yaml", "format_version: 2\nparameter_file: parameters.tsv\n",
       path("problem.yaml") + ": row 1, column format_version: needs format version 1, not '2'"},
      {"problem.yaml", "format_version: 1\nparameter_file: parameters.tsv\nproblems:\n- sbml_files: [model.xml]\n",
       path("problem.yaml") + ": row 4, column condition_files: needs a list of one or more files"},
      {"problem.yaml", "format_version: [1\n", ""},
  };
  for (const BadCase& c : cases) {
    const std::string message = fault_with(c.file, c.content);
    if (c.expected.empty()) {
      EXPECT_EQ(message.rfind(path(c.file) + ": row 2: not YAML", 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
  // A missing table names the file.
  for (const auto& [name, text] : files) write_file(folder.path() / name, text);
  // The good files had to be written back first, because the last case left a problem.yaml that
  // does not parse and would fail before any table is opened.
  std::filesystem::remove(folder.path() / "observables.tsv");
  PetabProblem problem;
  PetabError error;
  EXPECT_FALSE(read_petab_problem(folder.path() / "problem.yaml", problem, error));
  EXPECT_EQ(error.message(), path("observables.tsv") + ": cannot open: No such file or directory");
}

TEST(PetabTable, CellsAreSplitAtTabsOnlyAndShortRowsArePadded) {
  TsvTable table;
  PetabError error;
  // One text packs several edge cases: a CRLF line end, a space inside a cell, quotes, a short
  // row, a blank line and a trailing tab. The empty fourth cell after that tab is tolerated,
  // unlike the filled extra cell further down.
  ASSERT_TRUE(parse_tsv_text("a\tb\tc\r\n1 2\t\"x;y\"\n\n3\t4\t5\t\n", "t.tsv", table, error)) << error.message();
  ASSERT_EQ(table.rows.size(), 2u);
  // The space does not split, the quotes stay part of the cell, and the missing third cell becomes
  // an empty string, so each row can be indexed by any header column.
  EXPECT_EQ(table.rows[0], (std::vector<std::string>{"1 2", "\"x;y\"", ""}));
  // Skipped blank lines still count: header 1, first row 2, blank 3, second row 4. Error messages
  // can thus name the line as an editor shows it.
  EXPECT_EQ(table.lines[1], 4);
  EXPECT_FALSE(parse_tsv_text("a\ta\n", "t.tsv", table, error));
  EXPECT_EQ(error.message(), "t.tsv: row 1, column a: the column is named twice");
  EXPECT_FALSE(parse_tsv_text("a\tb\n1\t2\t3\n", "t.tsv", table, error));
  // The extra cell has no header name, so the message gives its column by number.
  EXPECT_EQ(error.message(), "t.tsv: row 2, column 3: a cell beyond the header's 2 columns");
}

}  // namespace
}  // namespace estimator
