/*
 * Prepares profile runs for two kinds of model and hands them to the shared grid profiling. For a
 * built-in experiment, the inputs and result become a ProfileProblem, and an evaluator factory
 * bound to the measured data goes to compute_profiles. For a model context, the sizes and the
 * search box are checked first, then compute_grid_profiles gets one ModelGridSearcher per worker,
 * which runs the model's own genetic search.
 */
#include "profile/profile_run.h"

#include <stdexcept>

#include "common/number_text.h"
#include "estimation/model_genetic_search.h"
#include "estimation/parallel_evaluator.h"

namespace estimator {

namespace {

// A model file's searches: its genetic search on one evaluator of the
// context, the held gene and the start as its constraint.
class ModelGridSearcher final : public GridSearcher {
 public:
  // Context and problem must outlive the searcher: the problem is held by reference and its
  // variances are read again on each call.
  ModelGridSearcher(const ModelContext& context, const ProfileProblem& problem)
      : problem_(problem), evaluator_(context, 1), search_(std::make_unique<ModelSearchState>()) {}

  double misfit(const std::vector<double>& genes) override {
    double functional = 0.0;
    evaluator_.evaluate_batch(&genes, 1, problem_.variance_estimates.data(), &functional);
    return functional;
  }

  double search(const std::vector<double>& start, int held, double value, int32_t seed,
                std::vector<double>& best) override {
    // The constraint object is reused between searches, so the held gene, its value and the start
    // are all overwritten before each run.
    constraint_.fixed_gene = held;
    constraint_.fixed_value = value;
    constraint_.start = start;
    UniformRandom random;
    random.set_random_seed(seed);
    run_model_genetic_search(evaluator_.context(), problem_.exact_parameters, problem_.variance_estimates.data(),
                             evaluator_, random, *search_, nullptr, &constraint_);
    // Genes and functional are both read from slot 0, so they describe the same individual; they
    // must be taken before the next search reuses the state.
    best = search_->population[0];
    return search_->ranks.population_functional[0];
  }

 private:
  const ProfileProblem& problem_;
  ModelBatchEvaluator evaluator_;
  std::unique_ptr<ModelSearchState> search_;
  ModelSearchConstraint constraint_;
};

}  // namespace

ProfileProblem profile_problem_of(const ExperimentInputs& inputs, const ExperimentResult& result, int32_t seed) {
  return builtin_profile_problem(inputs.exact_parameters, result.estimate, result.variance_estimates,
                                 measurement_plan(inputs).count, seed);
}

Profiles profile_experiment(const ExperimentInputs& inputs, const ExperimentResult& result, int32_t seed,
                            const ExperimentBuffers& buffers, int points, int threads, SearchObserver* observer,
                            const std::function<std::unique_ptr<BatchEvaluator>(const MeasurementContext&)>&
                                make_evaluator) {
  // Points into inputs and buffers rather than copying them. The factory below captures this local
  // by reference, which holds because compute_profiles does its work before this function returns.
  const MeasurementContext context{&inputs.initial_state, &buffers.measured, measurement_plan(inputs)};
  ProfileSettings settings;
  settings.points = points;
  settings.threads = threads;
  settings.observer = observer;
  // The return type is spelled out because the two branches return different unique_ptr types. The
  // factory runs on the workers' threads, so with several threads a supplied make_evaluator can be
  // called concurrently.
  settings.make_evaluator = [&](int) -> std::unique_ptr<BatchEvaluator> {
    if (make_evaluator) return make_evaluator(context);
    return std::make_unique<ParallelEvaluator>(context, 1);
  };
  return compute_profiles(profile_problem_of(inputs, result, seed), settings);
}

std::string grid_box_problem(const ProfileProblem& problem) {
  // A box without width (exact value 0 and no bounds of its own) holds one
  // value: its grid would be that value repeated, with nothing to compare.
  for (int j = 0; j < problem.parameter_count(); ++j) {
    // Only sides that are exactly equal count as a box without width; the first such parameter is
    // the one reported.
    if (problem.box_lower(j) != problem.box_upper(j)) continue;
    return problem.parameter_names[static_cast<size_t>(j)] + ": its search box is the single value " +
           format_number("%.17g", problem.box_lower(j)) +
           ", so the genetic grid has nothing to profile (--bounds takes a box from the run directory)";
  }
  return "";
}

Profiles profile_model_grid(const ModelContext& context, const ProfileProblem& problem, int points, int threads) {
  // Both checks come before any worker starts, so a mismatch is reported without running a search;
  // the estimate's length is checked later, in compute_grid_profiles.
  if (problem.parameter_count() != context.parameter_count() ||
      problem.variance_estimates.size() != static_cast<size_t>(context.observable_count())) {
    throw std::invalid_argument("the grid profile needs the model's parameters and one variance per observable");
  }
  if (const std::string point_box = grid_box_problem(problem); !point_box.empty()) {
    throw std::invalid_argument(point_box);
  }
  return compute_grid_profiles(problem, points, threads,
                               [&](int) { return std::make_unique<ModelGridSearcher>(context, problem); });
}

}  // namespace estimator
