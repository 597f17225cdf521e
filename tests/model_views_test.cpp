// The profile and design commands on a model file: the built-in model
// written as a model file profiles and designs to the built-in commands'
// bits; a model of another parameter count gets one profile per parameter,
// named by the model, with each re-fit holding its parameter exactly; a
// design's variances follow the observables' derivatives; bad options and
// inputs are one line with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "design/point_information.h"
#include "experiment/model_experiment.h"
#include "runfiles/model_run_inputs.h"
#include "child_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::ScratchDirectory;
using test_support::read_file;

// Path of the program under test, set by the build. The command tests run it as a child process
// and judge it only by its exit status, its printed text and the files it leaves.
const std::string study_binary = STUDY_BINARY;

// Splits at every comma and knows nothing of quotes, so a quoted text holding a comma counts as
// two fields. Empty fields in the middle are kept, but an empty one at the very end is dropped:
// "a,,b" gives three fields, "a,b," only two. Callers that index a field check the count first
// where a row could be short.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
  return fields;
}

// gnuplot may be missing here; the CSVs are written before the picture.
void expect_success_or_missing_gnuplot(const test_support::ProgramResult& result) {
  // A nonzero exit is accepted only when the error text mentions gnuplot; any other failure is
  // reported with that text. The check does not stop the test, so the CSV comparisons after it
  // still run.
  if (result.exit_status != 0) {
    EXPECT_NE(result.err.find("gnuplot"), std::string::npos) << result.err;
  }
}

// Puts the module cache of the child programs under the build tree instead of the user's own cache
// directory. It changes this process's environment, so it has to run before the first run_program
// of a test. Tests that load a module in this process pass the cache directory themselves.
void use_test_module_cache() { ::setenv("XDG_CACHE_HOME", (fs::path(MODULE_CACHE_DIR) / "xdg").c_str(), 1); }

// A production-decay chain of three parameters (b feeds x, a moves x to y,
// c removes y), both states measured under 5 % noise of a fixed pattern.
fs::path write_chain_model(const fs::path& directory) {
  // Writes two things side by side, the model file chain.toml and a run directory named chain, and
  // returns only the path of the model file. Callers build the path of the run directory
  // themselves, and may add or overwrite files in it before they start a command.
  const fs::path model = directory / "chain.toml";
  std::ofstream(model) << "states = [\"x\", \"y\"]\nparameters = [\"a\", \"b\", \"c\"]\n"
                          "final_time = 10.0\nsteps = 400\n"
                          "[equations]\nx = \"b - a * x\"\ny = \"a * x - c * y\"\n"
                          "[measurements]\ncomponents = [\"x\", \"y\"]\nobservables = [\"x\", \"y\"]\n";
  // The run starts at x = 1, y = 0 with a = 0.8, b = 2, c = 0.5, so x climbs towards b / a = 2.5
  // and y towards b / c = 4. The values stand one per line in the order in which the model file
  // lists its states and parameters; another order would give another run.
  const fs::path run = directory / "chain";
  fs::create_directories(run);
  std::ofstream(run / "initial_data.txt") << "1.0\n0.0\n";
  std::ofstream(run / "exact_parameters.txt") << "0.8\n2.0\n0.5\n";
  std::ofstream(run / "Noise_measurements.txt") << "5\n15\n";
  std::ofstream noise(run / "Noise_5.txt");
  // One row for each of the 401 grid points of 400 steps, the start included, and one column per
  // state. The sines are a fixed pattern with an amplitude of 0.05, so every run of a test sees
  // the same noise without a random generator.
  for (int i = 0; i <= 400; ++i) noise << 0.05 * std::sin(1.7 * i) << ' ' << 0.05 * std::cos(2.3 * i + 0.4) << '\n';
  return model;
}

