// The real executable on run directories, good and broken.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

const char* const input_files[] = {"initial_data.txt", "exact_parameters.txt", "Noise_measurements.txt",
                                   "Noise_5.txt",      "Noise_10.txt",         "Noise_15.txt"};
// Written to the result files before each run, so comparing a file with this text afterwards shows
// whether a failed run truncated or rewrote it.
const std::string earlier_result = "an earlier result\n";

// The status is the exit code, or -1 if the shell itself did not exit normally; the two strings
// hold the captured output streams.
struct Outcome {
  int status;
  std::string out, err;
};

// Single quotes make the shell take spaces and dollar signs in a path literally. The path itself
// must contain no single quote, which would end the quoting early.
std::string quoted(const fs::path& p) {
  std::string text = "'";
  text += p.string();
  text += "'";
  return text;
}

// Runs the estimator in `directory` with the given command prefix and arguments.
Outcome run_estimator(const fs::path& directory, const std::string& prefix = "", const std::string& arguments = "") {
  // The captures go beside the run directory, not into it, so the estimator never finds them among
  // its own files.
  const fs::path out = directory.parent_path() / "stdout.txt", err = directory.parent_path() / "stderr.txt";
  // The redirections take effect after the cd, so the capture paths must be absolute. The prefix
  // sits directly before the binary, which lets it carry environment settings or a wrapper
  // command.
  const std::string command = "cd " + quoted(directory) + " && " + prefix + " " + quoted(ESTIMATOR_BINARY) + " " +
                              arguments + " >" + quoted(out) + " 2>" + quoted(err);
  // std::system returns a wait status, not an exit code, so the macros must unpack it before it
  // can be compared with 0 or 1.
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

// A run directory holding the example inputs, with earlier results in place.
// The measurement count 7 makes every valid run finish at once.
fs::path prepare_run_directory(const ScratchDirectory& scratch, const std::string& noise_settings = "5\n7\n") {
  const fs::path run = scratch.path() / "run";
  test_support::copy_example_inputs(run, noise_settings);
  for (const char* name : result_files) write_file(run / name, earlier_result);
  return run;
}

// Counts newline characters, so an unterminated last line is not counted: "a\nb" gives 1.
// Expecting one line therefore also demands its final newline.
size_t line_count(const std::string& text) {
  size_t n = 0;
  for (const char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

// The search starts at size - 2 to skip the newline that ends the report. For "a\nb\n" it starts
// at index 2, finds the newline at 1 and keeps "a\n". With a single line nothing is found, npos +
// 1 wraps to 0 and the result is empty.
std::string without_last_line(const std::string& report) {
  return report.substr(0, report.rfind('\n', report.size() - 2) + 1);
}

// One way to spoil a freshly prepared run directory. The flag is false where a result file is the
// obstacle; the earlier results are then not compared.
struct BrokenCase {
  const char* name;
  const char* file;  // the file the message must name
  std::function<void(const fs::path&)> break_it;
  bool inputs_at_fault = true;
};

void put(const fs::path& run, const char* file, const std::string& content) { write_file(run / file, content); }
// The file has to go first, because create_directory cannot replace an existing regular file.
void replace_by_directory(const fs::path& run, const char* file) {
  fs::remove(run / file);
  fs::create_directory(run / file);
}

TEST(EndToEnd, BrokenRunDirectoriesFailWithOneClearLineAndLoseNothing) {
  std::vector<BrokenCase> cases;
  for (const char* file : input_files) {
    // The lambda captures the pointer by value: it runs long after this loop variable is gone.
    cases.push_back({"missing", file, [file](const fs::path& run) { fs::remove(run / file); }});
    cases.push_back({"a directory in its place", file, [file](const fs::path& run) { replace_by_directory(run, file); }});
  }
  // The noise tables are left out here because an empty one is valid input, as the next test
  // shows.
  for (const char* file : {"initial_data.txt", "exact_parameters.txt", "Noise_measurements.txt"}) {
    cases.push_back({"empty", file, [file](const fs::path& run) { put(run, file, ""); }});
    // The explicit length 9 keeps the bytes after the embedded zero. The literal is split after
    // \x7f because the E would otherwise be read as another hex digit.
    cases.push_back({"binary garbage", file, [file](const fs::path& run) { put(run, file, std::string("\x7f" "ELF\x02\x01\x00\xff\xfe", 9)); }});
  }
  for (const char* token : {"1.5abc", "nan", "inf", "1e999"}) {
    // The token stands fourth of six numbers, with valid ones on both sides, so only the token
    // itself can cause the failure.
    cases.push_back({token, "initial_data.txt", [token](const fs::path& run) { put(run, "initial_data.txt", std::string("500 1.5 5 ") + token + " 30 0.02\n"); }});
  }
  cases.push_back({"too few numbers", "exact_parameters.txt", [](const fs::path& run) { put(run, "exact_parameters.txt", "0.1 0.3198 0.8\n"); }});
  cases.push_back({"a fractional noise level", "Noise_measurements.txt", [](const fs::path& run) { put(run, "Noise_measurements.txt", "5.5 7\n"); }});
  cases.push_back({"a bad token in the selected noise table", "Noise_5.txt", [](const fs::path& run) { put(run, "Noise_5.txt", "0 0 0 0\n0 0 zero 0\n"); }});
  cases.push_back({"binary garbage as the selected noise table", "Noise_5.txt", [](const fs::path& run) { put(run, "Noise_5.txt", std::string("\x89PNG\r\n\x1a\n\0\0", 10)); }});
  cases.push_back({"inf in the selected noise table", "Noise_5.txt", [](const fs::path& run) { put(run, "Noise_5.txt", "0 0 0 0\n0 0 0 inf\n"); }});
  // Every table is read, also when the level selects none of them.
  cases.push_back({"a directory in place of a table that no level selects", "Noise_15.txt", [](const fs::path& run) {
                     put(run, "Noise_measurements.txt", "20\n7\n");
                     replace_by_directory(run, "Noise_15.txt");
                   }});
  cases.push_back({"a directory in place of a result file", "relative_error.txt",
                   [](const fs::path& run) { replace_by_directory(run, "relative_error.txt"); }, false});
  cases.push_back({"a full disk under a result file", "DP_for_est_param.txt",
                   [](const fs::path& run) {
                     // Opening /dev/full succeeds and writing to it fails with "no space left", so
                     // the error shows up only when buffered data is flushed. The old file must be
                     // removed before the link can take its name.
                     fs::remove(run / "DP_for_est_param.txt");
                     fs::create_symlink("/dev/full", run / "DP_for_est_param.txt");
                   },
                   false});
  if (geteuid() != 0) {  // permissions do not stop root
    cases.push_back({"unreadable", "exact_parameters.txt", [](const fs::path& run) { fs::permissions(run / "exact_parameters.txt", fs::perms::none); }});
  }

  // Each case gets its own scratch directory, and the damage is done after preparation, which
  // would otherwise overwrite it. Searching backwards from position 0 can match only there, so the
  // message must begin with the program name and the file at fault.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.name);
    ScratchDirectory scratch("broken");
    const fs::path run = prepare_run_directory(scratch);
    c.break_it(run);
    const Outcome outcome = run_estimator(run);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "") << "nothing on standard output";
    EXPECT_EQ(line_count(outcome.err), 1u) << outcome.err;
    EXPECT_EQ(outcome.err.rfind(std::string("estimator: ") + c.file + ": ", 0), 0u) << outcome.err;
    if (c.inputs_at_fault) {
      for (const char* result : result_files) EXPECT_EQ(read_file(run / result), earlier_result) << result;
    }
  }
}

TEST(EndToEnd, UnusualButValidInputsRunToTheEnd) {
  struct ValidCase {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const ValidCase cases[] = {
      {"numbers spread over lines, CR LF endings, extra numbers, a short noise file",
       [](const fs::path& run) {
         // The six values are read across line breaks and a blank line as 500, 1.5, 5, 0.02, 30
         // and 0.02; the trailing 17 and 18 are surplus.
         put(run, "initial_data.txt", "500\r\n1.5 5\r\n\r\n0.02\r\n30 0.02 17 18\r\n");
         put(run, "exact_parameters.txt", "0.1 0.3198 0.8 0.1 0.5");
         put(run, "Noise_5.txt", "0.01 0.02 0.03 0.04\n0.01 0.02");
       }},
      {"an empty noise file", [](const fs::path& run) { put(run, "Noise_5.txt", ""); }},
      {"a noise level that selects no table and a count without a sampling plan",
       [](const fs::path& run) { put(run, "Noise_measurements.txt", "20\n7\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDirectory scratch("valid");
    const fs::path run = prepare_run_directory(scratch);
    c.change(run);
    const Outcome outcome = run_estimator(run);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(line_count(outcome.out), 18u);
    EXPECT_NE(outcome.out.find("Number of iterations n for OLS method: 10\n"), std::string::npos);
    EXPECT_EQ(line_count(read_file(run / "estimated_parameters.txt")), 4u);
    EXPECT_EQ(line_count(read_file(run / "relative_error.txt")), 5u);
    EXPECT_EQ(line_count(read_file(run / "DP_for_est_param.txt")), 10001u);
  }
}

TEST(EndToEnd, TheSeedIsTheCalendarTimeAndTheGoldenRunIsReproducedByteForByte) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  // The binary's readers, writers and report run under the sanitizers in the
  // other end-to-end cases; the bits are checked by the normal build.
  GTEST_SKIP() << "ten whole searches take many minutes under the sanitizers";
#endif
  ScratchDirectory scratch("golden");
  const fs::path run = prepare_run_directory(scratch, "5\n4\n");
  // 1765000000 s after the epoch is 2025-12-06 05:46:40 UTC, frozen so that a
  // slow start cannot move the seed; arguments are ignored.
  const Outcome outcome = run_estimator(run, "TZ=UTC faketime -f '2025-12-06 05:46:40'", "--seed 1 ignored");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  // The report has 18 lines, as the test above checks, and the golden file holds the first 17, so
  // the last one is dropped before comparing.
  EXPECT_EQ(without_last_line(outcome.out), read_file(golden_directory / "report_lines_1_to_17.txt"));
  for (const char* result : result_files) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files, one of which runs to
    // 10001 lines.
    EXPECT_TRUE(read_file(run / result) == read_file(golden_directory / result)) << result << " differs";
  }
}

}  // namespace
