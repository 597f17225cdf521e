/*
 * Feeds short texts to the input readers and compares the text that the output writers and the run
 * report produce, all through C streams, so no case needs a run directory. StringStream turns a
 * string into a stream for a reader, and written_by hands a writer a memory stream and returns
 * what it wrote. The reader cases fix which layouts are accepted and the exact wording left in
 * InputError. The writer cases fix the output character by character, and the timing cases use
 * made-up clock values so that no real time enters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runfiles/input_files.h"
#include "runfiles/output_files.h"
#include "runfiles/run_report.h"

using namespace estimator;

namespace {

// A C stream holding a string, as the readers get from a file.
class StringStream {
 public:
  // tmpfile opens in binary update mode, so the bytes reach the reader unchanged, "\r\n" included,
  // and the file disappears when it is closed.
  explicit StringStream(const std::string& content) : file_(std::tmpfile()) {
    std::fwrite(content.data(), 1, content.size(), file_);
    // The rewind puts the reader at the first byte, and C requires such a repositioning between
    // writing to a stream and reading from it.
    std::rewind(file_);
  }
  ~StringStream() { std::fclose(file_); }
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

std::string written_by(const std::function<bool(std::FILE*)>& write) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  EXPECT_TRUE(write(out));
  // Only after the close (or a flush) are buffer and size sure to describe all that was written,
  // so the string is built afterwards.
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(InputReaders, LineLayoutLineEndingsAndExtraNumbersDoNotMatter) {
  const state_vector expected = {500, 1.5, 5, 0.02, 30, 0.02};
  // All four layouts hold the same six numbers. The last one mixes tabs, a blank line, exponents
  // and a leading dot, and its trailing words show that reading stops after the sixth number.
  const char* layouts[] = {
      "500\n1.5\n5\n0.02\n30\n0.02\n",
      "500 1.5 5 0.02 30 0.02",
      "500\r\n1.5\r\n5\r\n0.02\r\n30\r\n0.02\r\n",
      "  500\t1.5\n\n 5e0 2e-2\n3.0e+1 .02 7 8 junk after the last needed number\n",
  };
  for (const char* layout : layouts) {
    StringStream in(layout);
    state_vector state{};
    InputError error;
    EXPECT_TRUE(read_initial_state(in.get(), state, error)) << layout << ": " << error.problem;
    EXPECT_EQ(state, expected) << layout;
  }
}

TEST(InputReaders, FiveExactParametersReadTheFirstFour) {
  StringStream in("0.1 0.3198 0.8 0.1 99");
  parameter_set p{};
  InputError error;
  ASSERT_TRUE(read_exact_parameters(in.get(), p, error));
  EXPECT_EQ(p, (parameter_set{0.1, 0.3198, 0.8, 0.1}));
}

struct BadInputCase {
  const char* content;
  const char* expected_problem;
};

TEST(InputReaders, BadInputNamesTheFileAndWhatIsWrong) {
  const BadInputCase cases[] = {
      {"", "holds no numbers, 4 needed"},
      {"0.1 0.2 0.3", "holds only 3 numbers, 4 needed"},
      {"0.1 abc 0.3 0.4", "number 2: \"abc\" is not a number"},
      {"0.1 0.2 1.5abc 0.4", "number 3: \"1.5abc\" is not a number"},
      {"nan 0.2 0.3 0.4", "number 1: \"nan\" is not a finite number"},
      {"0.1 -inf 0.3 0.4", "number 2: \"-inf\" is not a finite number"},
      {"0.1 0.2 0.3 1e999", "number 4: \"1e999\" is out of range"},
      {"0.1 0.2 \x01\xff 0.4", "number 3: \"??\" is not a number"},
  };
  for (const auto& c : cases) {
    StringStream in(c.content);
    parameter_set p{};
    InputError error;
    EXPECT_FALSE(read_exact_parameters(in.get(), p, error)) << c.content;
    EXPECT_EQ(error.file, "exact_parameters.txt");
    EXPECT_EQ(error.problem, c.expected_problem) << c.content;
  }
}

TEST(InputReaders, NoiseSettingsMustBeWholeNumbers) {
  int level = 0, count = 0;
  InputError error;
  StringStream good("20\r\n7\r\n");
  ASSERT_TRUE(read_noise_settings(good.get(), level, count, error));
  EXPECT_EQ(level, 20);
  EXPECT_EQ(count, 7);
  StringStream fractional("5.5 15");
  EXPECT_FALSE(read_noise_settings(fractional.get(), level, count, error));
  EXPECT_EQ(error.problem, "number 1: \"5.5\" is not a whole number");
  // 99999999999 is a whole number but larger than a 32-bit int can hold (2147483647), so it gets
  // the range message and not the whole-number one.
  StringStream huge("5 99999999999");
  EXPECT_FALSE(read_noise_settings(huge.get(), level, count, error));
  EXPECT_EQ(error.problem, "number 2: \"99999999999\" is out of range");
}

TEST(NoiseTableReader, AShortFileLeavesZerosAfterItsLastNumber) {
  std::string content;
  // These rows fill indices 0 to 999, so the cut row lands at index 1000 with its last two values
  // zero, and index 10000, the last of the grid, is never reached by the file.
  for (int row = 0; row < 1000; ++row) content += "0.01 0.02 0.03 0.04\n";
  content += "0.5 0.6";  // a row cut in the middle
  StringStream in(content);
  noise_table table;
  InputError error;
  ASSERT_TRUE(read_noise_table(in.get(), table, error));
  ASSERT_EQ(table.size(), static_cast<size_t>(grid_point_count));
  EXPECT_EQ(table[999], (noise_row{0.01, 0.02, 0.03, 0.04}));
  EXPECT_EQ(table[1000], (noise_row{0.5, 0.6, 0.0, 0.0}));
  EXPECT_EQ(table[10000], (noise_row{0.0, 0.0, 0.0, 0.0}));
}

TEST(NoiseTableReader, ABadTokenNamesItsRow) {
  // The x is the eleventh number of the file: ten numbers precede it, which is two full rows of
  // four and two more, hence grid index 2 and number 3 in its row.
  StringStream in("0 0 0 0\n0 0 0 0\n0 0 x 0\n");
  noise_table table;
  InputError error;
  EXPECT_FALSE(read_noise_table(in.get(), table, error));
  EXPECT_EQ(error.problem, "row 3 (grid index 2), number 3: \"x\" is not a number");
}

TEST(OutputWriters, NumbersAreFixedPointWithEightDecimalsAndNoPadding) {
  const std::string text = written_by([](std::FILE* out) {
    // 0.000000004 is less than half of the last printed decimal, so it rounds to zero, and the
    // negative one keeps its sign as "-0.00000000".
    return write_estimated_parameters(out, {0.5, -12.25, 0.000000004, -0.000000004});
  });
  EXPECT_EQ(text, "0.50000000\n-12.25000000\n0.00000000\n-0.00000000\n");
  const std::string errors = written_by([](std::FILE* out) {
    return write_relative_errors(out, {0.0, 0.0, 0.0, 0.25}, 0.2);
  });
  EXPECT_EQ(errors, "0.00000000\n0.00000000\n0.00000000\n0.25000000\n0.20000000\n");
}

TEST(OutputWriters, FittedTrajectoryHasOneLinePerGridIndexFromZeroToOneHundred) {
  auto trajectory = std::make_unique<Trajectory>();
  for (int r = 0; r < state_size; ++r) {
    // Each row gets its own constant, so a swapped column would show in the first line.
    for (int i = 0; i < grid_point_count; ++i) trajectory->row(r)[i] = r + 0.5;
  }
  const std::string text = written_by([&](std::FILE* out) { return write_fitted_trajectory(out, *trajectory, 0.01); });
  size_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, static_cast<size_t>(grid_point_count));
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "0.00000000 0.50000000 1.50000000 2.50000000 3.50000000 4.50000000 5.50000000\n");
  // Starting at size - 2 steps over the final line break, so rfind finds the one before the last
  // line. The 13 characters are the time 100.00000000 and the space after it.
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1, 13), "100.00000000 ");
  EXPECT_NE(text.find("\n0.01000000 0.5"), std::string::npos);
}

TEST(RunReport, PrintsTheEighteenLinesWithTheSinglePrecisionElapsedTime) {
  RunReport report;
  report.estimate = {0.1, 0.3198, 0.8, 0.1};
  report.relative_errors = {0.0, 0.0, 0.0, 0.25};
  report.common_relative_error = 0.2;
  report.functional = 33.00280707;
  report.ols_iteration = 10;
  int reads = 0;
  // The start is 1000, so 1234567 ms have passed. 1234.567 has no exact float, and the nearest one
  // prints as 1234.56702, where a double would print 1234.56700.
  const MillisecondClock clock = [&] { ++reads; return 1234567 + 1000; };
  const std::string text = written_by([&](std::FILE* out) { return print_run_report(out, report, 1000, clock); });
  EXPECT_EQ(text,
            "\n"
            "Parameter lambda_1: 0.10000000\n"
            "Parameter lambda_2: 0.31980000\n"
            "Parameter k_1:      0.80000000\n"
            "Parameter k_2:      0.10000000\n"
            "\n"
            "Relative error for lambda_1: 0.00000000\n"
            "Relative error for lambda_2: 0.00000000\n"
            "Relative error for k_1:      0.00000000\n"
            "Relative error for k_2:      0.25000000\n"
            "\n"
            "Common relative error:  0.20000000\n"
            "\n"
            "Functional:             33.00280707\n"
            "\n"
            "Number of iterations n for OLS method: 10\n"
            "\n"
            "The time was: 1234.56702\n");
  EXPECT_EQ(reads, 1);
}

TEST(RunReport, ElapsedTimeSurvivesAWrappingClock) {
  // From INT32_MAX - 499 it is 499 steps to the maximum, one to wrap round and 500 more: 1000 ms,
  // or one second.
  EXPECT_EQ(elapsed_seconds(INT32_MAX - 499, INT32_MIN + 500), 1.0f);
}

}  // namespace