// Runs the same command twice, with and without --model, and compares the printed text and the
// files as text. The two argument lists differ only in --model and the output directory; seed,
// estimator and thread count come from one shared list, so a difference can only come from the
// route through the model file.
TEST(ProfileModelCommand, TheExampleModelFileGivesTheBuiltInProfileToTheBit) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "two whole profiles take minutes under the sanitizers; the three-parameter model's profile runs the same code there";
#endif
  use_test_module_cache();
  ScratchDirectory scratch("profile_model_example");
  const fs::path builtin = scratch.path() / "builtin", model = scratch.path() / "model";
  const std::vector<std::string> common{"--seed", "7", "--estimator", "multistart", "--threads", "2"};
  std::vector<std::string> builtin_arguments{study_binary, "profile", EXAMPLES_DIR, "--out", builtin.string()};
  std::vector<std::string> model_arguments{study_binary, "profile", EXAMPLES_DIR, "--out", model.string(), "--model",
                                           std::string(MODELS_DIR) + "/example.toml"};
  builtin_arguments.insert(builtin_arguments.end(), common.begin(), common.end());
  model_arguments.insert(model_arguments.end(), common.begin(), common.end());
  const auto builtin_run = run_program(builtin_arguments, scratch.path());
  const auto model_run = run_program(model_arguments, scratch.path());
  expect_success_or_missing_gnuplot(builtin_run);
  expect_success_or_missing_gnuplot(model_run);
  // The two runs write to different directories, so this equality also needs the printed text to
  // be free of the output path.
  EXPECT_EQ(model_run.out, builtin_run.out);
  // fisher.csv down to its closing predicted errors at the exact parameters.
  for (const char* name : {"profile.csv", "intervals.csv", "fisher.csv"}) {
    // The check for emptiness comes first because two empty texts would compare equal and the test
    // would pass without having compared anything.
    const std::string expected = read_file(builtin / name);
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_EQ(read_file(model / name), expected) << name;
  }
  // Equality alone would also hold if both files lacked their closing part. This makes sure that
  // the compared text reaches the predicted errors; the leading line break ties the match to the
  // start of a row.
  EXPECT_NE(read_file(model / "fisher.csv").find("\npredicted_standard_error,,\"sandwich at the exact parameters"),
            std::string::npos);
}

// The genetic grid on the model file takes the same seeds, draws and
// functionals as on the built-in model: the same profile to the bit. (Three
// points keep it to about twenty searches a side.)
TEST(ProfileModelCommand, TheExampleModelFileGivesTheBuiltInGridProfileToTheBit) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "forty genetic searches take many minutes under the sanitizers; the three-parameter model's grid runs the same code there";
#endif
  use_test_module_cache();
  ScratchDirectory scratch("profile_model_grid_example");
  const fs::path outs[2] = {scratch.path() / "builtin", scratch.path() / "model"};
  std::string printed[2];
  // Route 0 is the built-in model and route 1 the model file. Building both argument lists in one
  // loop keeps them equal except for the output directory and --model.
  for (int route = 0; route < 2; ++route) {
    std::vector<std::string> arguments{study_binary, "profile", EXAMPLES_DIR, "--out", outs[route].string(),
                                       "--seed", "7", "--estimator", "multistart", "--refit", "genetic",
                                       "--points", "3", "--threads", "2"};
    if (route == 1) arguments.insert(arguments.end(), {"--model", std::string(MODELS_DIR) + "/example.toml"});
    const auto run = run_program(arguments, scratch.path());
    expect_success_or_missing_gnuplot(run);
    printed[route] = run.out;
  }
  EXPECT_EQ(printed[1], printed[0]);
  for (const char* name : {"profile.csv", "intervals.csv"}) {
    const std::string expected = read_file(outs[0] / name);
    ASSERT_FALSE(expected.empty()) << name;
    EXPECT_EQ(read_file(outs[1] / name), expected) << name;
  }
}

