// The whole run through the library, with a chosen seed and directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/estimator_command.h"
#include "golden_run.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::golden_directory;
using test_support::read_file;
using test_support::result_files;
using test_support::ScratchDirectory;
using test_support::write_file;


// Captures what a run prints on one of its streams.
class CapturedStream {
 public:
  // The member order matters: file_ is declared last, so buffer_ and size_ get their null and zero
  // before open_memstream receives their addresses. The other way round, those initialisers would
  // run after the stream was set up.
  CapturedStream() : file_(open_memstream(&buffer_, &size_)) {}
  ~CapturedStream() {
    // The stream is closed before its buffer is freed, because closing still updates buffer_ and
    // size_. free accepts the null buffer of a stream that never opened.
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* get() const { return file_; }
  std::string text() {
    // The flush brings buffer_ and size_ up to date. The stream stays open, so the text can be
    // asked for again after more output.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

fs::path example_run_directory(const ScratchDirectory& scratch, const std::string& noise_settings) {
  const fs::path run = scratch.path() / "run";
  test_support::copy_example_inputs(run, noise_settings);
  return run;
}

TEST(RunExperiment, OneWorkerThreadReproducesTheGoldenRunOfTheScalarReference) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "under the sanitizers the end-to-end golden run is the one whole run; the cases below "
                  "go through the same readers and writers quickly";
#endif
  ScratchDirectory scratch("golden_one_thread");
  const fs::path run = example_run_directory(scratch, "5 4");
  CapturedStream report, errors;
  RunOptions options;
  options.directory = run;
  // The golden files belong to this seed together with the "5 4" settings above, so neither can
  // change without new golden files.
  options.experiment.seed = 1765000000;
  options.experiment.thread_count = 1;
  // A clock that stands still gives an elapsed time of zero, which makes the last report line the
  // fixed text expected below.
  options.clock = [] { return 0; };
  options.report_stream = report.get();
  options.error_stream = errors.get();
  test_support::SearchRecord record;
  options.experiment.observer = &record;
  ASSERT_EQ(run_experiment(options), 0) << errors.text();
  EXPECT_EQ(report.text(), read_file(golden_directory / "report_lines_1_to_17.txt") + "The time was: 0.00000\n");
  // The comparison sits inside EXPECT_TRUE so that a mismatch prints the file's name and not two
  // whole result files.
  for (const char* result : result_files) {
    EXPECT_TRUE(read_file(run / result) == read_file(golden_directory / result)) << result << " differs";
  }
  // The searches as the observer saw them, which the inspect tests check
  // inspect's trace against.
  EXPECT_EQ(test_support::searches_text(record), read_file(test_support::golden_searches_file));
}

TEST(RunExperiment, TheClockStartsFirstAndResultFilesStayEmptyWhileTheRunWorks) {
  ScratchDirectory scratch("empty_outputs");
  const fs::path run = example_run_directory(scratch, "5 7");
  // Old contents make it visible when each file is emptied: the first clock reading must still
  // find them, the observer must not.
  for (const char* result : result_files) write_file(run / result, "an earlier result\n");
  int clock_reads = 0;
  RunOptions options;
  options.directory = run;
  CapturedStream report;
  options.report_stream = report.get();
  options.clock = [&] {
    // The first reading is taken right after the inputs are opened, before
    // they are read and before any result file is emptied.
    if (clock_reads++ == 0) {
      for (const char* result : result_files) EXPECT_EQ(read_file(run / result), "an earlier result\n") << result;
    }
    return 0;
  };
  // While the estimation works, the result files exist and are empty.
  struct EmptyResultsObserver : SearchObserver {
    fs::path run;
    int checks = 0;
    void search_started(int, const double*) override {
      for (const char* result : result_files) EXPECT_EQ(read_file(run / result), "") << result;
      ++checks;
    }
  } observer;
  observer.run = run;
  options.experiment.observer = &observer;
  ASSERT_EQ(run_experiment(options), 0);
  // One reading is the start checked above, the other is the end that the elapsed time needs.
  EXPECT_EQ(clock_reads, 2);
  // Without this count the test would also pass if the observer were never called and its checks
  // never ran.
  EXPECT_EQ(observer.checks, ols_iteration_limit);
  EXPECT_NE(read_file(run / "estimated_parameters.txt"), "");
}

TEST(RunExperiment, WhenNoParameterSetGivesAFiniteFunctionalTheRunSaysSoAndEndsNormally) {
  ScratchDirectory scratch("all_diverge");
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "ten searches of 500 generations of overflowing integrations take minutes under the sanitizers; "
                  "the evaluator tests with a diverging start cover the non-finite lanes there";
#endif
  const fs::path run = example_run_directory(scratch, "5 4");
  // y2 + y3 = -0.1: the first step divides by zero for every parameter set.
  write_file(run / "initial_data.txt", "500 1.5 -0.05 -0.05 30 0.02\n");
  CapturedStream report, errors;
  RunOptions options;
  options.directory = run;
  options.experiment.seed = 3;
  options.experiment.thread_count = 1;
  options.report_stream = report.get();
  options.error_stream = errors.get();
  // Searches that all diverge are a warning on the error stream and not a failure, so the status
  // stays 0 and the report is still printed.
  EXPECT_EQ(run_experiment(options), 0);
  EXPECT_EQ(errors.text(),
            "estimator: warning: 10 of 10 searches found no parameter set with a finite functional; "
            "their results are not meaningful\n");
  EXPECT_NE(report.text().find("Number of iterations n for OLS method: 10\n"), std::string::npos);
}

}  // namespace
