// The shipped noise tables regenerate byte for byte from their documented seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "child_process.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;

TEST(NoiseTables, ShippedTablesAreTheToolsOutputForBaseSeed2026) {
  test_support::ScratchDirectory scratch("noise_tables");
  // The single quotes keep each path one argument for the shell even when it contains spaces.
  const std::string command = std::string("'") + MAKE_NOISE_TABLES_BINARY + "' '" + scratch.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* name : {"Noise_5.txt", "Noise_10.txt", "Noise_15.txt"}) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole tables; the message
    // names the file instead.
    EXPECT_TRUE(test_support::read_file(scratch.path() / name) == test_support::read_file(fs::path(EXAMPLES_DIR) / name))
        << name << " differs from the tool's output";
  }
}

TEST(NoiseTables, EntriesHaveMeanZeroAndStandardDeviationLevelOverHundred) {
  for (const int level : {5, 10, 15}) {
    std::istringstream in(test_support::read_file(fs::path(EXAMPLES_DIR) / ("Noise_" + std::to_string(level) + ".txt")));
    double x, sum = 0.0, sum_of_squares = 0.0;
    int n = 0;
    while (in >> x) {
      sum += x;
      sum_of_squares += x * x;
      ++n;
    }
    // Reading stops at the first token that is not a number, so the count also catches damaged
    // text, and it rules out dividing by zero below.
    ASSERT_EQ(n, 40004);
    const double sigma = level / 100.0;
    // 40004 deviates: the sample mean is within 4 standard errors of 0 and
    // the sample deviation within 2 per cent of sigma.
    EXPECT_NEAR(sum / n, 0.0, 4 * sigma / std::sqrt(n)) << level;
    // The deviation is taken about zero, not about the sample mean. At level 5 sigma is 0.05, so
    // it may be off by 0.02 * 0.05 = 0.001.
    EXPECT_NEAR(std::sqrt(sum_of_squares / n), sigma, 0.02 * sigma) << level;
  }
}

TEST(NoiseTables, HelpAndBadDirectoriesAnswerWithTheUsageAndWriteNothing) {
  test_support::ScratchDirectory scratch("noise_tables_usage");
  const auto help = test_support::run_program({MAKE_NOISE_TABLES_BINARY, "--help"}, scratch.path());
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("usage: make_noise_tables DIRECTORY"), std::string::npos) << help.out;
  // A tool that took the option for a directory name could leave one behind. The relative path is
  // looked up from this process's working directory.
  EXPECT_FALSE(fs::exists("--help"));
  const fs::path missing = scratch.path() / "missing";
  const auto bad = test_support::run_program({MAKE_NOISE_TABLES_BINARY, missing.string()}, scratch.path());
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_NE(bad.err.find(missing.string() + ": not a directory"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(missing));
}

TEST(NoiseTables, TheBaseSeedHoldsBesideRowsAndColumns) {
  test_support::ScratchDirectory scratch("noise_tables_shape");
  const fs::path one = scratch.path() / "one", other = scratch.path() / "other", plain = scratch.path() / "plain";
  // The directories must exist first, because the tool refuses a missing one with status 2.
  for (const fs::path& d : {one, other, plain}) fs::create_directory(d);
  // Seed 7, three rows and two columns, so six entries; the third run leaves the shape at its
  // default.
  ASSERT_EQ(test_support::run_program({MAKE_NOISE_TABLES_BINARY, one.string(), "7", "3", "2"}, scratch.path()).exit_status, 0);
  ASSERT_EQ(test_support::run_program({MAKE_NOISE_TABLES_BINARY, other.string(), "8", "3", "2"}, scratch.path()).exit_status, 0);
  ASSERT_EQ(test_support::run_program({MAKE_NOISE_TABLES_BINARY, plain.string(), "7"}, scratch.path()).exit_status, 0);
  const std::string table = test_support::read_file(one / "Noise_5.txt");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3);
  EXPECT_NE(table, test_support::read_file(other / "Noise_5.txt"));
  // The same stream as the full-size table of that seed, cut to its first six entries.
  std::istringstream small(table), full(test_support::read_file(plain / "Noise_5.txt"));
  // Tokens are compared as printed text, and extraction skips line breaks, so the small table's
  // second row must continue the stream where its first row ended.
  for (int i = 0; i < 6; ++i) {
    std::string a, b;
    small >> a;
    full >> b;
    EXPECT_EQ(a, b) << i;
  }
}

}  // namespace
