// estimator-study simulate: the built-in model's grid values bit for bit
// from the example model file, a stiff model's tables and picture, and bad
// inputs as one line naming the file with nothing written.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "model/integrate_trajectory.h"
#include "stiff_models.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::ScratchDirectory;
using test_support::write_file;

const std::string study_binary = STUDY_BINARY;
const std::string models = MODELS_DIR;

// simulation.csv's rows as numbers (the header left out).
std::vector<std::vector<double>> csv_rows(const fs::path& file) {
  std::istringstream in(read_file(file));
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::vector<double> row;
    std::istringstream fields(line);
    // strtod gives 0 for text that is no number, so a wrong word in a field shows up as a wrong
    // value, not as a parse error. An empty field after a trailing comma yields no entry, which
    // the callers' checks on row size can notice.
    for (std::string field; std::getline(fields, field, ',');) row.push_back(std::strtod(field.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

// The cache variable is set in this process before the program starts, and the final 1 replaces a
// value that is already there. Callers pass just what follows the word simulate.
test_support::ProgramResult simulate(const std::vector<std::string>& arguments, const fs::path& scratch) {
  ::setenv("XDG_CACHE_HOME", (fs::path(MODULE_CACHE_DIR) / "xdg").c_str(), 1);
  std::vector<std::string> command = {study_binary, "simulate"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_program(command, scratch);
}

TEST(SimulateCommand, TheExampleModelFileGivesTheBuiltInModelsGridValuesBitForBit) {
  ScratchDirectory scratch("simulate_example");
  write_file(scratch.path() / "times.txt", "0\n0.01\n2.5\n50\n99.99\n100\n");
  const auto result = simulate({models + "/example.toml", EXAMPLES_DIR, "--times", (scratch.path() / "times.txt").string(),
                                "--out", (scratch.path() / "out").string()},
                               scratch.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // The header is 57 characters plus its line break, so comparing 58 also shows that no further
  // column follows exact_y5.
  EXPECT_EQ(read_file(scratch.path() / "out/simulation.csv").substr(0, 58), "time,y0,y1,y2,y3,y4,y5,exact_y0_plus_y2,exact_y4,exact_y5\n");
  Rk4Workspace workspace;
  Trajectory built_in;
  integrate_over_run_grid(test_support::example_initial_state, test_support::example_exact_parameters, workspace, built_in);
  // The grid columns of the six times asked for: the step is 0.01, so time 2.5 is column 250 and
  // 99.99 is column 9999. Both lists must stay in step.
  const std::vector<int> columns = {0, 1, 250, 5000, 9999, 10000};
  const auto rows = csv_rows(scratch.path() / "out/simulation.csv");
  ASSERT_EQ(rows.size(), columns.size());
  for (size_t k = 0; k < columns.size(); ++k) {
    // Time, six states and three observables make 10 fields. The assertion has to come before the
    // loop, which indexes as far as field 9.
    ASSERT_EQ(rows[k].size(), 10u);
    for (int r = 0; r < 6; ++r) {
      EXPECT_TRUE(test_support::same_bits(rows[k][1 + r], built_in.row(r)[columns[k]])) << "y" << r << " at column " << columns[k];
    }
    // The expected value is a single addition of the two stored states, so the bits agree only if
    // the program's observable rounds the same way.
    EXPECT_TRUE(test_support::same_bits(rows[k][7], built_in.row(0)[columns[k]] + built_in.row(2)[columns[k]]));
    EXPECT_TRUE(test_support::same_bits(rows[k][9], built_in.row(5)[columns[k]]));
  }
  EXPECT_TRUE(fs::exists(scratch.path() / "out/simulation.png"));
  EXPECT_TRUE(fs::exists(scratch.path() / "out/simulation.svg"));
}

using stiff_models::robertson_model;

TEST(SimulateCommand, AStiffModelWritesItsStatesObservablesAndSensitivitiesAtItsOwnValues) {
  ScratchDirectory scratch("simulate_stiff");
  write_file(scratch.path() / "robertson.toml", robertson_model);
  write_file(scratch.path() / "times.txt", "0.4\n4e5\n4e10\n");
  const auto result = simulate({(scratch.path() / "robertson.toml").string(), "--times",
                                (scratch.path() / "times.txt").string(), "--sensitivities", "--out",
                                (scratch.path() / "out").string()},
                               scratch.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const auto rows = csv_rows(scratch.path() / "out/simulation.csv");
  ASSERT_EQ(rows.size(), 3u);
  // Reference values as in the integrator's test (scipy Radau at rtol 1e-13).
  EXPECT_NEAR(rows[0][1], 0.98517211386098968, 1e-6 * 0.985);
  // Fields 1 to 3 are the states and 4 to 6 the observables. This is y3 at time 4e10, the model's
  // final time, which is itself allowed.
  EXPECT_NEAR(rows[2][3], 0.99999994791633806, 1e-6);
  EXPECT_EQ(rows[1][6], rows[1][3]);  // the observable y3
  const std::string sensitivities = read_file(scratch.path() / "out/sensitivities.csv");
  // rfind from position 0 can match only at the start, so this is a prefix test. The time 0.4
  // comes back with 17 significant digits.
  EXPECT_EQ(sensitivities.rfind("time,state,parameter,value\n0.40000000000000002,y1,k1,", 0), 0u) << sensitivities.substr(0, 80);
  EXPECT_NE(sensitivities.find("\n40000000000,y3,k3,"), std::string::npos);
  // One header line and a line for each of 3 times, 3 states and 3 parameters: 28 line breaks.
  EXPECT_EQ(std::count(sensitivities.begin(), sensitivities.end(), '\n'), 1 + 3 * 3 * 3);
  EXPECT_TRUE(fs::exists(scratch.path() / "out/simulation.png"));
}

TEST(SimulateCommand, BadInputsAreOneLineNamingTheFileWithNothingWritten) {
  ScratchDirectory scratch("simulate_bad");
  write_file(scratch.path() / "robertson.toml", robertson_model);
  std::string no_values = robertson_model;
  // Removes the nine characters of the k3 line, break included, while parameters still lists k3.
  // If the model text changes and the line is not found, erase throws instead of testing an intact
  // model.
  no_values.erase(no_values.find("k3 = 1e4\n"), 9);
  write_file(scratch.path() / "no_values.toml", no_values);
  const std::string robertson = (scratch.path() / "robertson.toml").string();
  const struct {
    const char* name;
    std::string model;
    std::string times;
    std::string expected;
  } cases[] = {
      {"unsorted times", robertson, "1\n0.5\n", "times.txt: line 2: the times must increase (0.5 comes after a later time)"},
      {"duplicated time", robertson, "1\n1\n", "times.txt: line 2: the times must increase (1 is a duplicate)"},
      {"a time that is no number", robertson, "1\nsoon\n", "times.txt: line 2: \"soon\" is not a finite time"},
      {"a negative time", robertson, "-1\n", "times.txt: time 1: must lie from 0 to the final time"},
      {"a time after the final time", robertson, "1\n5e10\n", "times.txt: time 2: must lie from 0 to the final time"},
      {"no times", robertson, "\n", "times.txt: no times"},
      {"a time off an rk4 grid", models + "/predator_prey.toml", "0.015\n", "times.txt: time 1: is not a grid time"},
      {"a parameter without a value", (scratch.path() / "no_values.toml").string(), "1\n",
       "no_values.toml: parameter_values: no value for the parameter 'k3'"},
  };
  // Faults in the text or order of the times are reported by line of times.txt, faults of range or
  // grid by the position of the time, so 5e10 is "time 2".
  for (const auto& c : cases) {
    write_file(scratch.path() / "times.txt", c.times);
    const fs::path out = scratch.path() / "out";
    std::vector<std::string> arguments = {c.model, "--times", (scratch.path() / "times.txt").string(), "--out", out.string()};
    // The directory argument goes right after the model and before the options. The Robertson
    // model needs none, since it carries its own initial values.
    if (c.model.find("predator_prey") != std::string::npos) arguments.insert(arguments.begin() + 1, models + "/predator_prey");
    const auto result = simulate(arguments, scratch.path());
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << c.name << ": " << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.name;
    // All cases share this path, so a directory left by one of them would fail the later ones as
    // well.
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
}

}  // namespace
