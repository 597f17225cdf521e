// estimator-study as a whole: real replicates (few: each is a whole
// experiment) and the command line's errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "child_process.h"
#include "cli/estimator_command.h"
#include "cli/study_commands.h"
#include "common/number_text.h"
#include "experiment/experiment.h"
#include "profile/fisher_information.h"
#include "runfiles/plan_file.h"
#include "runfiles/run_inputs.h"
#include "study/study_replicate.h"
#include "study/study_runner.h"
#include "study/study_store.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_program;
using test_support::ScratchDirectory;
using test_support::write_file;

// Tests the study program from both sides: as a child process, judged by exit status, output and
// files, and through the library, which supplies the expected values. Most tests write a study
// file with study_text, read it into a StudyDefinition and, where a database is needed, claim a
// StudyStore with that definition's identity before starting the program on it. The store is
// closed by then, because it lives in an inner block. ChildRun serves the one test that must
// signal a program while it works.
const std::string study_binary = STUDY_BINARY;

// The levels are pasted into the list as they stand, so "0, 5" makes two levels. With one count
// and one replicate, a study of one estimator then has as many keys as levels. The noise argument
// is the tail of the file and may bring further whole lines, such as estimators and starts.
std::string study_text(const std::string& levels, const std::string& noise, int32_t base_seed) {
  return "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
         "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
         "noise_levels = [" + levels + "]\n"
         "measurement_counts = [4]\n"
         "replicates = 1\n"
         "base_seed = " + std::to_string(base_seed) + "\n" + noise;
}

// One value per line with eight decimals, so 0.1 becomes "0.10000000". This must stay the layout
// of the golden estimated_parameters.txt, which is compared as text.
std::string fixed8(const parameter_set& values) {
  std::string text;
  char line[64];
  for (const double x : values) {
    std::snprintf(line, sizeof line, "%.8lf\n", x);
    text += line;
  }
  return text;
}

TEST(StudyReplicate, WithNoiseFilesIsTheEstimatorRunOnThoseFilesWithTheReplicatesSeed) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "a whole run takes minutes under the sanitizers; the golden-run tests cover this path there";
#endif
  // The golden run is the example with level 5, 4 points and seed 1765000000.
  ScratchDirectory scratch("study_files_replicate");
  test_support::copy_example_inputs(scratch.path() / "noise", "5 4");
  // The base seed is the golden run's seed, and the study has a single key. The row is expected to
  // carry that seed unchanged.
  write_file(scratch.path() / "study.toml",
             study_text("5", "noise = \"files\"\nnoise_directory = \"noise\"\n", 1765000000));
  StudyDefinition definition;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(scratch.path() / "study.toml", definition, error)) << error.message();
  StudyReplicates replicates(definition, 1);
  replicates.base_settings().thread_count = 1;  // the thread count never changes a row (the StudyPlans claim)
  // Stays false, so the replicate runs to its end.
  const std::atomic<bool> stop{false};
  // The key is level, measurement count and replicate number, and must be one the study file
  // defines.
  const StudyRow row = replicates.run({5, 4, 0}, 0, stop);
  EXPECT_EQ(row.seed, 1765000000);
  EXPECT_EQ(row.status, RowStatus::ok);
  const fs::path golden = fs::path(GOLDEN_DIR) / "count4_seed1765000000";
  EXPECT_EQ(fixed8(row.estimate), read_file(golden / "estimated_parameters.txt"));
  char functional[64];
  // Label, spacing and line break are part of the text sought, so a change to the report's format
  // fails here just as a changed value does.
  std::snprintf(functional, sizeof functional, "Functional:             %.8lf\n", row.functional);
  EXPECT_NE(read_file(golden / "report_lines_1_to_17.txt").find(functional), std::string::npos) << functional;
}