// With --bounds the grid spans the run directory's own box: each profile's
// values are the box's sides and the even steps between them (and the
// estimate's value), each row holds its parameter exactly there, and
// every other parameter stays inside the box.
TEST(ProfileModelCommand, WithBoundsTheGeneticGridSpansTheRunsOwnBox) {
  use_test_module_cache();
  ScratchDirectory scratch("profile_model_grid_bounds");
  const fs::path model = write_chain_model(scratch.path());
  const fs::path run = scratch.path() / "chain";
  // One per cent on either side of the exact values, for a from 0.99 * 0.8 = 0.792 to 1.01 * 0.8 =
  // 0.808. The numbers must be written here just as in the two bounds files below, because the
  // ends of each profile are compared with them exactly.
  const std::vector<double> lower{0.792, 1.98, 0.495}, upper{0.808, 2.02, 0.505};
  std::ofstream(run / "lower_bounds.txt") << "0.792\n1.98\n0.495\n";
  std::ofstream(run / "upper_bounds.txt") << "0.808\n2.02\n0.505\n";
  const fs::path out = scratch.path() / "out";
  const auto result = run_program({study_binary, "profile", run.string(), "--model", model.string(), "--bounds",
                                   "--refit", "genetic", "--points", "5", "--seed", "3", "--threads", "2", "--out",
                                   out.string()},
                                  scratch.path());
  expect_success_or_missing_gnuplot(result);
  const std::vector<std::string> names{"a", "b", "c"};
  std::vector<std::vector<double>> values(3);
  std::istringstream profile(read_file(out / "profile.csv"));
  std::string line;
  std::getline(profile, line);
  while (std::getline(profile, line)) {
    const std::vector<std::string> fields = csv_fields(line);
    ASSERT_EQ(fields.size(), 8u) << line;
    // The position of the row's parameter name among a, b and c. A name that is none of them gives
    // 3, which the next check stops before it is used as an index.
    const size_t held = static_cast<size_t>(std::find(names.begin(), names.end(), fields[0]) - names.begin());
    ASSERT_LT(held, 3u) << line;
    values[held].push_back(std::stod(fields[1]));
    // Compared as text: the column of the held parameter must show the same digits as the value
    // column. A re-fit that moved the parameter even slightly, enough to alter a printed digit,
    // would fail here.
    EXPECT_EQ(fields[5 + held], fields[1]) << "the held parameter, in " << line;
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_GE(std::stod(fields[5 + j]), lower[j]) << names[j] << " in " << line;
      EXPECT_LE(std::stod(fields[5 + j]), upper[j]) << names[j] << " in " << line;
    }
  }
  for (size_t j = 0; j < 3; ++j) {
    // The five grid values must be there, and a further row for the estimate may join them. The
    // checks of the first and last value also rely on the rows of a parameter running upwards from
    // the lower side of the box to the upper one.
    ASSERT_GE(values[j].size(), 5u) << names[j];
    EXPECT_EQ(values[j].front(), lower[j]) << names[j];
    EXPECT_EQ(values[j].back(), upper[j]) << names[j];
    int on_grid = 0;
    for (const double v : values[j]) {
      // The value's place in the box, counted in grid steps: five points make four steps. For a,
      // 0.796 gives 0.004 / 0.016 * 4 = 1, a grid point, while an estimate of 0.8013 would give
      // about 2.33 and is not counted. The small tolerance takes up the rounding of the division.
      const double steps = (v - lower[j]) / (upper[j] - lower[j]) * 4.0;
      on_grid += std::fabs(steps - std::round(steps)) < 1e-9 ? 1 : 0;
    }
    EXPECT_EQ(on_grid, 5) << names[j] << ": five even steps, the estimate's value beside them";
  }
}

// An exact value of 0 without bounds leaves a box of one value: the grid
// is refused with one line naming the parameter, not drawn over nothing.
TEST(ProfileModelCommand, TheGeneticGridRefusesABoxOfOneValue) {
  use_test_module_cache();
  ScratchDirectory scratch("profile_model_grid_point_box");
  const fs::path model = write_chain_model(scratch.path());
  const fs::path run = scratch.path() / "chain";
  // Replaces the file from write_chain_model, so that c is exactly 0 while a and b keep their
  // values. This run directory has no bounds files and the command gets no --bounds.
  std::ofstream(run / "exact_parameters.txt") << "0.8\n2.0\n0.0\n";
  const auto result = run_program({study_binary, "profile", run.string(), "--model", model.string(), "--estimator",
                                   "genetic", "--refit", "genetic", "--points", "3", "--seed", "3", "--threads", "1",
                                   "--out", (scratch.path() / "out").string()},
                                  scratch.path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("exact_parameters.txt: c: its search box is the single value 0, so the genetic grid"),
            std::string::npos)
      << result.err;
  // Only the profile itself must be absent. Unlike the tests of bad options, this one does not ask
  // whether the output directory was created.
  EXPECT_FALSE(fs::exists(scratch.path() / "out" / "profile.csv"));
}

