// CPU seconds of the objective with its gradient by forward sensitivities
// at the nominal parameters and at random starts in the box (uniform on
// each estimated parameter's scale, as a fit draws them), with the
// integrator's step limit a fit uses: what one start's evaluation costs.
//   build/bench/petab_speed_starts_bench PROBLEM_DIR... [--starts K] [--seed S] [--max-steps M]
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "petab/petab_evaluation.h"
#include "petab/petab_gradient.h"

namespace {

double process_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// One evaluation with the gradient: its CPU seconds, or -1 when it failed.
double gradient_seconds(estimator::PetabObjectiveFunction& function, const std::vector<double>& scaled, std::string& why) {
  std::vector<double> gradient(scaled.size());
  double objective = 0.0;
  estimator::PetabError error;
  const double start = process_seconds();
  const bool ok = function.evaluate(scaled.data(), objective, gradient.data(), error);
  const double took = process_seconds() - start;
  if (!ok) why = error.message();
  return ok ? took : -1.0;
}

void time_problem(const std::filesystem::path& folder, int starts, unsigned seed, long max_steps) {
  // 1. The problem, its objective function, its box on the parameters' scales.
  const std::string name = folder.filename().string();
  std::filesystem::path yaml = folder / (name + ".yaml");
  if (!std::filesystem::exists(yaml)) yaml = folder / "problem.yaml";
  estimator::PetabProblem problem;
  estimator::PetabModel bound;
  estimator::PetabError error;
  if (!estimator::load_petab_problem(yaml, problem, bound, error)) {
    std::printf("| %s | not read: %s |\n", name.c_str(), error.message().c_str());
    return;
  }
  auto function = estimator::PetabObjectiveFunction::create(problem, bound, error, estimator::petab_relative_tolerance,
                                                            estimator::petab_absolute_tolerance, max_steps);
  if (!function) {
    std::printf("| %s | not set up: %s |\n", name.c_str(), error.message().c_str());
    return;
  }
  std::vector<double> nominal, low, high;
  for (const int row : function->estimated()) {
    const estimator::PetabParameter& p = problem.parameters[static_cast<size_t>(row)];
    nominal.push_back(estimator::to_parameter_scale(p.scale, p.nominal));
    low.push_back(estimator::to_parameter_scale(p.scale, p.lower));
    high.push_back(estimator::to_parameter_scale(p.scale, p.upper));
  }
  // 2. The nominal point (after a warm-up), then the random starts.
  std::string why;
  gradient_seconds(*function, nominal, why);
  const double at_nominal = gradient_seconds(*function, nominal, why);
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> times;
  int failed = 0;
  std::string first_failure;
  for (int k = 0; k < starts; ++k) {
    std::vector<double> point(nominal.size());
    for (size_t j = 0; j < point.size(); ++j) point[j] = low[j] + uniform(generator) * (high[j] - low[j]);
    const double took = gradient_seconds(*function, point, why);
    if (took < 0.0) {
      if (failed++ == 0) first_failure = why;
      continue;
    }
    times.push_back(took);
  }
  // 3. Nominal, median, mean and largest over the starts that evaluated;
  //    of the first failure, its end (the reason, after the file and row).
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? 0.0 : times[times.size() / 2];
  const double largest = times.empty() ? 0.0 : times.back();
  double total = 0.0;
  for (const double t : times) total += t;
  std::printf("| %s | %zu | %.4f | %.4f | %.4f | %.4f | %d of %d | %s |\n", name.c_str(), nominal.size(), at_nominal, median,
              times.empty() ? 0.0 : total / static_cast<double>(times.size()), largest, failed, starts,
              first_failure.substr(first_failure.size() > 160 ? first_failure.size() - 160 : 0).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> folders;
  int starts = 10;
  unsigned seed = 1;
  long max_steps = 10000;
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    if (argument == "--starts" && k + 1 < argc) starts = std::stoi(argv[++k]);
    else if (argument == "--seed" && k + 1 < argc) seed = static_cast<unsigned>(std::stoul(argv[++k]));
    else if (argument == "--max-steps" && k + 1 < argc) max_steps = std::stol(argv[++k]);
    else folders.emplace_back(argument);
  }
  std::printf("| problem | estimated | nominal s | median start s | mean start s | largest start s | failed | first failure |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const std::filesystem::path& folder : folders) time_problem(folder, starts, seed, max_steps);
  return 0;
}
