/*
 * Evaluates PEtab problems for two uses: a command that writes one problem's tables, figures and
 * pictures, and a test runner that compares a folder of cases with their stored solutions. Both go
 * through evaluate_petab_problem, which fills a PetabEvaluation or an error. The command stops at
 * the first fault, while the runner counts a differing case and carries on with the next.
 */
#include "cli/petab_commands.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "cli/command_support.h"
#include "common/number_text.h"
#include "petab/petab_evaluation.h"
#include "pictures/petab_figures.h"

namespace estimator {

namespace {

// One picture per observable, of the conditions it is measured in.
std::vector<Picture> observable_pictures(const PetabProblem& problem) {
  std::vector<Picture> pictures;
  for (size_t o = 0; o < problem.observables.size(); ++o) {
    std::vector<std::string> conditions;
    std::vector<double> times;
    for (const PetabMeasurement& point : problem.measurements) {
      // The measurements are scanned once per observable, and a point names its observable by
      // index.
      if (point.observable != static_cast<int>(o)) continue;
      const std::string& id = problem.conditions[static_cast<size_t>(point.simulation_condition)].id;
      // Each condition is kept once, in the order of its first measurement. Times may repeat.
      if (std::find(conditions.begin(), conditions.end(), id) == conditions.end()) conditions.push_back(id);
      if (std::isfinite(point.time)) times.push_back(point.time);
    }
    std::sort(times.begin(), times.end());
    const PetabObservable& observable = problem.observables[o];
    // Steady-state points are not drawn: an observable with only those has no picture.
    if (conditions.empty() || times.empty()) continue;
    // The picture's name uses the observable's index in the problem, so a skipped observable
    // leaves a gap and does not rename the later ones. The last argument is true for any
    // transformation other than lin.
    pictures.push_back(petab_observable_picture(petab_observable_picture_name(o), observable.id, conditions, times,
                                                observable.transformation != ObservableTransformation::lin));
  }
  return pictures;
}

}  // namespace

int evaluate_command(const EvaluateOptions& options) {
  // 1. Everything read and simulated before anything is written.
  PetabEvaluation evaluation;
  PetabError error;
  if (!evaluate_petab_problem(options.problem, options.parameters, evaluation, error)) {
    return report_failure(error.message());
  }
  // 2. The tables, then the figures on stdout.
  if (const std::string problem = prepare_output_directory(options.out); !problem.empty()) return report_failure(problem);
  // Both texts are complete before the first file is written.
  const std::pair<const char*, std::string> files[] = {{"simulations.tsv", simulation_table_text(evaluation)},
                                                       {"residuals.tsv", residual_table_text(evaluation)}};
  for (const auto& [name, content] : files) {
    // Each file is written atomically but the pair is not: if the second fails, the first stays in
    // OUT.
    if (const std::string problem = write_file_atomically(options.out / name, content); !problem.empty()) {
      return report_failure((options.out / name).string() + ": " + problem);
    }
  }
  std::printf("llh = %s\nchi2 = %s\n", exact_number(evaluation.objective.llh).c_str(),
              exact_number(evaluation.objective.chi2).c_str());
  // Flushed so that the figures are out before the drawing starts, even when stdout is a buffered
  // file or pipe.
  std::fflush(stdout);
  // 3. A picture per observable.
  const GnuplotOutcome drawn = draw_pictures(observable_pictures(evaluation.problem), options.out, options.path_variable);
  if (drawn.status != GnuplotOutcome::Status::ok) {
    // A drawing failure fails the command, though the tables and figures are already out. The note
    // about the tables is added only when gnuplot is missing.
    return report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing ? " (the tables are written)" : ""));
  }
  return 0;
}

namespace {

// What differs between a case's evaluation and its solution, or "".
std::string case_difference(const std::filesystem::path& folder, const std::string& id) {
  PetabEvaluation evaluation;
  PetabError error;
  if (!evaluate_petab_problem(folder / ("_" + id + ".yaml"), {}, evaluation, error)) return error.message();
  try {
    const YAML::Node solution = YAML::LoadFile((folder / ("_" + id + "_solution.yaml")).string());
    std::string differs;
    const auto compare = [&](const char* what, double computed, double expected, double tolerance) {
      // The test is negated so that a NaN counts as a difference, since comparisons with NaN are
      // false. With tolerance 0.1, 1.05 against 1.0 agrees and 1.2 does not.
      if (!(std::fabs(computed - expected) <= tolerance)) {
        differs += std::string(differs.empty() ? "" : "; ") + what + " " + exact_number(computed) + " against " +
                   exact_number(expected);
      }
    };
    compare("llh", evaluation.objective.llh, solution["llh"].as<double>(), solution["tol_llh"].as<double>());
    compare("chi2", evaluation.objective.chi2, solution["chi2"].as<double>(), solution["tol_chi2"].as<double>());
    TsvTable expected;
    // Only the first simulation file listed in the solution is compared.
    if (!read_tsv_file(folder / solution["simulation_files"][0].as<std::string>(), expected, error)) {
      return error.message();
    }
    const int column = expected.column("simulation");
    // The column and the row count are checked first, because the loop below indexes both tables
    // by the same row.
    if (column < 0 || expected.rows.size() != evaluation.simulation.simulations.size()) {
      return differs + (differs.empty() ? "" : "; ") + "the simulation table's shape";
    }
    const double tolerance = solution["tol_simulations"].as<double>();
    for (size_t k = 0; k < expected.rows.size(); ++k) {
      // Rows are matched by position, not by condition or time, and are numbered from 1 in the
      // message. Text that is not a number throws and is reported by the handler below.
      const double value = std::stod(expected.rows[k][static_cast<size_t>(column)]);
      compare(("simulation " + std::to_string(k + 1)).c_str(), evaluation.simulation.simulations[k], value, tolerance);
    }
    return differs;
  } catch (const std::exception& fault) {
    return std::string("the solution: ") + fault.what();
  }
}

}  // namespace

int run_petab_test_suite(const std::filesystem::path& cases) {
  if (!std::filesystem::is_directory(cases)) {
    std::fprintf(stderr, "petab_test_suite: no case folder at %s: skipped\n", cases.string().c_str());
    // A missing folder has its own status, distinct from 0 for no failures and 1 for at least one.
    return 77;
  }
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(cases)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  // Directory iteration has no fixed order, so sorting keeps the report the same from run to run.
  std::sort(folders.begin(), folders.end());
  int passed = 0, failed = 0, skipped = 0;
  for (const std::filesystem::path& folder : folders) {
    const std::string id = folder.filename().string();
    // The file name repeats the folder's: folder 0001 must hold _0001.yaml. Without it the folder
    // is skipped, which does not fail the suite.
    if (!std::filesystem::exists(folder / ("_" + id + ".yaml"))) {
      std::printf("%s skipped: no _%s.yaml\n", id.c_str(), id.c_str());
      ++skipped;
      continue;
    }
    const std::string differs = case_difference(folder, id);
    // The pass format uses only the id; printf ignores the surplus argument.
    std::printf(differs.empty() ? "%s pass\n" : "%s fail: %s\n", id.c_str(), differs.c_str());
    // The conditional yields one of the two counters itself, so the increment applies to that
    // counter.
    ++(differs.empty() ? passed : failed);
  }
  std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  return failed == 0 ? 0 : 1;
}

}  // namespace estimator