// Follows the names and the count of the model's parameters through each output: the header and
// rows of the profile, the interval rows, the printed summary and the Fisher file. The header
// check also fixes the layout that the other profile tests index by number: five fixed columns,
// then one column per parameter from index 5 on.
TEST(ProfileModelCommand, ProfilesEachParameterOfAThreeParameterModelUnderItsNames) {
  use_test_module_cache();
  ScratchDirectory scratch("profile_model_chain");
  const fs::path model = write_chain_model(scratch.path());
  const fs::path out = scratch.path() / "out";
  const auto result = run_program({study_binary, "profile", (scratch.path() / "chain").string(), "--model",
                                   model.string(), "--estimator", "multistart", "--seed", "3", "--out", out.string()},
                                  scratch.path());
  expect_success_or_missing_gnuplot(result);
  std::istringstream profile(read_file(out / "profile.csv"));
  std::string line;
  std::getline(profile, line);
  EXPECT_EQ(line, "parameter,value,value_over_exact,misfit,delta_chi_square,a,b,c");
  const std::vector<std::string> names{"a", "b", "c"};
  std::vector<int> rows(3, 0);
  while (std::getline(profile, line)) {
    const std::vector<std::string> fields = csv_fields(line);
    ASSERT_EQ(fields.size(), 8u) << line;
    const size_t j = static_cast<size_t>(std::find(names.begin(), names.end(), fields[0]) - names.begin());
    ASSERT_LT(j, 3u) << line;
    ++rows[j];
    // Column 4 is the rise of chi-square along the profile. A negative value would mean that a
    // point with a held parameter fits better than the minimum from which the rise is measured.
    EXPECT_GE(std::stod(fields[4]), 0.0) << line;
  }
  for (size_t j = 0; j < 3; ++j) EXPECT_GE(rows[j], 5) << names[j];
  std::istringstream intervals(read_file(out / "intervals.csv"));
  std::getline(intervals, line);
  for (const std::string& name : names) {
    // The rows must come in the model's own order of parameters, not just hold the right names.
    // Reading one line per name and then expecting no further line fixes both the order and the
    // count.
    ASSERT_TRUE(std::getline(intervals, line)) << name;
    EXPECT_EQ(csv_fields(line)[0], name);
  }
  EXPECT_FALSE(std::getline(intervals, line)) << "one row per parameter";
  // Both states measured at 5 %: every rate is pinned down on both sides.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 4) << result.out;
  EXPECT_EQ(result.out.find("open"), std::string::npos) << result.out;
  const std::string fisher = read_file(out / "fisher.csv");
  EXPECT_EQ(fisher.substr(0, 25), "quantity,row,value,a,b,c\n");
  // It closes with multistart's predicted errors, one finite number per parameter.
  const size_t predicted_at = fisher.find("predicted_relative_standard_error,,\"sandwich at the exact parameters, noise 5 %\"");
  ASSERT_NE(predicted_at, std::string::npos) << fisher;
  // The quoted label holds a comma, which csv_fields splits too. The row therefore has seven
  // fields: the quantity, an empty one, the two halves of the label and then the three numbers at
  // indices 4 to 6.
  const std::vector<std::string> predicted = csv_fields(fisher.substr(predicted_at, fisher.find('\n', predicted_at) - predicted_at));
  ASSERT_EQ(predicted.size(), 7u);
  for (size_t j = 4; j < 7; ++j) {
    EXPECT_TRUE(std::isfinite(std::stod(predicted[j])) && std::stod(predicted[j]) > 0.0) << predicted[j];
  }
}

// With --bounds the profiles walk inside the run directory's own box, a
// box of 1 % about exact here (the intervals of this run reach several
// per cent): every value held and every re-fitted parameter lies in it,
// and both sides of each interval are open at the box.
TEST(ProfileModelCommand, WithBoundsEveryProfileWalksInsideTheRunsOwnBox) {
  use_test_module_cache();
  ScratchDirectory scratch("profile_model_bounds");
  const fs::path model = write_chain_model(scratch.path());
  const fs::path run = scratch.path() / "chain";
  const std::vector<double> exact{0.8, 2.0, 0.5};
  std::ofstream(run / "lower_bounds.txt") << "0.792\n1.98\n0.495\n";
  std::ofstream(run / "upper_bounds.txt") << "0.808\n2.02\n0.505\n";
  const fs::path out = scratch.path() / "out";
  const auto result = run_program({study_binary, "profile", run.string(), "--model", model.string(), "--bounds",
                                   "--seed", "3", "--threads", "1", "--out", out.string()},
                                  scratch.path());
  expect_success_or_missing_gnuplot(result);
  const std::vector<std::string> names{"a", "b", "c"};
  std::istringstream profile(read_file(out / "profile.csv"));
  std::string line;
  std::getline(profile, line);
  int rows = 0;
  while (std::getline(profile, line)) {
    const std::vector<std::string> fields = csv_fields(line);
    ASSERT_EQ(fields.size(), 8u) << line;
    ++rows;
    for (size_t j = 0; j < 3; ++j) {
      const double value = std::stod(fields[5 + j]);
      // The sides of the box are computed here as 0.99 and 1.01 times the exact value, which may
      // differ in the last bits from the decimal text in the bounds files. The relative margin of
      // 1e-12 allows for that and for nothing larger.
      EXPECT_GE(value, 0.99 * exact[j] * (1 - 1e-12)) << names[j] << " in " << line;
      EXPECT_LE(value, 1.01 * exact[j] * (1 + 1e-12)) << names[j] << " in " << line;
    }
  }
  EXPECT_GE(rows, 9);
  std::istringstream intervals(read_file(out / "intervals.csv"));
  std::getline(intervals, line);
  while (std::getline(intervals, line)) {
    const std::vector<std::string> fields = csv_fields(line);
    EXPECT_EQ(fields[3], "open") << line;
    EXPECT_EQ(fields[4], "open") << line;
  }
}