TEST(StudyReproduce, WritesTheExactInputsOfAGeneratedNoiseReplicateAndItsSeed) {
  ScratchDirectory scratch("study_reproduce");
  // 7.5 % has no noise file of its own: reproduce puts the table in Noise_5.txt.
  write_file(scratch.path() / "study.toml", study_text("7.5", "noise = \"generated\"\n", 31));
  StudyDefinition definition;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(scratch.path() / "study.toml", definition, error)) << error.message();
  const fs::path database = scratch.path() / "r.db";
  // Kept for later: it computes in this process the inputs that the child is expected to write.
  StudyReplicates replicates(definition, 1);
  {
    // Reproducing needs the study and the key, not the row's numbers: a
    // stand-in row keeps this test free of a whole experiment.
    StudyStore store(database, StudyStore::Mode::open_or_create);
    // The identity is the study's digest, the program version and the normalised text; the last
    // field is the noise directory, empty because the noise is generated.
    store.claim({definition.digest, program_version(), definition.normalised_text, ""});
    StudyRow row;
    row.key = {7.5, 4, 0};
    store.insert(row);
  }
  const fs::path run = scratch.path() / "run";
  const auto result = run_program({study_binary, "reproduce", database.string(), "--level", "7.5", "--count", "4",
                                   "--replicate", "0", "--dir", run.string()},
                                  scratch.path());
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // Standard output is the seed and nothing else. It is 31, the base seed, as this is the study's
  // first and only key.
  EXPECT_EQ(result.out, "31\n");

  // The directory holds exactly the replicate's inputs ...
  RunInputs written;
  InputError input_error;
  ASSERT_TRUE(read_run_inputs(run, written, input_error)) << input_error.problem;
  ExperimentInputs expected;
  replicates.make_inputs({7.5, 4, 0}, 0, expected);
  // The level stored with the inputs is 5 and not 7.5: it has to match the name of the noise file
  // that the table was put in.
  EXPECT_EQ(written.noise_level, 5);
  // Equal sizes must be established first, as memcmp reads expected.noise.size() rows from both
  // tables.
  ASSERT_EQ(written.experiment.noise.size(), expected.noise.size());
  // Compares bytes, so the table must survive being written as text and read back without any
  // rounding.
  EXPECT_EQ(std::memcmp(written.experiment.noise.data(), expected.noise.data(),
                        expected.noise.size() * sizeof(noise_row)), 0);
  EXPECT_EQ(written.experiment.initial_state, expected.initial_state);
  EXPECT_EQ(written.experiment.exact_parameters, expected.exact_parameters);

  // Another key of the study is refused.
  const auto unknown = run_program({study_binary, "reproduce", database.string(), "--level", "5", "--count", "4",
                                    "--replicate", "0", "--dir", run.string()},
                                   scratch.path());
  EXPECT_EQ(unknown.exit_status, 1);
  // No estimator was given, and the message fills in genetic. The line break in the expected text
  // shows that the list of estimators ends there.
  EXPECT_NE(unknown.err.find("has no key (estimator genetic, level 5, count 4, replicate 0); its estimators are "
                             "genetic\n"),
            std::string::npos)
      << unknown.err;
}

