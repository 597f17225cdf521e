#pragma once

#include <array>

#include "estimation/batch_evaluator.h"
#include "estimation/search_hooks.h"
#include "random/uniform_random.h"
#include "common/run_constants.h"

namespace estimator {

inline constexpr int pool_size = 2 * population_size;
inline constexpr int stagnation_limit = 500;
inline constexpr double improvement_threshold = 1e-8;
// Rounded shares add up to at most 100 plus one half per individual (105).
inline constexpr int roulette_capacity = 105;

// Every buffer of the search, allocated once by the run and overwritten by
// each search. After a search, population[0] is its result and
// population_functional[0] the result's functional.
struct GeneticSearchState {
  std::array<parameter_set, population_size> population{};
  std::array<double, population_size> population_functional{};
  std::array<parameter_set, population_size> offspring{};
  std::array<double, population_size> offspring_functional{};
  std::array<parameter_set, pool_size> pool{};
  std::array<double, pool_size> pool_functional{};
  std::array<int, pool_size> pool_order{};
  std::array<double, population_size> selection_share{};
  std::array<double, population_size> rounded_share{};
  std::array<int, roulette_capacity> roulette_table{};
  int roulette_size = 0;
  int generation_count = 0;  // generations made by the latest search
};

// One gene drawn from [0.5, 1.5] times its exact value: (r * X) + (0.5 * X).
double draw_gene(double exact_value, UniformRandom& random);

// x minus its truncation toward zero.
double fractional_part(double x);

// True when functional a must stand behind b in the sorted pool. A value
// that is not finite is the worst possible value; equal ranks never swap.
bool ranks_behind(double a, double b);

// Runs one genetic search under `variance_estimates` (steps numbered in the
// source). Non-finite functionals never win; the search always ends. The
// hooks observe it or narrow it; without them it is the plain search.
void run_genetic_search(const parameter_set& exact_parameters, const double* variance_estimates,
                        BatchEvaluator& evaluator, UniformRandom& random,
                        GeneticSearchState& state, const SearchHooks& hooks = {});

// The operators of one generation, exposed so that each rule can be checked
// on its own with chosen functionals and draws.
namespace detail {
void compute_selection_shares(GeneticSearchState& state);
void build_roulette_table(GeneticSearchState& state);
void breed_offspring(UniformRandom& random, GeneticSearchState& state);
void mutate_offspring(const parameter_set& exact_parameters, UniformRandom& random,
                      GeneticSearchState& state);
void sort_pool(GeneticSearchState& state);
void select_survivors(UniformRandom& random, GeneticSearchState& state);
}  // namespace detail

}  // namespace estimator
