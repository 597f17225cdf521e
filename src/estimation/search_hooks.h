#pragma once

#include "common/run_constants.h"

namespace estimator {

// Watches an experiment's searches. Each hook runs on the thread that runs
// the search, between batches; a hook may throw to abandon the experiment
// (the buffers are then left mid-search and must not be read as results).
class SearchObserver {
 public:
  virtual ~SearchObserver() = default;
  // Before search `search_index` (0..9) draws its population.
  virtual void search_started(int search_index, const double* variance_estimates) {
    (void)search_index;
    (void)variance_estimates;
  }
  // After the initial evaluation (generation 0) and after every generation:
  // the best functional of the population so far.
  virtual void generation_finished(int generation, double best_functional) {
    (void)generation;
    (void)best_functional;
  }
  // After each accepted iteration of a least-squares fit within the current
  // search: start 1..K of the fit, the search's solver iterations so far,
  // the best functional of the search so far, and the fit's residual
  // evaluations so far. The genetic estimator never calls it.
  virtual void fit_iteration(int start, int search_iteration, double best_functional, int evaluations) {
    (void)start;
    (void)search_iteration;
    (void)best_functional;
    (void)evaluations;
  }
};

// Replaces a search's result before the variance update, when it finds a
// better one (the refined estimator polishes it by least squares). Runs on
// the thread that runs the experiment; may throw to abandon it.
class SearchPolisher {
 public:
  virtual ~SearchPolisher() = default;
  virtual void polish(int search_index, const double* variance_estimates, parameter_set& best,
                      double& best_functional) = 0;
};

// Narrows a search: one gene held at a fixed value in every individual, and
// optionally a given individual in slot 0 of the initial population. The
// draws are made exactly as in an unconstrained search; the constraint only
// overwrites what they produced.
struct SearchConstraint {
  int fixed_gene = -1;  // -1: none
  double fixed_value = 0.0;
  bool has_start = false;
  parameter_set start{};
};

struct SearchHooks {
  SearchObserver* observer = nullptr;
  const SearchConstraint* constraint = nullptr;
};

}  // namespace estimator
