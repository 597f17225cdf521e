// estimator: one parameter-identification experiment in the working
// directory. Arguments are ignored; the seed is the calendar time in seconds.
#include <ctime>

#include "random/uniform_random.h"
#include "run/run_experiment.h"

int main() {
  RunOptions options;
  options.seed = seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
  return run_experiment(options);
}
