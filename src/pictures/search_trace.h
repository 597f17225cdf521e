#pragma once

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
  int start = 0;  // 0: a generation of a genetic search; k: a fit from start k
};

// Records every generation and solver iteration of every search of an
// experiment as it runs, for a model with `observables` observables (the
// weights each search runs under). Not thread-safe: one per experiment.
class SearchTrace final : public SearchObserver {
 public:
  explicit SearchTrace(int observables = observable_count) : observables_(observables) {}
  void search_started(int search_index, const double* variance_estimates) override;
  void generation_finished(int generation, double best_functional) override;
  void fit_iteration(int start, int search_iteration, double best_functional, int evaluations) override;
  const std::vector<TracePoint>& points() const { return points_; }
  // The weights each search (1 .. 10) ran under, one per observable.
  const std::vector<std::vector<double>>& search_variances() const { return variances_; }

 private:
  int observables_;
  std::vector<TracePoint> points_;
  int search_ = 0;
  long evaluations_ = 0;
  int next_step_ = 0;        // the step after the search's latest point
  int fit_first_step_ = 0;   // where the search's fits begin
  long fit_evaluations_ = 0; // evaluations before the search's fits
  std::vector<std::vector<double>> variances_;
};

// The built-in model's observables as trace.csv names their weights.
inline const std::vector<std::string> builtin_trace_labels = {"y0_plus_y2", "y4", "y5"};

// trace.csv: a header, then one row per point with its search's weights in
// one variance_LABEL column per observable (labels in model order), numbers
// written so that they read back to the same double. A trace with fits
// names its second column "step" and gains a last column "start" (0 for a
// generation).
std::string trace_csv(const SearchTrace& trace, const std::vector<std::string>& observable_labels);

}  // namespace estimator
