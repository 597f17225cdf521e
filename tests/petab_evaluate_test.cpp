// A PEtab problem written from scratch, evaluated end to end: the decay
// dA/dt = -k A has A(t) = A0 exp(-k t), so llh and chi2 follow by hand; and
// the bad inputs that need the model or a simulation.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "cli/petab_commands.h"
#include "petab/petab_evaluation.h"
#include "petab_decay_model.h"
#include "test_support.h"

namespace estimator {
namespace {

using test_support::decay_model;
using test_support::read_file;
using test_support::ScratchDirectory;
using test_support::write_file;

// Each test writes a complete small PEtab problem into a scratch folder, runs it and compares the
// outcome with hand-derived numbers or exact fault messages. The tables live in a map from file
// name to content, which a test can replace for one run or edit for all its later runs. GoogleTest
// builds a new fixture for each test, so such edits never reach another test. Numbers and fault
// texts are checked through the library call, while the command functions are checked for exit
// status, printed lines and output files.
class PetabDecayProblem : public testing::Test {
 protected:
  ScratchDirectory folder{"petab_decay"};
  // Condition c0 is measured at t = 1 and t = 2, and c1 at t = 2. The c0 rows pass the
  // observable's factor by the id `scale`, the c1 row as the literal 2, so moving `scale` changes
  // only the c0 rows. Of the two parameters only k_fast is estimated.
  std::map<std::string, std::string> files = {
      {"problem.yaml",
       "format_version: 1\nparameter_file: parameters.tsv\nproblems:\n- condition_files: [conditions.tsv]\n"
       "  measurement_files: [measurements.tsv]\n  observable_files: [observables.tsv]\n  sbml_files: [model.xml]\n"},
      {"model.xml", decay_model("")},
      {"parameters.tsv",
       "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
       "k_fast\tlog10\t0.01\t100\t1.0\t1\nscale\tlin\t0\t10\t2\t0\n"},
      {"conditions.tsv", "conditionId\tk\nc0\tNaN\nc1\tk_fast\n"},
      {"observables.tsv",
       "observableId\tobservableFormula\tnoiseFormula\tobservableTransformation\n"
       "obs\tobservableParameter1_obs * A\tnoiseParameter1_obs\tlog10\n"},
      {"measurements.tsv",
       "observableId\tsimulationConditionId\ttime\tmeasurement\tobservableParameters\tnoiseParameters\n"
       "obs\tc0\t1\t2.5\tscale\t0.1\nobs\tc1\t2\t1.0\t2\t0.1\nobs\tc0\t2\t3.0\tscale\t0.2\n"},
  };

