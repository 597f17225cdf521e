/*
 * Keeps a search history for a model with its own number of observables and prints it as CSV.
 * Steps and evaluations go to the wrapped trace, while the variances are held beside it, one row
 * per started search. The CSV writer joins the two through each point's search number, so searches
 * must be announced once each, in order, counting from 1.
 */
#include "pictures/model_trace.h"

#include <algorithm>

#include "common/number_text.h"

namespace estimator {

void ModelSearchTrace::search_started(int search_index, const double* variance_estimates) {
  // Copies observable_count_ values, so the caller's array must hold at least that many; the row's
  // place comes from call order, not from search_index.
  variances_.emplace_back(variance_estimates, variance_estimates + observable_count_);
  // The built-in trace keeps three weights; it is only used for the steps
  // and evaluations here, so it gets zeros.
  const double unused[observable_count] = {};
  trace_.search_started(search_index, unused);
}

void ModelSearchTrace::generation_finished(int generation, double best_functional) {
  trace_.generation_finished(generation, best_functional);
}

void ModelSearchTrace::fit_iteration(int start, int search_iteration, double best_functional, int evaluations) {
  trace_.fit_iteration(start, search_iteration, best_functional, evaluations);
}

std::string model_trace_csv(const ModelSearchTrace& trace, const std::vector<std::string>& labels) {
  const std::vector<TracePoint>& points = trace.points();
  // One point with a positive start changes the header and adds a last column to every row,
  // keeping the table rectangular.
  const bool with_fits = std::any_of(points.begin(), points.end(), [](const TracePoint& p) { return p.start > 0; });
  std::string text = with_fits ? "search,step,evaluations,best_functional" : "search,generation,evaluations,best_functional";
  for (const std::string& label : labels) text.append(",variance_").append(label);
  text += with_fits ? ",start\n" : "\n";
  for (const TracePoint& p : points) {
    text += std::to_string(p.search);
    for (const std::string& field : {std::to_string(p.generation), std::to_string(p.evaluations), exact_number(p.best_functional)}) {
      text += ',';
      text += field;
    }
    // Search 1 reads row 0. The values line up with the header only if there are as many labels as
    // observables.
    for (const double v : trace.search_variances()[static_cast<size_t>(p.search - 1)]) {
      text += ',';
      text += exact_number(v);
    }
    if (with_fits) {
      text += ',';
      text += std::to_string(p.start);
    }
    text += '\n';
  }
  return text;
}

}  // namespace estimator
