// The report of a study with many named plans (two noise levels, two
// replicates each), pictures included: how drawing grows with the plans.
// Needs gnuplot on the PATH.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "cli/report_command.h"
#include "pictures/gnuplot_runner.h"
#include "study/study_definition.h"
#include "study/study_store.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;

// Builds the study file as text, so that the parser derives the digest and normalised text that
// the store is claimed with.
std::string study_with_plans(int plans) {
  std::string text =
      "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\nexact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
      "noise_levels = [1, 5]\nreplicates = 2\nbase_seed = 2026\nnoise = \"generated\"\n"
      "estimators = [\"multistart\"]\n[sampling_plans]\n";
  for (int p = 0; p < plans; ++p) {
    text += 'p';
    // Plan 0 reads p0 = [2, 5000, 9000] and plan 999 reads p999 = [1001, 5999, 9000]: no two plans
    // coincide, and the indices ascend as long as p stays below 4000.
    text += std::to_string(p) + " = [" + std::to_string(2 + p) + ", " + std::to_string(5000 + p) + ", 9000]\n";
  }
  return text;
}

// A database of stand-in rows, each estimate a little off the exact values.
StudyRow stand_in_row(const StudyDefinition& d, double level, int plan, int replicate) {
  StudyRow row;
  row.key = {level, named_plan_code(static_cast<size_t>(plan)), replicate, Estimator::multistart};
  row.seed = d.base_seed + replicate;
  for (int j = 0; j < parameter_count; ++j) {
    // Repeatable without a random generator: level 5, plan 3, replicate 1, j = 2 gives 0.001 * 5 *
    // 26 = 0.13, an estimate 13 % high. The remainder caps it at 0.245 for level 5, and it is
    // never negative.
    const double offset = 0.001 * level * ((plan * 7 + replicate * 3 + j) % 50);
    row.estimate[j] = d.exact_parameters[j] * (1.0 + offset);
    row.relative_errors[j] = offset;
  }
  row.functional = 10.0;
  row.variance_estimates = {1.0, 2.0, 3.0};
  return row;
}

// Writes levels * plans * replicates rows, so 1000 plans make 4000. The store is destroyed on
// return, before the report opens the same file.
void make_database(const fs::path& file, int plans) {
  StudyDefinition d;
  StudyFileError error;
  if (!parse_study_text(study_with_plans(plans), "bench.toml", d, error)) throw std::runtime_error(error.message());
  StudyStore store(file, StudyStore::Mode::open_or_create);
  store.claim({d.digest, program_version(), d.normalised_text, ""});
  for (const double level : d.noise_levels) {
    for (int p = 0; p < plans; ++p) {
      for (int r = 0; r < d.replicates; ++r) store.insert(stand_in_row(d, level, p, r));
    }
  }
}

void BM_ReportOfNamedPlans(benchmark::State& state) {
  if (find_on_path(gnuplot_program, current_path_variable()).empty()) {
    state.SkipWithError("gnuplot is not on the PATH");
    return;
  }
  const int plans = static_cast<int>(state.range(0));
  const fs::path scratch = fs::temp_directory_path() / ("report_bench_" + std::to_string(::getpid()));
  // The store opens an existing file, so a directory left under the same process number would mix
  // old rows in.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  // Filled before the loop, so the inserts are not timed.
  make_database(scratch / "study.db", plans);
  ReportOptions options;
  options.database = scratch / "study.db";
  options.out = scratch / "report";
  for (auto _ : state) {
    if (report_command(options) != 0) state.SkipWithError("the report failed");
  }
  fs::remove_all(scratch);
}
BENCHMARK(BM_ReportOfNamedPlans)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