// The re-fit that the profile walks with: the held parameter stays exactly
// at its value while the others move, so its misfit lies above the free fit's.
TEST(ModelLeastSquares, AHeldParameterStaysExactlyPutWhileTheOthersFit) {
  ScratchDirectory scratch("model_held_fit");
  const fs::path model_file = write_chain_model(scratch.path());
  ModelDefinition model;
  ModelFileError model_error;
  ASSERT_TRUE(read_model_file(model_file, model, model_error)) << model_error.message();
  std::string problem;
  const auto module = ModelModule::load(model, problem, MODULE_CACHE_DIR);
  ASSERT_TRUE(module != nullptr) << problem;
  ModelRunInputs in;
  InputError input_error;
  ASSERT_TRUE(read_model_run_inputs(scratch.path() / "chain", model, in, input_error)) << input_error.problem;
  ModelTrajectory measured;
  make_model_measurements(model, *module, in.experiment, measured);
  // The context only points at the model, the module and the measurements, so these locals must
  // outlive every fit made with it. The measurements have to be filled in before the first fit
  // reads them.
  ModelContext context;
  context.model = &model;
  context.module = module.get();
  context.initial_state = in.experiment.initial_state;
  context.measured = &measured;
  context.plan = in.experiment.plan;
  const std::vector<double> variances{1e-3, 1e-3};
  const std::vector<double>& exact = in.experiment.exact_parameters;
  ModelScratch work;
  LeastSquaresOptions options;
  // Tight tolerances bring both fits close to their minima. With loose ones, a free fit that
  // stopped early could blur the comparison of the two functionals at the end.
  options.function_tolerance = options.gradient_tolerance = options.parameter_tolerance = 1e-12;
  const ModelFit free = fit_model_least_squares(context, variances.data(), exact, exact, options, work);
  ASSERT_TRUE(free.usable) << free.failure_reason;
  std::vector<double> start = free.estimate;
  // Only b is moved, to 1.15 times its free estimate, while a and c start at their free optimum.
  // If a and c change in the held fit, they do so to make up for the displaced b, and that is what
  // the checks below look for.
  start[1] = 1.15 * free.estimate[1];
  // The last argument is the index of the held parameter, here 1 for b. The first fit leaves it
  // out and so moves all three parameters.
  const ModelFit held = fit_model_least_squares(context, variances.data(), exact, start, options, work, nullptr, 1);
  ASSERT_TRUE(held.usable) << held.failure_reason;
  EXPECT_EQ(held.estimate[1], start[1]);
  EXPECT_NE(held.estimate[0], start[0]) << "the others are fitted";
  EXPECT_NE(held.estimate[2], start[2]) << "the others are fitted";
  EXPECT_GT(held.functional, free.functional);
  // The indices 0 to 2 stand for a, b and c. Index 3 is the first beyond them and must be refused
  // with an exception rather than read past the end of the parameters.
  EXPECT_THROW(fit_model_least_squares(context, variances.data(), exact, start, options, work, nullptr, 3),
               std::invalid_argument);
}

// Each case pairs a run directory and a model file with a part of the expected message and with
// extra options. The cases cover a faulty formula, a run directory that does not match the model,
// an estimator that does not go with the genetic re-fit, and --bounds where the message must name
// the bounds file.
TEST(ProfileModelCommand, ABadOptionOrInputIsOneLineAndWritesNothing) {
  ScratchDirectory scratch("profile_model_faults");
  const fs::path bad_model = scratch.path() / "bad.toml";
  std::ofstream(bad_model) << "states = [\"x\"]\nparameters = [\"a\"]\n[equations]\nx = \"a * z\"\n"
                              "[measurements]\ncomponents = [\"x\"]\nobservables = [\"x\"]\n";
  const std::string models = MODELS_DIR;
  const std::string pp = models + "/predator_prey";
  const struct {
    std::string directory, model, expected;
    std::vector<std::string> more;
  } cases[] = {
      {EXAMPLES_DIR, bad_model.string(), "equations.x: line 4, column 5: unknown name 'z'", {}},
      {EXAMPLES_DIR, pp + ".toml", "initial_data.txt: more numbers than the model's 2 states", {}},
      {pp, pp + ".toml", "--refit genetic profiles the functional", {"--refit", "genetic", "--estimator", "weighted"}},
      {pp, pp + ".toml", "lower_bounds.txt", {"--bounds"}},
  };
  for (const auto& c : cases) {
    const fs::path out = scratch.path() / "out";
    std::vector<std::string> arguments{study_binary, "profile", c.directory, "--model", c.model, "--seed", "1",
                                       "--out", out.string()};
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    const auto result = run_program(arguments, scratch.path());
    EXPECT_EQ(result.exit_status, 1) << c.expected;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // All cases share this path, so the output directory must still be absent after each of them.
    // A command that created it before checking its input would fail here even if it left it
    // empty.
    EXPECT_FALSE(fs::exists(out)) << c.expected;
  }
}

