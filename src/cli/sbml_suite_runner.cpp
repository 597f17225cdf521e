/*
 * Runs the test cases folder by folder and turns each into a verdict, a printed line and counts.
 * For one case the reading, the import, the simulation and the comparison follow one another, and
 * the first that does not succeed settles the verdict. Once the cases have run, only those on the
 * expected list decide the exit status: a failure outside it is printed and counted but still
 * leaves 0.
 */
#include "cli/sbml_suite_runner.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "cli/sbml_suite_case.h"
#include "cli/sbml_suite_simulation.h"
#include "common/message_text.h"

namespace estimator {

namespace {

// `skipped` means that the import refused the model; trouble with the case's files, the simulation
// or the comparison is a `fail`.
enum class Verdict { pass, fail, skipped };

struct TagCounts {
  int passed = 0, failed = 0, skipped = 0;
};

// One case's verdict and the line's text after the number.
Verdict run_case(const std::filesystem::path& directory, SuiteCase& c, std::string& detail) {
  // 1. A refused model is skipped whatever its other files hold (a case
  // that is no time course has results of another shape).
  std::string problem;
  const bool read = read_suite_case(directory, c, problem);
  SbmlImport model;
  SbmlError error;
  // Without a model file the import is not tried; read_suite_case has returned false then, so the
  // case ends as a failure just below.
  if (!c.model_file.empty() && !import_sbml_file(c.model_file, model, error)) {
    detail = "skipped: " + one_line(error.element.empty() ? error.problem : error.element + ": " + error.problem);
    return Verdict::skipped;
  }
  if (!read) {
    detail = "fail: " + problem;
    return Verdict::fail;
  }
  std::vector<std::vector<double>> computed;
  if (!simulate_suite_case(model, c, computed, problem)) {
    detail = "fail: " + one_line(problem);
    return Verdict::fail;
  }
  const std::string difference = first_difference(c, computed);
  if (!difference.empty()) {
    detail = "fail: " + difference;
    return Verdict::fail;
  }
  detail = "pass";
  return Verdict::pass;
}

bool read_expected(const std::filesystem::path& file, std::set<std::string>& numbers) {
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    // Only the first word of a line counts, so "00012 a note" lists 00012. Cutting at the carriage
    // return keeps CRLF files matching the folder names.
    if (!line.empty() && line[0] != '#') numbers.insert(line.substr(0, line.find_first_of(" \t\r")));
  }
  return true;
}

}  // namespace

int run_sbml_test_suite(const SuiteRunOptions& options) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing path simply gives false, as does a path
  // that is a plain file.
  if (!std::filesystem::is_directory(options.cases, ec)) {
    std::printf("%s is absent: the SBML Test Suite's cases are not run\n", options.cases.string().c_str());
    return suite_absent_status;
  }
  std::set<std::string> expected;
  if (!options.expected_passes.empty() && !read_expected(options.expected_passes, expected)) {
    std::fprintf(stderr, "sbml_test_suite: %s: cannot be read\n", options.expected_passes.string().c_str());
    return 1;
  }
  // 1. The case folders in order.
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(options.cases)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory()) continue;
    if (!options.only.empty() && std::find(options.only.begin(), options.only.end(), name) == options.only.end()) continue;
    folders.push_back(entry.path());
  }
  // directory_iterator gives no set order; sorting makes the output of two runs comparable.
  std::sort(folders.begin(), folders.end());
  // 2. Each case, one line.
  int passed = 0, failed = 0, skipped = 0;
  std::map<std::string, TagCounts> tags;
  std::vector<std::string> regressions;
  for (const std::filesystem::path& folder : folders) {
    SuiteCase c;
    std::string detail;
    const Verdict verdict = run_case(folder, c, detail);
    const std::string number = folder.filename().string();
    std::printf("%s %s\n", number.c_str(), detail.c_str());
    // Flushed per case, so finished lines are seen during a long run and survive a crash in a
    // later case.
    std::fflush(stdout);
    (verdict == Verdict::pass ? passed : verdict == Verdict::fail ? failed : skipped) += 1;
    for (const std::string& tag : c.tags) {
      // A new tag starts from zero counts. A case with three tags counts once under each, so the
      // tag lines can add up to more than the total.
      TagCounts& counts = tags[tag];
      (verdict == Verdict::pass ? counts.passed : verdict == Verdict::fail ? counts.failed : counts.skipped) += 1;
    }
    // A skipped case on the list is a regression too. Listed cases that were not run, for instance
    // because of `only`, are not reported.
    if (verdict != Verdict::pass && expected.count(number) != 0) regressions.push_back(number);
  }
  // 3. Per tag, the total, and the cases that passed before and do not now.
  if (options.by_tag) {
    for (const auto& [tag, counts] : tags) {
      std::printf("tag %s: %d passed, %d failed, %d skipped\n", tag.c_str(), counts.passed, counts.failed, counts.skipped);
    }
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  for (const std::string& number : regressions) {
    std::fprintf(stderr, "sbml_test_suite: case %s passed before and does not now\n", number.c_str());
  }
  return regressions.empty() ? 0 : 1;
}

}  // namespace estimator