// Reproducing needs the noise tables the study read; reading its results
// does not.
TEST(StudyReproduce, RefusesChangedNoiseTablesWhileTheResultsStillRead) {
  ScratchDirectory scratch("study_reproduce_changed_noise");
  test_support::copy_example_inputs(scratch.path() / "noise", "5 4");
  write_file(scratch.path() / "study.toml", study_text("5", "noise = \"files\"\nnoise_directory = \"noise\"\n", 31));
  StudyDefinition definition;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(scratch.path() / "study.toml", definition, error)) << error.message();
  const fs::path database = scratch.path() / "r.db";
  {
    StudyStore store(database, StudyStore::Mode::open_or_create);
    // Claimed while the tables are still as copied, so the recorded identity belongs to the tables
    // before the edit below.
    store.claim({definition.digest, program_version(), definition.normalised_text, definition.noise_directory.string()});
    StudyRow row;
    row.key = {5, 4, 0};
    store.insert(row);
  }
  std::string table = read_file(scratch.path() / "noise" / "Noise_5.txt");
  // Flipping the lowest bit turns a digit into its neighbour, 4 into 5 or 9 into 8, and never into
  // another character. The table therefore keeps its form and differs only in a value.
  table[table.find_first_of("0123456789")] ^= 1;  // one digit changed
  write_file(scratch.path() / "noise" / "Noise_5.txt", table);
  const auto reproduced = run_program({study_binary, "reproduce", database.string(), "--level", "5", "--count", "4",
                                       "--replicate", "0", "--dir", (scratch.path() / "run").string()},
                                      scratch.path());
  EXPECT_EQ(reproduced.exit_status, 1);
  EXPECT_NE(reproduced.err.find("the noise tables there are not those the study was run with"), std::string::npos)
      << reproduced.err;
  // The refusal has to come before the run directory is made.
  EXPECT_FALSE(fs::exists(scratch.path() / "run"));
  // Same database, with the table still changed: the summary must work all the same.
  const auto summary = run_program({study_binary, "summary", database.string()}, scratch.path());
  EXPECT_EQ(summary.exit_status, 0) << summary.err;
}

TEST(StudyReproduce, NamesTheCommandThatRepeatsARowOfEachEstimator) {
  ScratchDirectory scratch("study_reproduce_estimators");
  write_file(scratch.path() / "study.toml",
             study_text("5", "noise = \"generated\"\nestimators = [\"genetic\", \"multistart\"]\nstarts = 3\n", 31));
  StudyDefinition definition;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(scratch.path() / "study.toml", definition, error)) << error.message();
  const fs::path database = scratch.path() / "r.db";
  {
    StudyStore store(database, StudyStore::Mode::open_or_create);
    // No row is inserted, yet the calls below succeed: a key is looked up in the study, not among
    // the stored results.
    store.claim({definition.digest, program_version(), definition.normalised_text, ""});
  }
  const fs::path run = scratch.path() / "run";
  // A null estimator leaves the option out, which tests the default. Every call names the same run
  // directory, so the second success writes where the first one did.
  auto reproduce = [&](const char* estimator) {
    std::vector<std::string> arguments = {study_binary, "reproduce", database.string(), "--level", "5", "--count", "4",
                                          "--replicate", "0", "--dir", run.string()};
    if (estimator != nullptr) arguments.insert(arguments.end(), {"--estimator", estimator});
    return run_program(arguments, scratch.path());
  };
  const auto genetic = reproduce(nullptr);
  ASSERT_EQ(genetic.exit_status, 0) << genetic.err;
  // For the genetic estimator the advice is estimator_with_seed with the directory and the seed.
  EXPECT_NE(genetic.err.find("; estimator_with_seed " + run.string() + " 31 repeats the replicate"), std::string::npos)
      << genetic.err;
  const auto multistart = reproduce("multistart");
  ASSERT_EQ(multistart.exit_status, 0) << multistart.err;
  // The same seed as for genetic: the estimator is part of the key but does not change the seed
  // here.
  EXPECT_EQ(multistart.out, "31\n");
  // The advice must repeat the study's starts = 3, since a different number of starts would not be
  // the same replicate.
  EXPECT_NE(multistart.err.find("; estimator-study inspect " + run.string() +
                                " --seed 31 --estimator multistart --starts 3 --out OUT repeats the replicate"),
            std::string::npos)
      << multistart.err;
  // An estimator the study lacks, and a name that is none.
  const auto refined = reproduce("refined");
  EXPECT_EQ(refined.exit_status, 1);
  // The estimators are listed in the order of the study file.
  EXPECT_NE(refined.err.find("has no key (estimator refined, level 5, count 4, replicate 0); its estimators are "
                             "genetic, multistart\n"),
            std::string::npos)
      << refined.err;
  const auto unknown = reproduce("newton");
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.err.find("--estimator: 'newton'"), std::string::npos) << unknown.err;
}