// A line break at the end adds no empty last line, so the size of the result is the header plus
// the number of rows. The row counts in the design tests rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(DesignModelCommand, TheExampleModelFileGivesTheBuiltInDesignToTheBit) {
  use_test_module_cache();
  ScratchDirectory scratch("design_model_example");
  const fs::path builtin = scratch.path() / "builtin", model = scratch.path() / "model";
  // One criterion on the whole information and one on the error of a single parameter. Both rounds
  // write into the same two directories, so the files are compared inside the loop, before the
  // next criterion replaces them.
  for (const char* criterion : {"d", "se:k_2"}) {
    SCOPED_TRACE(criterion);
    const std::vector<std::string> common{"--level", "5", "--points", "6", "--candidates", "100", "--restarts", "2",
                                          "--criterion", criterion, "--for", "refined"};
    std::vector<std::string> builtin_arguments{study_binary, "design", EXAMPLES_DIR, "--out", builtin.string()};
    std::vector<std::string> model_arguments{study_binary, "design", EXAMPLES_DIR, "--out", model.string(), "--model",
                                             std::string(MODELS_DIR) + "/example.toml"};
    builtin_arguments.insert(builtin_arguments.end(), common.begin(), common.end());
    model_arguments.insert(model_arguments.end(), common.begin(), common.end());
    const auto builtin_run = run_program(builtin_arguments, scratch.path());
    const auto model_run = run_program(model_arguments, scratch.path());
    expect_success_or_missing_gnuplot(builtin_run);
    expect_success_or_missing_gnuplot(model_run);
    EXPECT_EQ(model_run.out, builtin_run.out);
    for (const char* name : {"design.csv", "design_summary.csv", "design_trajectory.csv"}) {
      const std::string expected = read_file(builtin / name);
      ASSERT_FALSE(expected.empty()) << name;
      EXPECT_EQ(read_file(model / name), expected) << name;
    }
  }
}

// Runs a design on a model with its own grid and parameter names, and checks that headers, row
// counts and times come from that model. The summary rows have a fixed order, the designed plan
// first and then the even plans of 15, 8 and 4 points, so index 3 is the even plan with as many
// points as the design.
TEST(DesignModelCommand, DesignsOnTheModelsGridUnderItsNames) {
  use_test_module_cache();
  ScratchDirectory scratch("design_model_pp");
  const fs::path out = scratch.path() / "out";
  const std::string models = MODELS_DIR;
  const auto result = run_program({study_binary, "design", models + "/predator_prey", "--model",
                                   models + "/predator_prey.toml", "--level", "10", "--points", "8", "--criterion",
                                   "se:delta", "--out", out.string()},
                                  scratch.path());
  expect_success_or_missing_gnuplot(result);
  const std::vector<std::string> summary = lines_of(read_file(out / "design_summary.csv"));
  ASSERT_EQ(summary.size(), 5u) << "designed and the even 15, 8 and 4";
  EXPECT_EQ(summary[0],
            "plan,points,log_det_information,criterion,relative_se_alpha,relative_se_beta,relative_se_delta,"
            "relative_se_gamma,weighted_relative_se_alpha,weighted_relative_se_beta,weighted_relative_se_delta,"
            "weighted_relative_se_gamma");
  // se:delta: the design's criterion is delta's error, below the even 8-point plan's.
  const std::vector<std::string> designed = csv_fields(summary[1]), even8 = csv_fields(summary[3]);
  // The error columns start at index 4 in the order alpha, beta, delta, gamma, which puts delta at
  // index 6. The criterion column must repeat that number digit for digit.
  EXPECT_EQ(designed[3], designed[6]);
  EXPECT_LT(std::stod(designed[6]), std::stod(even8[6]));
  const std::vector<std::string> trajectory = lines_of(read_file(out / "design_trajectory.csv"));
  // 3000 steps have 3001 grid points, the start included, and the header adds one more line. With
  // a final time of 30 the last row must begin at 30.00.
  ASSERT_EQ(trajectory.size(), 1u + 3001u) << "the model's 3000 steps";
  EXPECT_EQ(trajectory[0], "t,prey,predator,designed,even");
  EXPECT_EQ(trajectory.back().substr(0, 6), "30.00,");
  const std::vector<std::string> times = lines_of(read_file(out / "design.csv"));
  ASSERT_EQ(times.size(), 9u);
  // The loop starts at 1 to pass over the header. The first column is a grid index, not a time,
  // and so may not exceed the 3000 steps.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LE(std::stoi(csv_fields(times[i])[0]), 3000) << times[i];
  EXPECT_NE(result.out.find("designed = ["), std::string::npos) << result.out;
}

