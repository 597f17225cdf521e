// petab_test_suite CASES_DIR: runs the PEtab test suite's cases, one line
// per case and the counts.
#include <CLI/CLI.hpp>

#include "cli/petab_commands.h"
#include "cli/suite_command_line.h"

int main(int argc, char** argv) {
  CLI::App app{"Runs the PEtab test suite's cases"};
  std::filesystem::path cases;
  app.add_option("cases", cases, "the folder of NNNN case folders")->required();
  const int status = estimator::suite_command_line_status(app, argc, argv, "petab_test_suite");
  if (status >= 0) return status;
  return estimator::run_petab_test_suite(cases);
}
