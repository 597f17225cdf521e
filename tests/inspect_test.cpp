// estimator-study inspect on the example with 4 measurements: one real run,
// compared with the estimator's run of the same inputs and seed (the golden
// run's files and searches), and the inputs it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/estimator_command.h"
#include "cli/inspect_command.h"
#include "golden_run.h"
#include "model/integrate_trajectory.h"
#include "picture_test_support.h"
#include "png_image.h"
#include "runfiles/run_inputs.h"
#include "study/study_summary.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using picture_test_support::read_csv;
using test_support::read_file;
using test_support::ScratchDirectory;
using test_support::write_file;

// Both runs of the fixture must use this seed. Outside the sanitizer build the reference is the
// stored golden run, so a new value here also needs golden files made with it.
constexpr int32_t seed = 1765000000;

// The example with 4 measurements; under the sanitizers, where a whole run
// takes minutes, a count without a sampling plan, whose searches end soon
// and which goes through the same readers, writers and pictures.
#ifdef ESTIMATOR_SANITIZE_BUILD
constexpr int inspected_count = 7;
#else
// This count goes two ways: into the inputs the run reads, and into sampling_plan, from which the
// fit test works out the rows that should hold measurements.
constexpr int inspected_count = 4;
#endif
const std::string inspected_choice = "5\n" + std::to_string(inspected_count) + "\n";

// A one-thread multistart inspection of `run` into `out`, its report to a
// temporary file.
InspectOptions multistart_inspection(const fs::path& run, const fs::path& out, const char* starts) {
  // The caller owns report_stream and closes it once inspect_command has returned. The count of
  // starts is passed on as text, in the form the options hold it.
  InspectOptions options;
  options.directory = run;
  options.seed = seed;
  options.out = out;
  options.estimator = "multistart";
  options.starts = starts;
  options.threads = 1;
  options.report_stream = std::tmpfile();
  return options;
}

// Starting the search at size - 2 steps over the newline that ends the text. For "a\nb\n" the size
// is 4, the search from index 2 finds the newline at 1, and "a\n" is returned. With a single line
// nothing is found, npos + 1 wraps to 0 and the result is empty. The text needs at least two
// characters, or size - 2 itself wraps.
std::string without_last_line(const std::string& text) {
  return text.substr(0, text.rfind('\n', text.size() - 2) + 1);
}

// The buffer and size are taken by reference because open_memstream brings them up to date when
// the stream is flushed or closed. Passed by value they would still hold what they had before the
// fflush. The returned string is a copy, so the caller can then close the stream and free the
// buffer.
std::string memory_stream_text(std::FILE* stream, char* const& buffer, const size_t& size) {
  std::fflush(stream);
  return std::string(buffer, size);
}

// The suite makes one inspection and one reference run and shares them through static members, as
// a whole run is too slow to repeat for each test. The tests only read the members and the files
// behind them, so they can run in any order.
class InspectOfTheExample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDirectory("inspect");
    // The inspected inputs get a directory of their own, apart from the output, so that a test can
    // check that the inspection left no result files among them.
    inspect_run_ = scratch_->path() / "inspect_run";
    test_support::copy_example_inputs(inspect_run_, inspected_choice);
    out_ = scratch_->path() / "out";
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* report = open_memstream(&buffer, &size);
    InspectOptions options;
    options.directory = inspect_run_;
    options.seed = seed;
    options.out = out_;
    options.report_stream = report;
    // One processor: ctest runs tests two at a time on two, and the
    // thread count never changes a result (the golden-run tests check it).
    options.threads = 1;
    // The status is kept here without being asserted. The picture test is the one that expects 0,
    // and it is skipped where gnuplot is missing, while the tests of the text and CSV files can
    // still run.
    inspect_status_ = inspect_command(options);
    inspect_report_ = memory_stream_text(report, buffer, size);
    // The order matters: the text is copied first, then the stream is closed, and then the buffer
    // that open_memstream allocated is freed, since the stream may write to it until it is closed.
    std::fclose(report);
    std::free(buffer);

    // The same run as estimator_with_seed DIR SEED makes it: the golden
    // run, whose files and searches the golden-run tests check against the
    // estimator; under the sanitizers, made here.
