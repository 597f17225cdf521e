#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace estimator {

struct SuiteRunOptions {
  std::filesystem::path cases;
  std::filesystem::path expected_passes;  // empty: nothing expected
  bool by_tag = false;
  std::vector<std::string> only;
};

// The exit status when the cases' folder is absent (ctest's skip).
inline constexpr int suite_absent_status = 77;

// Runs every case folder under options.cases in order and prints
// "NNNNN pass", "NNNNN fail: ..." or "NNNNN skipped: ..." per case, then
// "N passed, M failed, K skipped". Returns 0, 1 when a case listed in
// options.expected_passes did not pass (each named on stderr) or the list
// cannot be read, suite_absent_status when the folder is absent.
int run_sbml_test_suite(const SuiteRunOptions& options);

}  // namespace estimator
