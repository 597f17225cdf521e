// estimator_with_seed: one run of the experiment in DIRECTORY with a chosen
// seed instead of the calendar time, for reruns and timings.
//
//   estimator_with_seed DIRECTORY SEED [fast|scalar] [THREADS]
//
// "scalar" evaluates with the reference path (one full integration per
// evaluation); THREADS 0 (the default) means one per processor.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "cli/estimator_command.h"

using namespace estimator;

namespace {
bool parse_int(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && value >= low && value <= high;
}
}  // namespace

namespace {
int run(int argc, char** argv) {
  RunOptions options;
  long seed = 0, threads = 0;
  const bool usable = argc >= 3 && argc <= 5 && parse_int(argv[2], INT32_MIN, INT32_MAX, seed) &&
                      (argc < 4 || std::string(argv[3]) == "fast" || std::string(argv[3]) == "scalar") &&
                      (argc < 5 || parse_int(argv[4], 0, population_size, threads));
  if (!usable) {
    std::fprintf(stderr, "usage: estimator_with_seed DIRECTORY SEED [fast|scalar] [THREADS 0..10]\n");
    return 2;
  }
  options.directory = argv[1];
  options.experiment.seed = static_cast<int32_t>(seed);
  if (argc >= 4 && std::string(argv[3]) == "scalar") options.experiment.engine = EvaluationEngine::scalar;
  options.experiment.thread_count = static_cast<int>(threads);
  return run_experiment(options);
}
}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "estimator_with_seed: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "estimator_with_seed: %s\n", e.what());
  }
  return 1;
}