#ifdef ESTIMATOR_SANITIZE_BUILD
    estimator_run_ = scratch_->path() / "estimator_run";
    test_support::copy_example_inputs(estimator_run_, inspected_choice);
    // The old buffer has been freed, so both variables start afresh for the second stream.
    buffer = nullptr;
    size = 0;
    report = open_memstream(&buffer, &size);
    RunOptions run;
    run.directory = estimator_run_;
    run.experiment.seed = seed;
    run.experiment.thread_count = 1;
    run.report_stream = report;
    // The run reports its searches to this observer, and the tests read them later, so the record
    // lives on the heap until TearDownTestSuite.
    record_ = new test_support::SearchRecord;
    run.experiment.observer = record_;
    estimator_status_ = run_experiment(run);
    estimator_report_ = without_last_line(memory_stream_text(report, buffer, size));
    std::fclose(report);
    std::free(buffer);
#else
    estimator_run_ = test_support::golden_directory;
    // The stored report already lacks its elapsed time line, so without_last_line is not applied
    // here as it is to a report made on the spot.
    estimator_report_ = read_file(estimator_run_ / "report_lines_1_to_17.txt");
    record_ = new test_support::SearchRecord(test_support::read_searches(test_support::golden_searches_file));
    // No estimator runs in this branch, so the status is derived from the record: 0 when it holds
    // one search for each of the ols_iteration_limit iterations, otherwise 1, which makes SetUp
    // stop the tests.
    estimator_status_ = record_->searches.size() == static_cast<size_t>(ols_iteration_limit) ? 0 : 1;
#endif
  }
  static void TearDownTestSuite() {
    delete record_;
    delete scratch_;
  }
  // A fatal failure in SetUp keeps googletest from running the test body, so without a good
  // reference run each test here fails at this line and does not go on to index into a short
  // record.
  void SetUp() override { ASSERT_EQ(estimator_status_, 0); }

  static ScratchDirectory* scratch_;
  static fs::path inspect_run_, estimator_run_, out_;
  static int inspect_status_, estimator_status_;
  static std::string inspect_report_;
  static std::string estimator_report_;  // without its last line, the elapsed time
  static test_support::SearchRecord* record_;
};
ScratchDirectory* InspectOfTheExample::scratch_ = nullptr;
fs::path InspectOfTheExample::inspect_run_, InspectOfTheExample::estimator_run_, InspectOfTheExample::out_;
// Starting at -1 makes SetUp's check fail if the suite's set-up ends before it has assigned a
// status.
int InspectOfTheExample::inspect_status_ = -1, InspectOfTheExample::estimator_status_ = -1;
std::string InspectOfTheExample::inspect_report_, InspectOfTheExample::estimator_report_;
test_support::SearchRecord* InspectOfTheExample::record_ = nullptr;