TEST(StudyCommand, BadInputGetsOneLineNamingTheProblemAndLosesNothing) {
  ScratchDirectory scratch("study_cli");
  write_file(scratch.path() / "bad.toml", study_text("-5", "noise = \"generated\"\n", 1));
  write_file(scratch.path() / "good.toml", study_text("0", "noise = \"generated\"\n", 1));
  // Differs from good.toml in the base seed alone, which is enough to make it another study.
  write_file(scratch.path() / "other.toml", study_text("0", "noise = \"generated\"\n", 2));
  write_file(scratch.path() / "text.db", "not a database\n");
  // A database of the good study, holding one row.
  StudyDefinition good;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(scratch.path() / "good.toml", good, error));
  {
    StudyStore store(scratch.path() / "good.db", StudyStore::Mode::open_or_create);
    store.claim({good.digest, program_version(), good.normalised_text, ""});
    StudyRow row;
    row.key = {0, 4, 0};
    store.insert(row);
  }
  const std::string good_db = (scratch.path() / "good.db").string();
  // Taken after the store's block has closed it, so nothing in this process still writes to the
  // file. Every case below is held to these bytes.
  const std::string before = read_file(good_db);
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Several cases sit just past a limit: 2 and 1002 points around the range 3 to 1001, and the
  // seed 2147483648, one more than a signed 32-bit integer holds. The scratch directory holds no
  // run inputs, so an inspect or profile case that expects a message about an option also shows
  // that options are checked before the inputs are read.
  const Case cases[] = {
      {{"run", (scratch.path() / "bad.toml").string(), "--db", good_db}, "bad.toml: key noise_levels[0]"},
      {{"run", (scratch.path() / "good.toml").string(), "--db", good_db, "--shard", "3/2"}, "shard 3 of 2"},
      {{"run", (scratch.path() / "good.toml").string(), "--db", good_db, "--shard", "0/0"}, "--shard 0/0"},
      {{"run", (scratch.path() / "good.toml").string(), "--db", (scratch.path() / "text.db").string()},
       "not a study database"},
      {{"run", (scratch.path() / "other.toml").string(), "--db", good_db}, "belongs to another study"},
      {{"summary", (scratch.path() / "missing.db").string()}, "no such file"},
      {{"merge", "--db", good_db, (scratch.path() / "text.db").string()}, "not a study database"},
      {{"profile", scratch.path().string(), "--refit", "genetic", "--points", "2", "--out", (scratch.path() / "p").string()},
       "--points must be from 3 to 1001, not 2"},
      {{"profile", scratch.path().string(), "--refit", "genetic", "--points", "1002", "--out",
        (scratch.path() / "p").string()},
       "--points must be from 3 to 1001, not 1002"},
      {{"profile", scratch.path().string(), "--refit", "least-squares", "--points", "5", "--out",
        (scratch.path() / "p").string()},
       "--points applies only to --refit genetic"},
      {{"inspect", scratch.path().string(), "--estimator", "genetic", "--starts", "5", "--out",
        (scratch.path() / "p").string()},
       "--starts applies only to --estimator multistart or weighted, not genetic"},
      // What the command-line parser refuses is one line and status 1 too.
      {{"inspect", scratch.path().string(), "--seed", "2147483648", "--out", (scratch.path() / "p").string()},
       "--seed = 2147483648"},
      {{"run", (scratch.path() / "good.toml").string(), "--db", good_db, "--threads", "0"}, "--threads"},
      {{"run", "--db"}, "--db"},
      {{"profile", scratch.path().string(), "--out", (scratch.path() / "p").string()},
       "initial_data.txt: cannot open: No such file or directory"},
      {{"profile", scratch.path().string(), "--estimator", "newton", "--out", (scratch.path() / "p").string()},
       "--estimator: 'newton' is not one of genetic, refined, multistart"},
      {{"profile", scratch.path().string(), "--refit", "grid", "--out", (scratch.path() / "p").string()},
       "--refit: 'grid' is not one of least-squares, genetic"},
      {{"profile", scratch.path().string(), "--estimator", "weighted", "--refit", "genetic", "--out",
        (scratch.path() / "p").string()},
       "--refit genetic profiles the functional; the weighted estimator's objective is profiled by --refit least-squares"},
      {{"inspect", scratch.path().string(), "--estimator", "", "--out", (scratch.path() / "p").string()},
       "--estimator: '' is not one of genetic, refined, multistart"},
      {{"profile", scratch.path().string(), "--bounds", "--out", (scratch.path() / "p").string()},
       "--bounds applies only with --model"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {study_binary};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto result = run_program(arguments, scratch.path());
    EXPECT_EQ(result.exit_status, 1) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // One line break in the whole error text: the message is a single finished line, with no usage
    // text after it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // Checked after each case, including those that do not name this database, so the first case
    // to alter it is the one reported.
    EXPECT_EQ(read_file(good_db), before) << c.message;
  }
  // The output path of every profile and inspect case above. A refused command must not even
  // create the directory.
  EXPECT_FALSE(fs::exists(scratch.path() / "p"));
  // Help is no mistake.
  const auto help = run_program({study_binary, "inspect", "--help"}, scratch.path());
  // Help is printed to standard output with status 0, whereas the refusals go to standard error
  // with status 1.
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("--starts"), std::string::npos) << help.out;
}

