#pragma once

#include <array>
#include <memory>
#include <vector>

#include "estimation/batch_evaluator.h"
#include "estimation/genetic_search.h"
#include "estimation/model_estimation.h"
#include "estimation/search_hooks.h"
#include "estimation/worker_pool.h"

namespace estimator {

// The genetic search on a model file's model: the built-in search's steps,
// draws and ranking, with individuals of the model's parameter count. The
// selection shares, roulette and pool order live in `ranks` (whose
// parameter rows are unused); the genes live here.
struct ModelSearchState {
  GeneticSearchState ranks;
  std::array<std::vector<double>, population_size> population, offspring;
  std::array<std::vector<double>, pool_size> pool;
};

// A model file's individuals scored in batches (see BatchEvaluatorOf).
using ModelIndividualEvaluator = BatchEvaluatorOf<std::vector<double>>;

// Scores individuals of a model: a batch is split over worker threads, and
// each thread integrates its share sixteen lanes at a time (eight when that
// is enough), kept at the plan's indices, each lane bit for bit the scalar
// integration (a cvodes model: one CVODES integration per individual, in
// each thread's own solver), so the scores do not depend on the thread
// count. thread_count 0 means one per available processor (at most one per
// individual of a batch).
// Thread safety: one thread at a time may call evaluate_batch(); each worker
// touches only its own lanes and scratch and its own share of `functional`.
class ModelBatchEvaluator final : public ModelIndividualEvaluator {
 public:
  explicit ModelBatchEvaluator(const ModelContext& context, int thread_count = 1);
  ~ModelBatchEvaluator() override;
  ModelBatchEvaluator(const ModelBatchEvaluator&) = delete;
  ModelBatchEvaluator& operator=(const ModelBatchEvaluator&) = delete;

  int thread_count() const { return static_cast<int>(shares_.size()); }
  const ModelContext& context() const { return context_; }
  // Any count of individuals.
  void evaluate_batch(const std::vector<double>* individuals, int count, const double* variances,
                      double* functional) override;

 private:
  struct LaneBuffers;
  void evaluate_share(LaneBuffers& buffers, const std::vector<double>* individuals, int first, int end,
                      const double* variances, double* functional) const;

  const ModelContext& context_;
  std::vector<std::unique_ptr<LaneBuffers>> shares_;  // one per thread
  std::unique_ptr<WorkerPool> pool_;                  // null on one thread
};

// Gene j drawn from the context's box with one uniform draw u: without
// bounds draw_gene(exact[j]) as for the built-in model, (u * X) + (0.5 * X);
// with them lower + ((upper - lower) * u), the difference first, then the
// product, then the sum.
double draw_model_gene(const ModelContext& context, const std::vector<double>& exact, size_t j,
                       UniformRandom& random);

// Narrows a model's search as SearchConstraint narrows the built-in one:
// gene `fixed_gene` (-1: none) held at `fixed_value` in every individual,
// and `start` (empty: none) in slot 0 of the initial population.
struct ModelSearchConstraint {
  int fixed_gene = -1;
  double fixed_value = 0.0;
  std::vector<double> start;
};

// One search under `variances`, its genes drawn from the context's box
// (draw_model_gene) and its individuals scored by `evaluator` against the
// same context; population[0] is its result and
// ranks.population_functional[0] the result's functional.
// The observer, if any, hears of generation 0 and every later generation;
// the constraint, if any, narrows the search.
void run_model_genetic_search(const ModelContext& context, const std::vector<double>& exact, const double* variances,
                              ModelIndividualEvaluator& evaluator, UniformRandom& random, ModelSearchState& state,
                              SearchObserver* observer = nullptr, const ModelSearchConstraint* constraint = nullptr);

// Moving a model's individuals into the module's lanes and their
// functionals out again, the same way for every evaluator that integrates
// in lanes (ModelModule::lane_count or wide_lane_count of them).

// Puts `individual` into lane `lane` of `parameters` (parameter-major, `width` lanes).
void put_model_in_lane(const std::vector<double>& individual, int lane, int width, double* parameters);

// The functional of lane `lane` of `samples` (the module's integration of
// `width` lanes kept at sample_indices, ascending, which hold the
// context's plan), scored as the scalar path scores it: the lane's states
// at the plan's indices are copied into `single` (sized states x columns)
// first.
double model_sampled_lane_functional(const ModelContext& context, const int* sample_indices, int sample_count,
                                     const double* samples, int width, int lane, const double* variances,
                                     ModelTrajectory& single, ModelScratch& scratch);

}  // namespace estimator