TEST_F(InspectOfTheExample, GivesTheEstimateOfEstimatorWithSeedByteForByte) {
  for (const char* file : {"estimated_parameters.txt", "relative_error.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(out_ / file)) << file;
    EXPECT_EQ(read_file(out_ / file), read_file(estimator_run_ / file)) << file;
  }
  // The inspection's report opens with a seed line that the estimator's report lacks. It is
  // checked and cut off at the front, and the elapsed time is cut off at the end, before the two
  // are compared.
  const std::string seed_line = "Seed: " + std::to_string(seed) + "\n";
  // With position 0, rfind can match at the very start alone, so a result of 0 means that the
  // report begins with the seed line.
  ASSERT_EQ(inspect_report_.rfind(seed_line, 0), 0u) << inspect_report_;
  EXPECT_EQ(without_last_line(inspect_report_.substr(seed_line.size())), estimator_report_);
  for (const char* file : {"estimated_parameters.txt", "relative_error.txt", "DP_for_est_param.txt"}) {
    EXPECT_FALSE(fs::exists(inspect_run_ / file)) << "inspect wrote " << file << " into the run directory";
  }
}

TEST_F(InspectOfTheExample, TheTraceEndsEachSearchWithItsFinalBestFunctional) {
  const auto trace = read_csv(out_ / "trace.csv");
  ASSERT_GT(trace.size(), 1u);
  EXPECT_EQ(trace[0][0], "search");
  ASSERT_EQ(record_->searches.size(), static_cast<size_t>(ols_iteration_limit));
  // The count runs on across searches and is not reset. Generation 0 counts as well, so the first
  // row shows population_size, the second twice that, and the first row of search 2 carries on
  // from the last of search 1.
  long evaluations = 0;
  // Row 0 is the header. Both loops share this index, so a missing or extra row shifts what
  // follows and shows up in the search or generation column.
  size_t line = 1;
  for (int s = 0; s < ols_iteration_limit; ++s) {
    for (int generation = 0; generation <= record_->searches[static_cast<size_t>(s)].last_generation; ++generation, ++line) {
      ASSERT_LT(line, trace.size());
      const auto& row = trace[line];
      ASSERT_EQ(row.size(), 7u);
      ASSERT_EQ(row[0], std::to_string(s + 1)) << "line " << line;
      ASSERT_EQ(row[1], std::to_string(generation)) << "line " << line;
      evaluations += population_size;
      EXPECT_EQ(row[2], std::to_string(evaluations));
      // The variances belong to a search as a whole, so each of its rows must repeat the same
      // values. They are compared exactly, which requires the CSV to hold enough digits to give
      // back the same double.
      for (int k = 0; k < observable_count; ++k) EXPECT_EQ(std::strtod(row[4 + k].c_str(), nullptr), record_->searches[static_cast<size_t>(s)].variances[static_cast<size_t>(k)]);
    }
    // The inner loop has already moved past the search, so line - 1 is its last row, the one that
    // must hold the final best value.
    EXPECT_EQ(std::strtod(trace[line - 1][3].c_str(), nullptr), record_->searches[static_cast<size_t>(s)].final_best) << "search " << s + 1;
  }
  EXPECT_EQ(line, trace.size()) << "rows after the last search";
}

TEST_F(InspectOfTheExample, TheFitHoldsTheMeasurementsAndBothTrajectories) {
  // The measurements and the exact trajectory, made here from the inputs.
  RunInputs inputs;
  InputError error;
  ASSERT_TRUE(read_run_inputs(inspect_run_, inputs, error)) << error.problem;
  // Two trajectories are integrated from the same inputs because the noise is put into the rows of
  // one in place. The other has to stay exact for the comparison.
  auto exact = std::make_unique<Trajectory>(), measured = std::make_unique<Trajectory>();
  Rk4Workspace workspace;
  integrate_over_run_grid(inputs.experiment.initial_state, inputs.experiment.exact_parameters, workspace, *exact);
  integrate_over_run_grid(inputs.experiment.initial_state, inputs.experiment.exact_parameters, workspace, *measured);
  const SamplingPlan plan = sampling_plan(inspected_count);
  make_synthetic_measurements(inputs.experiment.noise, plan, measured->rows());
  std::vector<bool> sampled(grid_point_count, false);
  // A flag for each grid point lets the loop below decide at once whether a row should hold a
  // measurement.
  for (const int i : plan) sampled[i] = true;

  const auto fit = read_csv(out_ / "fit.csv");
  ASSERT_EQ(fit.size(), static_cast<size_t>(grid_point_count) + 1);
  // The estimator's own fitted trajectory, y4 and y5 written "%.8lf".
  const auto fitted = picture_test_support::split(read_file(estimator_run_ / "DP_for_est_param.txt"), '\n');
  int measured_rows = 0;
  for (int i = 0; i < grid_point_count; ++i) {
    // The header takes fit[0], so grid point i is in row i + 1. Columns 2 to 4 hold the exact
    // observables, 6 and 7 are compared with the estimator's fitted y4 and y5, and 8 to 10 hold
    // the measurements.
    const auto& row = fit[i + 1];
    ASSERT_EQ(row.size(), 11u);
    ASSERT_EQ(row[0], std::to_string(i));
    auto value = [&](int column) { return std::strtod(row[column].c_str(), nullptr); };
    const double* const* e = exact->rows();
    // The first observable is the sum of two state components, and the other two are single
    // components. The measured columns are built in the same way further down.
    ASSERT_EQ(value(2), e[0][i] + e[2][i]) << i;
    ASSERT_EQ(value(3), e[4][i]) << i;
    ASSERT_EQ(value(4), e[5][i]) << i;
    const auto columns = picture_test_support::split(fitted[i], ' ');
    char y4[40], y5[40];
    // The estimator's file keeps eight decimals, so the CSV value is rounded in the same way and
    // compared as text. For example, 1.234567891 becomes "1.23456789". Comparing the doubles
    // directly would fail on the digits the file dropped.
    std::snprintf(y4, sizeof y4, "%.8lf", value(6));
    std::snprintf(y5, sizeof y5, "%.8lf", value(7));
    ASSERT_EQ(y4, columns[5]) << i;
    ASSERT_EQ(y5, columns[6]) << i;
    if (sampled[i]) {
      ++measured_rows;
      const double* const* m = measured->rows();
      EXPECT_EQ(value(8), m[0][i] + m[2][i]) << i;
      EXPECT_EQ(value(9), m[4][i]) << i;
      EXPECT_EQ(value(10), m[5][i]) << i;
      // The checks above would also pass if neither side had added any noise, because both would
      // then show the exact trajectory. This one rules that out.
      EXPECT_NE(value(9), e[4][i]) << "the noise reached the measurement at " << i;
    } else {
      // A row without a measurement keeps its three last fields, but empty, so the line ends in
      // commas. The plan file test relies on this to tell the rows apart.
      EXPECT_TRUE(row[8].empty() && row[9].empty() && row[10].empty()) << i;
    }
  }
  // A repeated index in the plan would flag one row but count twice, so this also shows that the
  // plan's indices are distinct.
  EXPECT_EQ(measured_rows, plan.count);
}

TEST_F(InspectOfTheExample, ThePicturesAreDrawnPngsOfTheStatedSizeAndSvgs) {
  SKIP_WITHOUT("gnuplot");
  EXPECT_EQ(inspect_status_, 0);
  for (const char* name : {"fit", "convergence"}) {
    const fs::path png = out_ / (std::string(name) + ".png");
    int width = 0, height = 0;
    ASSERT_TRUE(png_image::read_size(png, width, height)) << name;
    EXPECT_EQ(width, 1200);
    EXPECT_EQ(height, 800);
    png_image::Image image;
    ASSERT_EQ(png_image::decode(png, image), "") << name;
    // A blank picture of the right size would pass the checks above, so more than 1% of it must be
    // drawn.
    EXPECT_GT(png_image::drawn_share(image), 0.01) << name;
    EXPECT_NE(read_file(out_ / (std::string(name) + ".svg")).find("<svg"), std::string::npos) << name;
  }
}

// A measurement count without a sampling plan: every functional is 0, which
// a logarithmic axis cannot show, and there is no measurement to draw.
TEST(Inspect, ARunWithoutMeasurementsStillGetsBothPictures) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("inspect_no_measurements");
  const fs::path run = scratch.path() / "run";
  test_support::copy_example_inputs(run, "0\n7\n");
  InspectOptions options;
  options.directory = run;
  options.seed = seed;
  options.out = scratch.path() / "out";
  options.report_stream = std::tmpfile();
  ASSERT_EQ(inspect_command(options), 0);
  std::fclose(options.report_stream);
  for (const char* name : {"fit.png", "fit.svg", "convergence.png", "convergence.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(options.out / name)) << name;
  }
}

// A plan file replaces the run's even plan: the measurements, and so the
// fit's measured points, stand at its indices alone.
TEST(Inspect, APlanFileSetsWhereTheMeasurementsStand) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "its multistart run takes half a minute under the sanitizers, where the plan files' reading runs in "
                  "the plan tests and inspect's multistart run in AMultistartRunTracesEveryIterationsSolverSteps";
#endif
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("inspect_plan");
  const fs::path run = scratch.path() / "run";
  test_support::copy_example_inputs(run, "5\n15\n");
  // The indices are out of order on purpose, while the expected list below is in grid order. There
  // are 3 of them against the 15 measurements the run's own inputs ask for, so a plan file that
  // was ignored would show up.
  write_file(scratch.path() / "design.csv", "grid_index,time\n5000,50\n50,0.5\n10000,100\n");
  InspectOptions options = multistart_inspection(run, scratch.path() / "out", "2");
  options.plan_file = scratch.path() / "design.csv";
  ASSERT_EQ(inspect_command(options), 0);
  std::fclose(options.report_stream);
  const std::string fit = test_support::read_file(options.out / "fit.csv");
  std::vector<std::string> measured_at;
  // The walk starts after the header, and the loop condition sets end to the newline that closes
  // the current line. It stops when no newline is left.
  for (size_t at = fit.find('\n') + 1, end; (end = fit.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = fit.substr(at, end - at);
    // A row with measurements ends in a number and one without ends in a comma, so the last
    // character decides. The text before the first comma is the grid index.
    if (line.back() != ',') measured_at.push_back(line.substr(0, line.find(',')));
  }
  EXPECT_EQ(measured_at, (std::vector<std::string>{"50", "5000", "10000"}));
  EXPECT_TRUE(fs::is_regular_file(options.out / "fisher.csv"));
}

struct BadInspectCase {
  const char* name;
  // The output path is passed by reference so that a case can redirect it as well as damage the
  // run directory.
  std::function<void(const fs::path& run, fs::path& out)> spoil;
  const char* named;  // what the message must name
  const char* plan = nullptr;  // when set, the text of a plan file given with --plan
};

TEST(Inspect, BadInputIsOneLineANonZeroStatusAndNothingWritten) {
  // The inputs are copied with the choice "5\n4\n", yet the first case removes Noise_10.txt, so a
  // missing noise file must be refused even when its number is not the one chosen.
  const BadInspectCase cases[] = {
      {"missing input", [](const fs::path& run, fs::path&) { fs::remove(run / "Noise_10.txt"); }, "Noise_10.txt"},
      {"bad number", [](const fs::path& run, fs::path&) { write_file(run / "initial_data.txt", "500 1.5 x\n"); },
       "initial_data.txt"},
      {"not a run directory", [](const fs::path& run, fs::path&) { fs::remove_all(run); }, "initial_data.txt"},
      {"output under a file",
       [](const fs::path& run, fs::path& out) {
         // A regular file stands where the output path needs a directory, so the output directory
         // cannot be created.
         write_file(run / "a_file", "in the way\n");
         out = run / "a_file" / "out";
       },
       "a_file"},
      {"bad plan line", [](const fs::path&, fs::path&) {}, "plan.txt: line 2: \"7.5\" is not a whole grid index",
       "grid_index,time\n7.5,0.075\n"},
  };
  for (const BadInspectCase& c : cases) {
    ScratchDirectory scratch("inspect_bad");
    const fs::path run = scratch.path() / "run";
    test_support::copy_example_inputs(run, "5\n4\n");
    InspectOptions options;
    options.directory = run;
    options.seed = seed;
    options.out = scratch.path() / "out";
    // The spoiling comes after the inputs are copied and the default output path is set, as it
    // changes both. The plan file is written after it, into the run directory, so a case with a
    // plan must leave that directory in place.
    c.spoil(run, options.out);
    if (c.plan != nullptr) {
      write_file(run / "plan.txt", c.plan);
      options.plan_file = run / "plan.txt";
    }
    testing::internal::CaptureStderr();
    const int status = inspect_command(options);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0) << c.name;
    EXPECT_EQ(picture_test_support::line_count(err), 1u) << c.name << ": " << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << c.name << ": " << err;
    EXPECT_FALSE(fs::exists(scratch.path() / "out")) << c.name;
  }
}

