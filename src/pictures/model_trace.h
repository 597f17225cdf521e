#pragma once

#include <string>
#include <vector>

#include "pictures/search_trace.h"

namespace estimator {

// Records the searches of a model file's experiment, as SearchTrace does,
// with one variance estimate per observable of the model. Not thread-safe.
class ModelSearchTrace final : public SearchObserver {
 public:
  explicit ModelSearchTrace(int observable_count) : observable_count_(observable_count) {}
  void search_started(int search_index, const double* variance_estimates) override;
  void generation_finished(int generation, double best_functional) override;
  void fit_iteration(int start, int search_iteration, double best_functional, int evaluations) override;
  const std::vector<TracePoint>& points() const { return trace_.points(); }
  // The weights each search (1 .. 10) ran under.
  const std::vector<std::vector<double>>& search_variances() const { return variances_; }

 private:
  int observable_count_;
  SearchTrace trace_;
  std::vector<std::vector<double>> variances_;
};

// trace.csv of a model file's run: the built-in layout with one
// variance_LABEL column per observable (labels in model order).
std::string model_trace_csv(const ModelSearchTrace& trace, const std::vector<std::string>& observable_labels);

}  // namespace estimator
