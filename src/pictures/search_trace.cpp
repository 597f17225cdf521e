#include "pictures/search_trace.h"

#include "common/number_text.h"

namespace estimator {

void SearchTrace::search_started(int search_index, const double* variance_estimates) {
  search_ = search_index + 1;
  for (int k = 0; k < observable_count; ++k) variances_[k] = variance_estimates[k];
}

void SearchTrace::generation_finished(int generation, double best_functional) {
  // The initial evaluation and every generation after it evaluate one
  // population's worth of parameter sets.
  evaluations_ += population_size;
  points_.push_back({search_, generation, evaluations_, best_functional, variances_});
}

std::string trace_csv(const std::vector<TracePoint>& points) {
  std::string text =
      "search,generation,evaluations,best_functional,variance_y0_plus_y2,variance_y4,variance_y5\n";
  for (const TracePoint& p : points) {
    text += std::to_string(p.search);
    for (const std::string& field : {std::to_string(p.generation), std::to_string(p.evaluations),
                                     exact_number(p.best_functional), exact_number(p.variance_estimates[0]),
                                     exact_number(p.variance_estimates[1]), exact_number(p.variance_estimates[2])}) {
      text += ',';
      text += field;
    }
    text += '\n';
  }
  return text;
}

}  // namespace estimator