// Measurements of 1e308 times the noise overflow: no fit is usable, so
// the run writes its files and report and then fails in one line with why.
TEST(Inspect, ARunWhoseFitsAllFailedWritesItsFilesThenFailsSayingWhy) {
  ScratchDirectory scratch("inspect_all_failed");
  const fs::path run = scratch.path() / "run";
  test_support::copy_example_inputs(run, "5\n4\n");
  std::string overflowing;
  // 1e308 is still below the largest double, about 1.8e308, so the file reads as valid numbers and
  // the overflow comes later, in the arithmetic. The loop writes 10001 lines, one for each grid
  // index from 0 to 10000.
  for (int i = 0; i <= 10000; ++i) overflowing += "1e308 1e308 1e308 1e308\n";
  write_file(run / "Noise_5.txt", overflowing);
  InspectOptions options = multistart_inspection(run, scratch.path() / "out", "1");
  options.path_variable = "";  // no gnuplot: its line comes before the run's own
  testing::internal::CaptureStderr();
  const int status = inspect_command(options);
  const std::string err = testing::internal::GetCapturedStderr();
  std::fclose(options.report_stream);
  EXPECT_EQ(status, 1);
  // This is the counterpart of without_last_line: the same search finds the newline before the
  // last line, and what follows it is kept. Lines printed earlier, such as the one about gnuplot,
  // are left out.
  const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_NE(last.find("the run gave no estimate (reweighting iteration 1: no start gave a usable fit"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("warning"), std::string::npos) << "said once, as the failure: " << err;
  for (const char* name : {"estimated_parameters.txt", "relative_error.txt", "fit.csv", "trace.csv"}) {
    EXPECT_TRUE(fs::is_regular_file(options.out / name)) << name;
  }
}

}  // namespace

