// petab_test_suite CASES_DIR: runs the PEtab test suite's cases, one line
// per case and the counts.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cli/petab_commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Runs the PEtab test suite's cases"};
  std::filesystem::path cases;
  app.add_option("cases", cases, "the folder of NNNN case folders")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "petab_test_suite: %s (see --help)\n", e.what());
    return 1;
  }
  return estimator::run_petab_test_suite(cases);
}
