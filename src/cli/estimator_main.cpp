// estimator: one parameter-identification experiment in the working
// directory. Arguments are ignored; the seed is the calendar time in seconds.
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>

#include "cli/estimator_command.h"
#include "random/uniform_random.h"

using namespace estimator;

int main() {
  try {
    RunOptions options;
    options.experiment.seed = seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
    return run_experiment(options);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "estimator: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "estimator: %s\n", e.what());
  }
  return 1;
}