namespace {

TEST(Inspect, AnUnknownEstimatorABadStartOrThreadCountIsOneLineNamingTheOption) {
  // Each case spoils one option, or gives --starts to an estimator that does not take it, and the
  // message must name that option. The estimator's name is case sensitive, and the starts are text
  // so that "2.5" and "many" can be tried. A valid count such as 20 is still refused with
  // "refined".
  const struct {
    const char* estimator;
    const char* starts;
    int threads;
    const char* named;
  } cases[] = {{"bogus", "20", 0, "--estimator"},
               {"Multistart", "20", 0, "--estimator"},
               {"multistart", "0", 0, "--starts"},
               {"multistart", "10001", 0, "--starts"},
               {"multistart", "2.5", 0, "--starts"},
               {"refined", "many", 0, "--starts"},
               {"genetic", "5", 0, "--starts applies only to --estimator multistart or weighted"},
               {"refined", "20", 0, "--starts applies only to --estimator multistart or weighted"},
               {"multistart", "20", -1, "--threads"},
               {"multistart", "20", 1025, "--threads"}};
  for (const auto& c : cases) {
    ScratchDirectory scratch("inspect_bad_estimator");
    const fs::path run = scratch.path() / "run";
    test_support::copy_example_inputs(run, "5\n4\n");
    InspectOptions options;
    options.directory = run;
    options.seed = seed;
    options.out = scratch.path() / "out";
    options.estimator = c.estimator;
    options.starts = c.starts;
    options.threads = c.threads;
    testing::internal::CaptureStderr();
    const int status = inspect_command(options);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << c.estimator << " " << c.starts;
    EXPECT_EQ(picture_test_support::line_count(err), 1u) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    // The options must be refused before the output directory is created, so a mistyped command
    // leaves nothing behind.
    EXPECT_FALSE(fs::exists(options.out)) << c.estimator << " " << c.starts;
  }
}

// The trace of a multistart run: each reweighting iteration's solver steps
// in order, its best functional never rising, and the report's estimate in
// the result file.
TEST(Inspect, AMultistartRunTracesEveryIterationsSolverSteps) {
  ScratchDirectory scratch("inspect_multistart");
  const fs::path run = scratch.path() / "run";
  test_support::copy_example_inputs(run, "5\n15\n");
  InspectOptions options;
  options.directory = run;
  options.seed = seed;
  options.out = scratch.path() / "out";
  options.estimator = "multistart";
  options.starts = "5";
  options.threads = 1;
  options.path_variable = "";  // no gnuplot: the CSVs are still written
  options.report_stream = std::tmpfile();
  testing::internal::CaptureStderr();
  // The status is not checked, since gnuplot is made unavailable above and this test is about the
  // CSV and the estimate. Capturing stderr keeps the messages out of the test's own output.
  inspect_command(options);
  testing::internal::GetCapturedStderr();
  std::fclose(options.report_stream);
  const auto trace = read_csv(options.out / "trace.csv");
  ASSERT_GT(trace.size(), 11u);
  EXPECT_EQ(trace[0][1], "step");
  EXPECT_EQ(trace[0].back(), "start");
  // With these starting values the first row counts as a new search, which must have number 1 and
  // step 0.
  int search = 0, step = -1;
  double best = 0.0;
  for (size_t line = 1; line < trace.size(); ++line) {
    const int s = std::stoi(trace[line][0]), k = std::stoi(trace[line][1]);
    const double f = std::strtod(trace[line][3].c_str(), nullptr);
    if (s != search) {
      EXPECT_EQ(s, search + 1);
      EXPECT_EQ(k, 0);
      search = s;
    } else {
      EXPECT_EQ(k, step + 1) << line;
      // The best value is compared within one iteration only. At the start of the next it may be
      // higher, and best is simply replaced. Equal values are allowed, as a step need not improve
      // the fit.
      EXPECT_LE(f, best) << line;
    }
    step = k;
    best = f;
  }
  // As each new search had to be one more than the last, ending at the limit shows that no
  // iteration is missing from the trace.
  EXPECT_EQ(search, ols_iteration_limit);
  EXPECT_EQ(picture_test_support::line_count(read_file(options.out / "estimated_parameters.txt")), 4u);
}

}  // namespace
