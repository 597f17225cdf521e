#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "estimation/genetic_search.h"
#include "estimation/search_hooks.h"
#include "random/uniform_random.h"

namespace estimator {

// The genetic search once for every model: the built-in model's fixed-size
// parameter sets and a model file's run-time-sized individuals are both
// instances of these templates, so that their steps, draws and ranking are
// the same operations in the same order. `Rows` is an array of individuals
// indexable by gene; the selection shares, roulette and pool order live in
// a GeneticSearchState (whose own rows the model file's search leaves
// unused). Not thread-safe: one search per state.
namespace genetic {

// A double becomes an index or count by truncation toward zero into a
// signed 32-bit integer. Callers pass values well inside that range.
inline int32_t trunc_to_int(double x) { return static_cast<int32_t>(x); }

// A random choice among n possibilities: trunc(n * r), in 0..n-1.
inline int32_t draw_index(double n, UniformRandom& random) { return trunc_to_int(n * random.uniform_random()); }

// The better of two functionals by rank (the first on a tie).
inline double better_of(double a, double b) { return ranks_behind(a, b) ? b : a; }

// The drop of the best functional from one generation to the next. A finite
// best after a non-finite one is a real improvement; a best that is still
// not finite counts as no improvement, so such a search stagnates and ends.
inline double improvement_of(double best_now, double best_before) {
  if (!std::isfinite(best_now)) return 0.0;
  if (!std::isfinite(best_before)) return HUGE_VAL;
  return std::fabs(best_now - best_before);
}

// G4. One-point crossover; four draws per child: first parent, second
// parent, crossover point (0 .. genes - 2), order flag.
template <class Rows>
void breed(const GeneticSearchState& r, const Rows& population, Rows& offspring, int genes, UniformRandom& random) {
  for (int c = 0; c < population_size; ++c) {
    const int first = r.roulette_table[static_cast<size_t>(draw_index(r.roulette_size, random))];
    const int second = r.roulette_table[static_cast<size_t>(draw_index(r.roulette_size, random))];
    const int crossover_point = draw_index(genes - 1, random);
    const int order_flag = trunc_to_int(random.uniform_random() * 2);
    const auto& head = population[static_cast<size_t>(order_flag == 1 ? first : second)];
    const auto& tail = population[static_cast<size_t>(order_flag == 1 ? second : first)];
    auto& child = offspring[static_cast<size_t>(c)];
    for (int g = 0; g < genes; ++g) {
      child[static_cast<size_t>(g)] = g <= crossover_point ? head[static_cast<size_t>(g)] : tail[static_cast<size_t>(g)];
    }
  }
}

// G5. A count of 0..10 gene redraws; per redraw: child, gene, value
// (`draw_gene(g)` draws gene g from the box).
template <class Rows, class DrawGene>
void mutate(Rows& offspring, int genes, UniformRandom& random, const DrawGene& draw_gene) {
  const int mutation_count = draw_index(population_size + 1, random);
  for (int m = 0; m < mutation_count; ++m) {
    const int child = draw_index(population_size, random);
    const int gene = draw_index(genes, random);
    offspring[static_cast<size_t>(child)][static_cast<size_t>(gene)] = draw_gene(gene);
  }
}

// G9. The best 8..10 of the pool survive, best first; each remaining slot
// gets a random member of the worse half, drawn with replacement.
template <class Rows, class PoolRows>
void select(GeneticSearchState& r, const PoolRows& pool, Rows& population, UniformRandom& random) {
  const int m = trunc_to_int((population_size / 4.0) * random.uniform_random());
  const int elite_count = population_size - m;
  for (int i = 0; i < elite_count; ++i) {
    population[static_cast<size_t>(i)] = pool[static_cast<size_t>(r.pool_order[static_cast<size_t>(i)])];
    r.population_functional[static_cast<size_t>(i)] = r.pool_functional[static_cast<size_t>(i)];
  }
  for (int i = elite_count; i < population_size; ++i) {
    const int k = trunc_to_int((population_size * random.uniform_random()) + population_size);
    population[static_cast<size_t>(i)] = pool[static_cast<size_t>(r.pool_order[static_cast<size_t>(k)])];
    r.population_functional[static_cast<size_t>(i)] = r.pool_functional[static_cast<size_t>(k)];
  }
}

// A profile's narrowing of a search, for any row type: `start` (null: none)
// into slot 0 of the initial population, then gene `fixed_gene` (-1: none)
// at `fixed_value` in every row. The draws were made as in a free search;
// this only overwrites what they produced.
template <class Rows, class Individual>
void hold_genes(Rows& rows, bool initial, const Individual* start, int fixed_gene, double fixed_value) {
  if (initial && start != nullptr) rows[0] = *start;
  if (fixed_gene < 0) return;
  for (auto& row : rows) row[static_cast<size_t>(fixed_gene)] = fixed_value;
}

// The individuals of one search: population, offspring and pool rows.
template <class Rows, class PoolRows>
struct SearchRows {
  Rows& population;
  Rows& offspring;
  PoolRows& pool;
};

// One whole search (steps numbered below). `draw_gene(g)` draws gene g from
// the box; `evaluate(rows, functional)` scores one population's worth of
// rows; `hold(rows, initial)` may pin genes of the initial population
// (`initial`) or of each generation's offspring before they are scored.
// Non-finite functionals never win; the search always ends.
template <class Rows, class PoolRows, class DrawGene, class Evaluate, class Hold>
void run_search(GeneticSearchState& r, SearchRows<Rows, PoolRows> rows, int genes, UniformRandom& random,
                const DrawGene& draw_gene, const Evaluate& evaluate, const Hold& hold, SearchObserver* observer) {
  // 1. Initial population: individual by individual, genes in order.
  for (auto& individual : rows.population) {
    for (int g = 0; g < genes; ++g) individual[static_cast<size_t>(g)] = draw_gene(g);
  }
  hold(rows.population, true);
  // 2. Initial evaluation, as one batch.
  evaluate(rows.population, r.population_functional.data());
  // 3. Initial best: the smallest functional; the population keeps its order.
  double best_functional = r.population_functional[0];
  for (int i = 1; i < population_size; ++i) {
    best_functional = better_of(best_functional, r.population_functional[static_cast<size_t>(i)]);
  }
  // 4.
  int stagnation_count = 0;
  r.generation_count = 0;
  if (observer != nullptr) observer->generation_finished(0, best_functional);
  // 5. Loop test before every generation. Only a slot-0 functional below the
  // tolerance ends the search early; one that is not finite never does.
  while (!(r.population_functional[0] < functional_tolerance) && stagnation_count < stagnation_limit) {
    // 6. One generation.
    detail::compute_selection_shares(r);                               // G1
    detail::build_roulette_table(r);                                   // G2, G3
    breed(r, rows.population, rows.offspring, genes, random);          // G4
    mutate(rows.offspring, genes, random, draw_gene);                  // G5
    hold(rows.offspring, false);
    evaluate(rows.offspring, r.offspring_functional.data());           // G6
    for (int i = 0; i < population_size; ++i) {                        // G7
      const size_t s = static_cast<size_t>(i), t = static_cast<size_t>(population_size + i);
      rows.pool[s] = rows.population[s];
      rows.pool[t] = rows.offspring[s];
      r.pool_functional[s] = r.population_functional[s];
      r.pool_functional[t] = r.offspring_functional[s];
    }
    for (int k = 0; k < pool_size; ++k) r.pool_order[static_cast<size_t>(k)] = k;
    detail::sort_pool(r);                                              // G8
    select(r, rows.pool, rows.population, random);                     // G9
    // G10. Improvement of the best functional.
    const double improvement = improvement_of(r.population_functional[0], best_functional);
    stagnation_count = improvement < improvement_threshold ? stagnation_count + 1 : 0;
    best_functional = r.population_functional[0];
    ++r.generation_count;
    if (observer != nullptr) observer->generation_finished(r.generation_count, best_functional);
  }
}

}  // namespace genetic

}  // namespace estimator
