#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "estimation/search_hooks.h"

namespace estimator {

// One generation of one search: the best functional of the population then.
struct TracePoint {
  int search = 0;       // 1..10, in the order the experiment runs them
  int generation = 0;   // 0 is the initial population
  long evaluations = 0; // functional evaluations of the whole experiment so far
  double best_functional = 0.0;
  std::array<double, observable_count> variance_estimates{};  // the weights the search ran under
};

// Records every generation of every search of an experiment as it runs.
class SearchTrace : public SearchObserver {
 public:
  void search_started(int search_index, const double* variance_estimates) override;
  void generation_finished(int generation, double best_functional) override;
  const std::vector<TracePoint>& points() const { return points_; }

 private:
  std::vector<TracePoint> points_;
  int search_ = 0;
  long evaluations_ = 0;
  std::array<double, observable_count> variances_{};
};

// trace.csv: a header, then one row per point, numbers written so that
// they read back to the same double.
std::string trace_csv(const std::vector<TracePoint>& points);

}  // namespace estimator