// A model of three parameters designs in the dynamic algebra: its files
// are sized by the model, the design beats the even plan of its count on
// its criterion, and --verify's study runs on the model beside it.
TEST(DesignModelCommand, DesignsAThreeParameterModelEndToEndAndVerifiesItByAStudyOfTheModel) {
  use_test_module_cache();
  ScratchDirectory scratch("design_model_chain");
  const fs::path chain = write_chain_model(scratch.path()), out = scratch.path() / "out";
  const auto result = run_program({study_binary, "design", (scratch.path() / "chain").string(), "--model",
                                   chain.string(), "--level", "5", "--points", "4", "--criterion", "a", "--verify",
                                   "2", "--out", out.string()},
                                  scratch.path());
  expect_success_or_missing_gnuplot(result);
  const std::vector<std::string> summary = lines_of(read_file(out / "design_summary.csv"));
  ASSERT_EQ(summary.size(), 5u) << "designed and the even 15, 8 and 4";
  EXPECT_EQ(summary[0],
            "plan,points,log_det_information,criterion,relative_se_a,relative_se_b,relative_se_c,"
            "weighted_relative_se_a,weighted_relative_se_b,weighted_relative_se_c,observed_are_a,observed_are_b,"
            "observed_are_c,observed_rms_relative_error_a,observed_rms_relative_error_b,observed_rms_relative_error_c");
  const std::vector<std::string> designed = csv_fields(summary[1]), even4 = csv_fields(summary[4]);
  // Four leading columns and four groups of three parameters make 16. The count must be checked
  // before index 15, the observed error of c, is read: a row without study results ends in empty
  // fields and comes back shorter.
  ASSERT_EQ(designed.size(), 16u);
  ASSERT_EQ(even4.size(), 16u);
  EXPECT_GT(std::stod(designed[15]), 0.0) << "observed on the designed plan";
  EXPECT_GT(std::stod(even4[15]), 0.0) << "observed on the even plan it is compared with";
  const std::vector<std::string> even15 = csv_fields(summary[2]);
  // The last six columns of this row must be empty. The loop runs to the row's own size instead of
  // 16 because csv_fields drops the empty field at the end of the line.
  for (size_t j = 10; j < even15.size(); ++j) EXPECT_EQ(even15[j], "") << "the even 15 is not studied";
  EXPECT_NE(result.err.find("designed observed ARE % a "), std::string::npos) << result.err;
  double trace = 0.0;
  // Criterion a is the sum of the squared relative errors of the three parameters. Errors of 0.03,
  // 0.04 and 0.12, for example, would give 0.0009 + 0.0016 + 0.0144 = 0.0169. The comparison has a
  // small tolerance because the sum is formed again from printed numbers.
  for (size_t j = 4; j < 7; ++j) trace += std::stod(designed[j]) * std::stod(designed[j]);
  EXPECT_NEAR(std::stod(designed[3]), trace, 1e-12 * trace) << "a: the trace of the covariance";
  EXPECT_LT(std::stod(designed[3]), std::stod(even4[3]));
  for (size_t j = 0; j < 10; ++j) EXPECT_NE(designed[j].find("inf"), 0u) << summary[1];
  EXPECT_EQ(lines_of(read_file(out / "design.csv")).size(), 5u);
  EXPECT_EQ(lines_of(read_file(out / "design_trajectory.csv"))[0], "t,x,y,designed,even");
}

