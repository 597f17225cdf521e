/*
 * Turns an experiment's progress callbacks into one flat list of points and writes that list as
 * CSV. The evaluation count runs on across searches, while the step restarts at 0 with each
 * search. Fits build on the totals reached when their iteration 0 arrives, so a search must be
 * announced before its points and iteration 0 must precede the later ones.
 */
#include "pictures/search_trace.h"

#include "common/number_text.h"

namespace estimator {

void SearchTrace::search_started(int search_index, const double* variance_estimates) {
  search_ = search_index + 1;
  next_step_ = 0;
  for (int k = 0; k < observable_count; ++k) variances_[k] = variance_estimates[k];
}

void SearchTrace::generation_finished(int generation, double best_functional) {
  // The initial evaluation and every generation after it evaluate one
  // population's worth of parameter sets.
  evaluations_ += population_size;
  points_.push_back({search_, generation, evaluations_, best_functional, variances_, 0});
  next_step_ = generation + 1;
}

void SearchTrace::fit_iteration(int start, int search_iteration, double best_functional, int evaluations) {
  // The search's fits count on from its last generation (the refined
  // estimator's polish) or from 0, with their own residual evaluations.
  if (search_iteration == 0) {
    // Saved at iteration 0 because next_step_ moves with each point. After generation 200 the base
    // is 201, so iterations 0 and 3 become steps 201 and 204.
    fit_first_step_ = next_step_;
    fit_evaluations_ = evaluations_;
  }
  // `evaluations` is a running total over the search's fits, so it is added to the saved base;
  // adding it to evaluations_ would count earlier iterations again.
  evaluations_ = fit_evaluations_ + evaluations;
  points_.push_back({search_, fit_first_step_ + search_iteration, evaluations_, best_functional, variances_, start});
  next_step_ = fit_first_step_ + search_iteration + 1;
}

std::string trace_csv(const std::vector<TracePoint>& points) {
  // One fit point anywhere widens the whole table, so this must be known before the header is
  // written.
  bool with_fits = false;
  for (const TracePoint& p : points) with_fits = with_fits || p.start > 0;
  std::string text = with_fits ? "search,step,evaluations,best_functional,variance_y0_plus_y2,variance_y4,variance_y5,start\n"
                               : "search,generation,evaluations,best_functional,variance_y0_plus_y2,variance_y4,variance_y5\n";
  for (const TracePoint& p : points) {
    text += std::to_string(p.search);
    for (const std::string& field : {std::to_string(p.generation), std::to_string(p.evaluations),
                                     exact_number(p.best_functional), exact_number(p.variance_estimates[0]),
                                     exact_number(p.variance_estimates[1]), exact_number(p.variance_estimates[2])}) {
      text += ',';
      text += field;
    }
    if (with_fits) text += ',' + std::to_string(p.start);
    text += '\n';
  }
  return text;
}

}  // namespace estimator