  // Works on a copy of `files` and rewrites every file, so the replacement made by one call is
  // undone by the next. With no arguments it writes the unchanged problem.
  std::filesystem::path write_problem(const std::string& file = "", const std::string& content = "") {
    std::map<std::string, std::string> changed = files;
    if (!file.empty()) changed[file] = content;
    for (const auto& [name, text] : changed) write_file(folder.path() / name, text);
    return folder.path() / "problem.yaml";
  }
  // An evaluation that succeeds gives an empty string, which matches none of the expected
  // messages, so an accepted bad input fails the test.
  std::string fault_with(const std::string& file, const std::string& content) {
    PetabEvaluation evaluation;
    PetabError error;
    if (evaluate_petab_problem(write_problem(file, content), {}, evaluation, error)) return "";
    return error.message();
  }
  std::string path(const std::string& file) const { return (folder.path() / file).string(); }
};

// s = scale * 4 exp(-k t) with k = 0.5 (the model's, NaN keeps it) or 1.0
// (k_fast, by id); llh and chi2 of the log10-normal points in python3.
TEST_F(PetabDecayProblem, LlhAndChi2AreTheHandComputedValuesOfTheAnalyticSolution) {
  PetabEvaluation evaluation;
  PetabError error;
  ASSERT_TRUE(evaluate_petab_problem(write_problem(), {}, evaluation, error)) << error.message();
  // In row order: 2 * 4 exp(-0.5 * 1) = 4.852, 2 * 4 exp(-1 * 2) = 1.083 and 2 * 4 exp(-0.5 * 2) =
  // 2.943.
  const double expected[] = {4.8522452777010674, 1.0826822658929016, 2.9430355293715387};
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(evaluation.simulation.simulations[k], expected[k], 1e-6 * expected[k]);
  // Each point adds -log(2 pi sigma^2) / 2 - log(m ln 10) - r^2 / 2, where r = (log10 m - log10 s)
  // / sigma. The log(m ln 10) term comes from the log10 density being taken over m itself.
  EXPECT_NEAR(evaluation.objective.llh, -5.266869200437668, 1e-5);
  // The sum of r^2: the first point has (0.3979 - 0.6859) / 0.1 = -2.88, so 8.295, and the others
  // add 0.119 and 0.002.
  EXPECT_NEAR(evaluation.objective.chi2, 8.415322685919417, 1e-5);
}

TEST_F(PetabDecayProblem, TheParametersFileMovesAParameterOnTheLinearScale) {
  write_file(folder.path() / "values.tsv", "parameterId\tvalue\nscale\t4\n");
  PetabEvaluation evaluation;
  PetabError error;
  ASSERT_TRUE(evaluate_petab_problem(write_problem(), folder.path() / "values.tsv", evaluation, error));
  // The first row takes its factor from `scale`, so raising it from 2 to 4 doubles the simulation.
  // The override applies although the table marks `scale` as not estimated.
  EXPECT_NEAR(evaluation.simulation.simulations[0], 2 * 4.8522452777010674, 1e-5);
  // A misspelt id must be refused, not ignored. Rows count from the header as row 1, so the first
  // data line is row 2.
  write_file(folder.path() / "values.tsv", "parameterId\tvalue\nscales\t4\n");
  EXPECT_FALSE(evaluate_petab_problem(write_problem(), folder.path() / "values.tsv", evaluation, error));
  EXPECT_EQ(error.message(), path("values.tsv") + ": row 2, column parameterId: 'scales' is not in the parameter table");
}

TEST_F(PetabDecayProblem, FaultsOfTheModelAndTheSimulationAreOneLineNamingTheirPlace) {
  EXPECT_EQ(fault_with("conditions.tsv", "conditionId\tkk\nc0\t1\nc1\t2\n"),
            path("conditions.tsv") + ": row 1, column kk: names nothing in the model");
  EXPECT_EQ(fault_with("observables.tsv", "observableId\tobservableFormula\tnoiseFormula\nobs\tobservableParameter1_obs * B\tnoiseParameter1_obs\n"),
            path("observables.tsv") + ": row 2, column observableFormula: 'B' names nothing in the model or the "
                                      "parameter table");
  EXPECT_EQ(fault_with("measurements.tsv",
                       "observableId\tsimulationConditionId\ttime\tmeasurement\tobservableParameters\tnoiseParameters\n"
                       "obs\tc0\t1\t2.5\tscale\t-0.1\n"),
            path("measurements.tsv") + ": row 2, column noiseParameters: sigma of the observable 'obs' is -0.100000: "
                                       "it must be positive and finite");
  // A(t) grows without bound when k < 0: no steady state for time = inf.
  files["measurements.tsv"] += "obs\tc0\tinf\t2.5\tscale\t0.1\n";
  // The edit of `files` above stays for the rest of this test. With k = -0.1 the model becomes
  // dA/dt = 0.1 A. The fault is placed at row 2, the first row that uses c0, not at the added row
  // with time inf.
  const std::string growth = fault_with("conditions.tsv", "conditionId\tk\nc0\t-0.1\nc1\tk_fast\n");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(growth.rfind(path("measurements.tsv") + ": row 2, column simulationConditionId: condition 'c0': ", 0), 0u)
      << growth;
  EXPECT_NE(growth.find("steady state"), std::string::npos) << growth;
  const std::string events =
      "<listOfEvents><event id=\"e1\" useValuesFromTriggerTime=\"true\"><trigger initialValue=\"true\" "
      "persistent=\"true\"><math xmlns=\"http://www.w3.org/1998/Math/MathML\"><apply><gt/><csymbol "
      "encoding=\"text\" definitionURL=\"http://www.sbml.org/sbml/symbols/time\">t</csymbol><cn>1</cn></apply>"
      "</math></trigger></event></listOfEvents>";
  // The conditions are back to the model's k = 0.5 here, so the added row at time inf has a steady
  // state and the event is the only fault.
  const std::string message = fault_with("model.xml", decay_model(events));
  EXPECT_EQ(message.rfind(path("model.xml") + ": ", 0), 0u) << message;
  EXPECT_NE(message.find("events are not integrated"), std::string::npos) << message;
}

TEST_F(PetabDecayProblem, EvaluateWritesBothTablesAndNothingOnABadInput) {
  EvaluateOptions options{write_problem(), {}, folder.path() / "out"};
  testing::internal::CaptureStdout();
  ASSERT_EQ(evaluate_command(options), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  // The printed values are compared only to their leading digits, which leaves room for
  // integration error in the later ones.
  EXPECT_EQ(printed.rfind("llh = -5.26686", 0), 0u) << printed;
  EXPECT_NE(printed.find("\nchi2 = 8.41532"), std::string::npos) << printed;
  const std::string simulations = read_file(options.out / "simulations.tsv");
  EXPECT_EQ(simulations.substr(0, simulations.find('\n')),
            "observableId\tsimulationConditionId\ttime\tsimulation\tobservableParameters\tnoiseParameters");
  // The field between observable and condition is empty, and the measurement 1.0 is written as 1.
  EXPECT_NE(read_file(options.out / "residuals.tsv").find("obs\t\tc1\t2\t1\t"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(options.out / "observable_a.png"));
  options.problem = write_problem("conditions.tsv", "conditionId\tkk\nc0\t1\nc1\t2\n");
  // A fresh folder name is needed because the successful run has already created `out`, and the
  // check below is that the folder does not exist.
  options.out = folder.path() / "bad";
  testing::internal::CaptureStderr();
  EXPECT_EQ(evaluate_command(options), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(options.out));
}

// The fit of the decay problem (one estimated rate): its tables, the best
// rate read back by evaluate, and the summary lines; a bad problem writes nothing.
TEST_F(PetabDecayProblem, FitWritesTheBestParametersStartsAndWaterfall) {
  FitOptions options;
  options.problem = write_problem();
  options.starts = 3;
  options.out = folder.path() / "fit";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(fit_command(options), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  // Progress goes to stderr and results to stdout, so both streams are captured separately.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("fit: 3 of 3 starts done"), std::string::npos);
  EXPECT_NE(printed.find("\nbest llh = "), std::string::npos) << printed;
  EXPECT_NE(printed.find("3 of 3 starts within 0.1 of the best"), std::string::npos) << printed;
  // k_fast comes first because it is the only estimated parameter.
  EXPECT_EQ(read_file(options.out / "best_parameters.tsv").rfind("parameterId\tvalue\tscaledValue\tparameterScale\nk_fast\t", 0), 0u);
  EXPECT_EQ(read_file(options.out / "starts.tsv").rfind("start\tobjective\titerations\tseconds\texitReason\n1\t", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(options.out / "waterfall.png"));
  EXPECT_TRUE(std::filesystem::exists(options.out / "observable_a.png"));
  options.problem = write_problem("conditions.tsv", "conditionId\tkk\nc0\t1\nc1\t2\n");
  options.out = folder.path() / "bad";
  testing::internal::CaptureStderr();
  EXPECT_EQ(fit_command(options), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(options.out));
}

}  // namespace
}  // namespace estimator
