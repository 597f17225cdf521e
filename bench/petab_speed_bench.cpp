// CPU seconds of one simulation of every condition of each shared PEtab
// benchmark problem (with its objective), and of the objective with its
// gradient by forward sensitivities, at the nominal parameters: the
// fastest of repeated evaluations after one warm-up, beside an established
// simulator's ceilings for the same work where the collection's README
// gives them.
//   build/bench/petab_speed_bench [BENCHMARK_DIR] [--simulation-only]
// (--simulation-only skips the gradient, for a profiler's record of the
// simulation alone.)
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "petab/petab_gradient.h"
#include "petab/petab_likelihood.h"

namespace {

using estimator::PetabError;

// Walks the collection's subfolders in name order and prints one Markdown table row for each
// problem found: the problem is read, its SBML model imported and bound, an objective function
// created from both, and that function timed first without and then with its gradient. A failure
// in reading or setup becomes a short row of its own, and the walk goes on with the next folder.
// The clock counts the processor time of the whole process, so work on several threads adds up and
// waiting does not count.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// The fastest of up to 20 evaluations, stopping after 2 CPU seconds.
double fastest(estimator::PetabObjectiveFunction& function, const std::vector<double>& scaled, bool gradient, bool& ok) {
  std::vector<double> g(scaled.size());
  double best = 1e300, spent = 0.0, objective = 0.0;
  PetabError error;
  // The warm-up is neither timed nor charged to the 2-second budget. If it fails, the loop never
  // starts and best stays at 1e300, so the result means something only when ok is true.
  ok = function.evaluate(scaled.data(), objective, gradient ? g.data() : nullptr, error);
  // The budget is tested before an evaluation, not during it: at 0.3 s each, spent reaches 2.1
  // after seven and the loop ends, while a single evaluation of 5 s is still timed once.
  for (int k = 0; ok && k < 20 && spent < 2.0; ++k) {
    const double start = cpu_seconds();
    ok = function.evaluate(scaled.data(), objective, gradient ? g.data() : nullptr, error);
    const double took = cpu_seconds() - start;
    best = std::min(best, took);
    spent += took;
  }
  if (!ok) std::fprintf(stderr, "%s\n", error.message().c_str());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path collection =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(SHARED_DIR) / "benchmark-models";
  const bool simulation_only = argc > 2 && std::string(argv[2]) == "--simulation-only";
  // The ceilings (simulation / with sensitivities), from the collection's README.
  const std::map<std::string, std::pair<double, double>> ceilings = {
      {"Bachmann_MSB2011", {0.05, 3.5}}, {"Beer_MolBioSystems2014", {0.05, 0.5}}, {"Brannmark_JBC2010", {0.005, 0.5}},
      {"Bruno_JExpBot2016", {0.005, 0.05}}, {"Fiedler_BMCSystBiol2016", {0.005, 0.05}}, {"Fujita_SciSignal2010", {0.01, 0.5}},
      {"Isensee_JCB2018", {0.1, 15}}, {"Lucarelli_CellSystems2018", {0.05, 2.5}}, {"Schwen_PONE2014", {0.01, 0.5}},
      {"Zheng_PNAS2012", {0.005, 0.05}}};
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(collection)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting keeps the rows in the same order from run
  // to run.
  std::sort(folders.begin(), folders.end());
  std::printf("| problem | estimated | simulation s | ceiling | with gradient s | ceiling |\n|---|---|---|---|---|---|\n");
  for (const std::filesystem::path& folder : folders) {
    const std::string name = folder.filename().string();
    std::filesystem::path yaml = folder / (name + ".yaml");
    if (!std::filesystem::exists(yaml)) yaml = folder / "problem.yaml";
    if (!std::filesystem::exists(yaml)) continue;
    estimator::PetabProblem problem;
    estimator::SbmlImport sbml;
    estimator::SbmlError sbml_error;
    estimator::PetabModel bound;
    PetabError error;
    // The order matters: the import needs the SBML path that reading fills in, and binding needs
    // both results. The import reports through its own error type, so an empty error.problem below
    // means that the message is in sbml_error.
    if (!estimator::read_petab_problem(yaml, problem, error) ||
        !estimator::import_sbml_file(problem.files.sbml_file, sbml, sbml_error) ||
        !estimator::bind_petab_model(problem, sbml, bound, error)) {
      std::printf("| %s | not read: %s |\n", name.c_str(), (error.problem.empty() ? sbml_error.message() : error.message()).c_str());
      continue;
    }
    auto function = estimator::PetabObjectiveFunction::create(problem, bound, error);
    if (!function) {
      std::printf("| %s | not set up: %s |\n", name.c_str(), error.message().c_str());
      continue;
    }
    std::vector<double> scaled;
    // The vector holds one value per estimated parameter, in the order of estimated(), each
    // converted from its nominal value to that parameter's own scale.
    for (const int row : function->estimated()) {
      const estimator::PetabParameter& parameter = problem.parameters[static_cast<size_t>(row)];
      scaled.push_back(estimator::to_parameter_scale(parameter.scale, parameter.nominal));
    }
    bool ok_plain = false, ok_gradient = false;
    const double plain = fastest(*function, scaled, false, ok_plain);
    const double gradient = simulation_only ? 0.0 : fastest(*function, scaled, true, ok_gradient);
    const auto ceiling = ceilings.find(name);
    const auto cell = [](bool ok, double seconds) { return ok ? std::to_string(seconds) : std::string("failed"); };
    // The larger of time and ceiling is divided by the smaller: against a ceiling of 0.05, a time
    // of 0.01 gives "0.05 (5x under)" and 0.1 gives "0.05 (2x OVER)". A time equal to the ceiling
    // counts as OVER.
    const auto limit = [&](int which, double seconds) {
      if (ceiling == ceilings.end()) return std::string("-");
      const double c = which == 0 ? ceiling->second.first : ceiling->second.second;
      char text[64];
      std::snprintf(text, sizeof text, "%g (%.3gx %s)", c, seconds > 0 ? (seconds < c ? c / seconds : seconds / c) : 0.0,
                    seconds < c ? "under" : "OVER");
      return std::string(text);
    };
    std::printf("| %s | %zu | %s | %s | %s | %s |\n", name.c_str(), scaled.size(), cell(ok_plain, plain).c_str(),
                limit(0, plain).c_str(), cell(ok_gradient, gradient).c_str(), limit(1, gradient).c_str());
    std::fflush(stdout);
  }
  return 0;
}
