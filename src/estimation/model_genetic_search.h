#pragma once

#include <array>
#include <vector>

#include "estimation/genetic_search.h"
#include "estimation/model_estimation.h"
#include "estimation/search_hooks.h"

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

// Scores individuals of a model: all ten of a batch integrated as eight
// lanes at a time, each lane bit for bit the scalar integration.
class ModelBatchEvaluator {
 public:
  explicit ModelBatchEvaluator(const ModelContext& context);
  void evaluate(const std::vector<double>* individuals, int count, const double* variances, double* functional);

 private:
  const ModelContext& context_;
  ModelTrajectory lanes_;  // states x (columns * 8)
  std::vector<double> initial_, parameters_;
  ModelScratch scratch_;
  ModelTrajectory single_;  // one lane's columns at the plan's indices
};

// One search under `variances`; population[0] is its result and
// ranks.population_functional[0] the result's functional.
// The observer, if any, hears of generation 0 and every later generation.
void run_model_genetic_search(const std::vector<double>& exact, const double* variances,
                              ModelBatchEvaluator& evaluator, UniformRandom& random, ModelSearchState& state,
                              SearchObserver* observer = nullptr);

}  // namespace estimator