// A child run that is killed and reaped on every path out of a test.
class ChildRun {
 public:
  ChildRun(const std::vector<std::string>& arguments, const fs::path& scratch)
      : scratch_(scratch), pid_(test_support::start_program(arguments, scratch)) {}
  ~ChildRun() {
    // The test on pid_ matters: finish sets it to -1, and kill with -1 would signal every process
    // this user may signal. After the kill, waitpid collects the child so that no zombie stays
    // behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The readiness signal: the run has claimed its database, so it is past
  // reading its study and into its set-up or its work.
  bool wait_until_claimed(const fs::path& database) const {
    // At most 3000 tries with pauses of 10 ms, so about 30 seconds before giving up, plus the time
    // the tries take.
    for (int i = 0; i < 3000; ++i) {
      // Signal 0 delivers nothing; it only asks whether the process id still exists.
      if (kill(pid_, 0) != 0) return false;
      try {
        // The store is a temporary, closed again at the end of the condition, so the test does not
        // keep the database open while the child works on it.
        if (StudyStore(database, StudyStore::Mode::open_existing).has_identity()) return true;
      } catch (const StoreError&) {
        // Not made yet, or being made.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  test_support::ProgramResult finish() {
    const auto result = test_support::finish_program(pid_, scratch_);
    // The process has been waited for, and the system may give its id to another. Clearing it
    // keeps the destructor from killing a stranger.
    pid_ = -1;
    return result;
  }

 private:
  fs::path scratch_;
  pid_t pid_;
};

// One run to interrupt. The threads are text because they go straight onto the command line, and
// keys must equal the number of levels in levels, since study_text fixes the count and the
// replicates at one each.
struct SigtermCase {
  const char* what;
  std::string levels;
  std::string threads;
  int keys;
};

// Also F10: with --threads 1024 on a few keys the set-up is short, and a
// signal during it gives the same "stopped" line.
bool gnuplot_installed() {
  // Looks through PATH folder by folder for an executable file. An unset PATH counts as empty and
  // gives false, and empty entries are skipped.
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((fs::path(folder) / "gnuplot").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The intervals.csv fields of one parameter's line.
std::vector<std::string> csv_fields(const std::string& line) {
  // Splits at every comma and knows no quoting. Empty fields are kept, even the last: "a,b," gives
  // three fields and an empty line gives one. An empty note at the end of a line therefore still
  // counts as a field.
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1) {
    fields.push_back(line.substr(from, comma - from));
  }
  fields.push_back(line.substr(from));
  return fields;
}

// A whole profile of the example on a 6-point plan file: the Wald columns
// are the estimate ± 1.96 standard errors of the Fisher information on those
// 6 points (n = 6 in its scale), which the same experiment run here gives.
TEST(StudyCommand, EveryEstimatorOptionRefusesAnUnknownNameAlikeEscapedAndBeforeAnyWork) {
  ScratchDirectory scratch("study_cli_estimator");
  // A terminal escape and a line break: echoed escaped, on one line.
  const std::string name = "new\x1b[31mton\n";
  // The control byte and the line break must come back as the visible characters \x1b and \n.
  // Echoed raw, the break would also spoil the count of one line below.
  const std::string expected = "'new\\x1b[31mton\\n' is not one of genetic, refined, multistart, weighted";
  const std::string dir = scratch.path().string(), out = (scratch.path() / "out").string();
  // None of these commands could get far: the directory has no run inputs and the database is
  // missing. Seeing the message about the name proves that it is checked first. In design the
  // estimator is given by --for.
  const std::vector<std::vector<std::string>> commands = {
      {"inspect", dir, "--estimator", name, "--out", out},
      {"profile", dir, "--estimator", name, "--out", out},
      {"reproduce", (scratch.path() / "missing.db").string(), "--level", "0", "--count", "4", "--replicate", "0",
       "--estimator", name, "--dir", out},
      {"design", dir, "--level", "5", "--points", "4", "--for", name, "--out", out},
  };
  for (const auto& command : commands) {
    std::vector<std::string> arguments = {study_binary};
    arguments.insert(arguments.end(), command.begin(), command.end());
    const auto result = run_program(arguments, scratch.path());
    EXPECT_EQ(result.exit_status, 1) << command[0];
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "out"));
}

TEST(StudyProfile, WritesTheIntervalsWithWaldColumnsOnThePlanFilesPoints) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "a whole profile is too slow under the sanitizers";
#endif
  ScratchDirectory scratch("profile_plan");
  const fs::path run = scratch.path() / "run";
  test_support::copy_example_inputs(run, "5\n15\n");
  // Six grid columns, one per line and increasing. They take the place of the 15 points that the
  // run directory asks for.
  write_file(scratch.path() / "plan.txt", "2\n1500\n3000\n4500\n7000\n9998\n");
  const fs::path out = scratch.path() / "out";
  // No estimator is named here, so the command's default must be the multistart that is set for
  // the comparison run below.
  const auto result = run_program({study_binary, "profile", run.string(), "--seed", "4711", "--plan",
                                   (scratch.path() / "plan.txt").string(), "--threads", "2", "--out", out.string()},
                                  scratch.path());
  // A failed picture does not end the test: the CSVs are written regardless, and the checks below
  // go on with them.
  if (result.exit_status != 0) {
    // Only the picture may be missing, and only for want of gnuplot.
    EXPECT_FALSE(gnuplot_installed()) << result.err;
    EXPECT_NE(result.err.find("the CSVs are written"), std::string::npos) << result.err;
  }
  // 1. The same experiment here, and its information on the plan's points.
  RunInputs in;
  InputError error;
  ASSERT_TRUE(read_run_inputs(run, in, error)) << error.problem;
  std::string problem;
  SamplingPlan plan;
  ASSERT_TRUE(read_plan_file(scratch.path() / "plan.txt", plan, problem)) << problem;
  // Must be set before the experiment runs, as measurement_plan takes the points from these
  // inputs.
  in.experiment.plan = plan;
  auto buffers = std::make_unique<ExperimentBuffers>();
  ExperimentSettings settings;
  settings.seed = 4711;
  settings.estimator = Estimator::multistart;
  // The child ran with two threads. The estimates are compared in full below, so this also relies
  // on the result not depending on the number of threads.
  settings.thread_count = 1;
  const ExperimentResult experiment = run_experiment_in_memory(in.experiment, settings, *buffers);
  ASSERT_FALSE(experiment.failed()) << experiment.failure_reason;
  // Holds pointers into the inputs and the buffers, so both must outlive it. The measured values
  // are there only once the experiment above has run.
  const MeasurementContext context{&in.experiment.initial_state, &buffers->measured, measurement_plan(in.experiment)};
  // Shows that the plan file was used and not the 15 points.
  ASSERT_EQ(context.plan.count, 6);
  const FisherInformation fisher = fisher_information(context, experiment.variance_estimates.data(),
                                                      experiment.estimate, in.experiment.exact_parameters);
  // Without a regular information there are no standard errors to compare, so the test stops here.
  ASSERT_TRUE(fisher.regular) << fisher.status;
  // 2. intervals.csv: a line per parameter with both intervals.
  const std::string intervals = read_file(out / "intervals.csv");
  std::istringstream lines(intervals);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "parameter,exact,estimate,lower_95,upper_95,verdict,wald_lower_95,wald_upper_95,standard_error,note");
  for (int j = 0; j < parameter_count; ++j) {
    SCOPED_TRACE(parameter_names[j]);
    ASSERT_TRUE(std::getline(lines, line));
    const auto fields = csv_fields(line);
    // At least ten, not exactly ten: a note that contains a comma would be split into more fields.
    ASSERT_GE(fields.size(), 10u);
    EXPECT_EQ(fields[0], parameter_names[j]);
    // Compared as text from the same formatter that the expected values go through, so even a
    // small difference in the estimate fails.
    EXPECT_EQ(fields[2], exact_number(experiment.estimate[j]));
    const WaldInterval wald = wald_interval_95(experiment.estimate[j], fisher.standard_errors[j]);
    EXPECT_EQ(fields[6], exact_number(wald.lower));
    EXPECT_EQ(fields[7], exact_number(wald.upper));
    EXPECT_EQ(fields[8], exact_number(fisher.standard_errors[j]));
    // The profile interval is there too, around the estimate.
    if (fields[5] == "bounded") {
      EXPECT_LT(std::stod(fields[3]), experiment.estimate[j]);
      EXPECT_GT(std::stod(fields[4]), experiment.estimate[j]);
    }
  }
  EXPECT_TRUE(fs::exists(out / "profile.csv"));
  EXPECT_NE(read_file(out / "fisher.csv").find("regular"), std::string::npos);
  EXPECT_NE(result.out.find("Fisher information: regular"), std::string::npos) << result.out;
}

TEST(StudyCommand, SigtermStopsARunCleanlyAndSaysHowToResume) {
  // The last number is the count of levels listed, 2 and 4. The second case has 1024 threads for 4
  // keys.
  const SigtermCase cases[] = {
      {"two threads", "0, 5", "2", 2},
      {"far more threads than keys", "0, 5, 10, 15", "1024", 4},
  };
  for (const auto& c : cases) {
    ScratchDirectory scratch("study_sigterm");
    write_file(scratch.path() / "study.toml", study_text(c.levels, "noise = \"generated\"\n", 1));
    const std::string database = (scratch.path() / "r.db").string();
    ChildRun child({study_binary, "run", (scratch.path() / "study.toml").string(), "--db", database, "--threads", c.threads},
                   scratch.path());
    ASSERT_GT(child.pid(), 0);
    // A signal sent before the claim could find no database, and the stop message is expected to
    // count what is stored in it.
    ASSERT_TRUE(child.wait_until_claimed(database)) << c.what;
    kill(child.pid(), SIGTERM);
    const auto result = child.finish();
    // The shell's convention for death by a signal, 128 + 15 = 143.
    EXPECT_EQ(result.exit_status, 128 + SIGTERM) << c.what << ": " << result.err;
    // The number of replicates already stored depends on how far the run got, so the expected text
    // starts after it and fixes only the total.
    const std::string count = "of " + std::to_string(c.keys) + " replicates of shard 0/1 are stored";
    EXPECT_NE(result.err.find("stopped by signal 15"), std::string::npos) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find(count), std::string::npos) << c.what << ": " << result.err;
    EXPECT_NE(result.err.find("the same command resumes"), std::string::npos) << c.what << ": " << result.err;
    // The interrupted run must leave a database that still opens, as resuming depends on it.
    EXPECT_NO_THROW(StudyStore(database, StudyStore::Mode::open_existing));
  }
}

}  // namespace