// Relative noise per component, linearised: an observable 2 x has the
// variance (2 s |x|)^2 and the gradient twice x's; a plain sum x + y has
// s^2 (x^2 + y^2).
TEST(DesignModelSensitivities, FollowTheObservablesDerivativesWithRespectToTheirComponents) {
  ScratchDirectory scratch("design_model_variances");
  write_chain_model(scratch.path());
  const fs::path model_file = scratch.path() / "scaled.toml";
  // The chain again, with its removal rate split into c + d. The values 0.3 and 0.2 used below add
  // up to the earlier 0.5, and the fourth parameter makes the model differ in size from the chain.
  // The three observables are a scaled component, a sum and a plain component to compare them
  // with.
  std::ofstream(model_file) << "states = [\"x\", \"y\"]\nparameters = [\"a\", \"b\", \"c\", \"d\"]\n"
                               "final_time = 10.0\nsteps = 400\n"
                               "[equations]\nx = \"b - a * x\"\ny = \"a * x - (c + d) * y\"\n"
                               "[measurements]\ncomponents = [\"x\", \"y\"]\n"
                               "observables = [\"2 * x\", \"x + y\", \"x\"]\n";
  ModelDefinition model;
  ModelFileError model_error;
  ASSERT_TRUE(read_model_file(model_file, model, model_error)) << model_error.message();
  std::string problem;
  const auto module = ModelModule::load(model, problem, MODULE_CACHE_DIR);
  ASSERT_TRUE(module != nullptr) << problem;
  const GridSensitivities sensitivities(model, *module, {1.0, 0.0}, {0.8, 2.0, 0.3, 0.2});
  // The same noise as the 5.0 per cent handed to point() below, written as a fraction.
  const double s = 0.05;
  for (const int i : {10, 200, 400}) {
    SCOPED_TRACE(i);
    const PointInformation point = sensitivities.point(i, 5.0);
    const double x = sensitivities.value(0, i), y = sensitivities.value(1, i);
    EXPECT_EQ(point.variances[0], (s * x * 2.0) * (s * x * 2.0));
    // The noises of the two components add as squares, as for independent errors. With x = 2 and y
    // = 4 this gives 0.01 + 0.04 = 0.05, whereas noise relative to the sum itself would give (0.05
    // * 6)^2 = 0.09.
    EXPECT_EQ(point.variances[1], (s * x) * (s * x) + (s * y) * (s * y));
    EXPECT_EQ(point.variances[2], (s * x) * (s * x));
    // Exact equality is possible because doubling a floating-point number only changes its
    // exponent and rounds nothing.
    EXPECT_TRUE(point.gradients[0] == 2.0 * point.gradients[2]);
    EXPECT_EQ(point.factor_count, 3);
  }
  // Three values for a model of four parameters must be refused when the object is built, before
  // any trajectory is integrated from too short a list.
  EXPECT_THROW(GridSensitivities(model, *module, {1.0, 0.0}, {0.8, 2.0, 0.3}), std::invalid_argument);
}

TEST(DesignModelCommand, ABadOptionOrInputIsOneLineAndWritesNothing) {
  ScratchDirectory scratch("design_model_faults");
  const fs::path chain = write_chain_model(scratch.path());
  const std::string models = MODELS_DIR;
  const std::string pp = models + "/predator_prey";
  // The chain with an observable that is no number anywhere: log of a negative state.
  const fs::path unmeasurable = scratch.path() / "unmeasurable.toml";
  std::string text = read_file(chain);
  // The list of x and y occurs three times in the file, as states, components and observables.
  // Searching from the end changes only the observables, and 10 is the length of the replaced
  // text. From the first step on y is positive, so log(-y) is not a number; that step lies at t =
  // 0.025, which the message shows rounded as 0.03.
  text.replace(text.rfind("[\"x\", \"y\"]"), 10, "[\"x\", \"log(-y)\"]");
  test_support::write_file(unmeasurable, text);
  // The rejected criterion names a parameter that this model does not have, and the message must
  // list the ones it has. In the case of too many points, --candidates 100 on 3000 steps leaves
  // 3000 / 100 = 30 candidate times, fewer than the 80 points asked for.
  const struct {
    std::string directory, model, expected;
    std::vector<std::string> more;
  } cases[] = {
      {(scratch.path() / "chain").string(), unmeasurable.string(),
       "chain: the observable observable_2 is not a finite number at t = 0.03 (grid index 1)", {}},
      {pp, pp + ".toml", "--criterion: 'se:k_1' is not one of d, a, e, se:alpha, se:beta, se:delta, se:gamma",
       {"--criterion", "se:k_1"}},
      {pp, pp + ".toml", "--points 80 exceeds the 30 candidates", {"--points", "80", "--candidates", "100"}},
      {EXAMPLES_DIR, pp + ".toml", "initial_data.txt: more numbers than the model's 2 states", {}},
  };
  for (const auto& c : cases) {
    const fs::path out = scratch.path() / "out";
    std::vector<std::string> arguments{study_binary, "design", c.directory, "--model", c.model, "--level", "5",
                                       "--out", out.string()};
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    // A case that brings its own --points keeps it; the others get 8, so that the option appears
    // just once and their failure comes from the fault under test.
    if (std::find(c.more.begin(), c.more.end(), "--points") == c.more.end()) {
      arguments.insert(arguments.end(), {"--points", "8"});
    }
    const auto result = run_program(arguments, scratch.path());
    EXPECT_EQ(result.exit_status, 1) << c.expected;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(out)) << c.expected;
  }
}

}  // namespace
