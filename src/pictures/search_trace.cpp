/*
 * Turns the callbacks of running searches into a list of points and writes that list as CSV. Each
 * search must be announced by search_started before its generations and fits, because those calls
 * take the search number, step and evaluation count from the state it and earlier calls left
 * behind.
 */
#include "pictures/search_trace.h"

#include <algorithm>

#include "common/number_text.h"

namespace estimator {

void SearchTrace::search_started(int search_index, const double* variance_estimates) {
  search_ = search_index + 1;
  next_step_ = 0;
  // The values are copied, one per observable. trace_csv finds them by search number minus one, so
  // searches must start in the order 0, 1, 2.
  variances_.emplace_back(variance_estimates, variance_estimates + observables_);
}

void SearchTrace::generation_finished(int generation, double best_functional) {
  // The initial evaluation and every generation after it evaluate one
  // population's worth of parameter sets.
  evaluations_ += population_size;
  points_.push_back({search_, generation, evaluations_, best_functional, 0});
  next_step_ = generation + 1;
}

void SearchTrace::fit_iteration(int start, int search_iteration, double best_functional, int evaluations) {
  // The search's fits count on from its last generation (the refined
  // estimator's polish) or from 0, with their own residual evaluations.
  if (search_iteration == 0) {
    fit_first_step_ = next_step_;
    fit_evaluations_ = evaluations_;
  }
  // The count passed in is a running total since iteration 0, so it is added to the saved base,
  // not to the last sum: after 5000 evaluations, totals of 30 and 45 give 5030 and 5045.
  evaluations_ = fit_evaluations_ + evaluations;
  points_.push_back({search_, fit_first_step_ + search_iteration, evaluations_, best_functional, start});
  next_step_ = fit_first_step_ + search_iteration + 1;
}

std::string trace_csv(const SearchTrace& trace, const std::vector<std::string>& labels) {
  const std::vector<TracePoint>& points = trace.points();
  // A single fit changes the header and adds the last column to every row, keeping all rows
  // equally long.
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
