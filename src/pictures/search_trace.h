#pragma once

#include <array>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "estimation/search_hooks.h"

namespace estimator {

// One generation of one search, or one solver iteration of a least-squares
// fit within it: the best functional the search had reached then.
struct TracePoint {
  int search = 0;       // 1..10, in the order the experiment runs them
  // A generation (0 is the initial population); for a fit, the search's
  // solver iterations so far, counted on after its generations, if any.
  int generation = 0;
  long evaluations = 0; // functional evaluations of the whole experiment so far
  double best_functional = 0.0;
  std::array<double, observable_count> variance_estimates{};  // the weights the search ran under
  int start = 0;  // 0: a generation of a genetic search; k: a fit from start k
};

// Records every generation and solver iteration of every search of an
// experiment as it runs. Not thread-safe: one per experiment.
class SearchTrace : public SearchObserver {
 public:
  void search_started(int search_index, const double* variance_estimates) override;
  void generation_finished(int generation, double best_functional) override;
  void fit_iteration(int start, int search_iteration, double best_functional, int evaluations) override;
  const std::vector<TracePoint>& points() const { return points_; }

 private:
  std::vector<TracePoint> points_;
  int search_ = 0;
  long evaluations_ = 0;
  int next_step_ = 0;        // the step after the search's latest point
  int fit_first_step_ = 0;   // where the search's fits begin
  long fit_evaluations_ = 0; // evaluations before the search's fits
  std::array<double, observable_count> variances_{};
};

// trace.csv: a header, then one row per point, numbers written so that
// they read back to the same double. A trace with fits names its second
// column "step" and gains a last column "start" (0 for a generation).
std::string trace_csv(const std::vector<TracePoint>& points);

}  // namespace estimator
