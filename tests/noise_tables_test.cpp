// The shipped noise tables regenerate byte for byte from their documented seed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;

TEST(NoiseTables, ShippedTablesAreTheToolsOutputForBaseSeed2026) {
  test_support::ScratchDirectory scratch("noise_tables");
  const std::string command = std::string("'") + MAKE_NOISE_TABLES_BINARY + "' '" + scratch.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* name : {"Noise_5.txt", "Noise_10.txt", "Noise_15.txt"}) {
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
    ASSERT_EQ(n, 40004);
    const double sigma = level / 100.0;
    // 40004 deviates: the sample mean is within 4 standard errors of 0 and
    // the sample deviation within 2 per cent of sigma.
    EXPECT_NEAR(sum / n, 0.0, 4 * sigma / std::sqrt(n)) << level;
    EXPECT_NEAR(std::sqrt(sum_of_squares / n), sigma, 0.02 * sigma) << level;
  }
}

}  // namespace
