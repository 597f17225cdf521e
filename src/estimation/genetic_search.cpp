#include "estimation/genetic_search.h"

#include <cmath>
#include <cstdint>

namespace estimator {

namespace {

// A double becomes an index or count by truncation toward zero into a
// signed 32-bit integer. Callers pass values well inside that range.
int32_t trunc_to_int(double x) { return static_cast<int32_t>(x); }

// A random choice among n possibilities: trunc(n * r), in 0..n-1.
int32_t draw_index(double n, UniformRandom& random) { return trunc_to_int(n * random.uniform_random()); }

bool is_finite(double x) { return std::isfinite(x); }

// The better of two functionals by rank (the first on a tie).
double better_of(double a, double b) { return ranks_behind(a, b) ? b : a; }

// The drop of the best functional from one generation to the next. A finite
// best after a non-finite one is a real improvement; a best that is still
// not finite counts as no improvement, so such a search stagnates and ends.
double improvement_of(double best_now, double best_before) {
  if (!is_finite(best_now)) return 0.0;
  if (!is_finite(best_before)) return HUGE_VAL;
  return std::fabs(best_now - best_before);
}

}  // namespace

double draw_gene(double exact_value, UniformRandom& random) {
  const double r = random.uniform_random();
  return (r * exact_value) + (0.5 * exact_value);
}

double fractional_part(double x) { return x - static_cast<double>(trunc_to_int(x)); }

bool ranks_behind(double a, double b) {
  if (!is_finite(a)) return is_finite(b);
  if (!is_finite(b)) return false;
  return a > b;
}

namespace detail {

// G1. Percentage shares of the inverse functionals. Individuals whose
// functional is not finite get no share. If a share cannot be formed finitely
// (a zero or vanishing functional makes the inverse sum or one inverse times
// 100 overflow), the individuals with the smallest functional share the
// roulette equally; if no functional is finite, all ten do.
void compute_selection_shares(GeneticSearchState& s) {
  const auto& f = s.population_functional;
  double inverse_sum = 0.0;
  for (int i = 0; i < population_size; ++i) {
    if (is_finite(f[i])) inverse_sum = inverse_sum + 1.0 / f[i];
  }
  bool all_shares_finite = is_finite(inverse_sum) && inverse_sum > 0.0;
  for (int i = 0; i < population_size && all_shares_finite; ++i) {
    if (!is_finite(f[i])) continue;
    const double share = ((1.0 / f[i]) * 100.0) / inverse_sum;
    s.selection_share[i] = share;
    all_shares_finite = is_finite(share);
  }
  if (all_shares_finite) {
    for (int i = 0; i < population_size; ++i) {
      if (!is_finite(f[i])) s.selection_share[i] = 0.0;
    }
    return;
  }
  double best = f[0];
  for (int i = 1; i < population_size; ++i) best = better_of(best, f[i]);
  bool shares[population_size];
  int sharing = 0;
  for (int i = 0; i < population_size; ++i) {
    shares[i] = !is_finite(best) || f[i] == best;
    sharing += shares[i] ? 1 : 0;
  }
  for (int i = 0; i < population_size; ++i) s.selection_share[i] = shares[i] ? 100.0 / sharing : 0.0;
}

// G2 and G3. Shares rounded half up to whole slots; individual i owns a run
// of consecutive slots as long as its rounded share.
void build_roulette_table(GeneticSearchState& s) {
  for (int i = 0; i < population_size; ++i) {
    const double share = s.selection_share[i];
    const double p = fractional_part(share);
    s.rounded_share[i] = p >= 0.5 ? (share - p) + 1 : share - p;
  }
  int l = 0;
  s.roulette_size = 0;
  for (int i = 0; i < population_size; ++i) {
    const int n = trunc_to_int(s.rounded_share[i]);
    for (int slot = l; slot < l + n; ++slot) s.roulette_table[slot] = i;
    s.roulette_size += n;
    l += n;
  }
}

// G4. One-point crossover; four draws per child: first parent, second
// parent, crossover point (0..2), order flag.
void breed_offspring(UniformRandom& random, GeneticSearchState& s) {
  for (int c = 0; c < population_size; ++c) {
    const int first = s.roulette_table[draw_index(s.roulette_size, random)];
    const int second = s.roulette_table[draw_index(s.roulette_size, random)];
    const int crossover_point = draw_index(parameter_count - 1, random);
    const int order_flag = trunc_to_int(random.uniform_random() * 2);
    const parameter_set& head = s.population[order_flag == 1 ? first : second];
    const parameter_set& tail = s.population[order_flag == 1 ? second : first];
    for (int g = 0; g < parameter_count; ++g) {
      s.offspring[c][g] = g <= crossover_point ? head[g] : tail[g];
    }
  }
}

// G5. A count of 0..10 gene redraws; per redraw: child, gene, value.
void mutate_offspring(const parameter_set& exact, UniformRandom& random, GeneticSearchState& s) {
  const int mutation_count = draw_index(population_size + 1, random);
  for (int m = 0; m < mutation_count; ++m) {
    const int child = draw_index(population_size, random);
    const int gene = draw_index(parameter_count, random);
    s.offspring[child][gene] = draw_gene(exact[gene], random);
  }
}

// G8. Bubble sort of the pool's functionals; rows stay, pool_order follows.
// Equal ranks never swap, so a population member stays ahead of an equal
// offspring.
void sort_pool(GeneticSearchState& s) {
  for (int pass = 1; pass < pool_size; ++pass) {
    for (int k = 0; k < pool_size - pass; ++k) {
      if (ranks_behind(s.pool_functional[k], s.pool_functional[k + 1])) {
        std::swap(s.pool_functional[k], s.pool_functional[k + 1]);
        std::swap(s.pool_order[k], s.pool_order[k + 1]);
      }
    }
  }
}

// G9. The best 8..10 of the pool survive, best first; each remaining slot
// gets a random member of the worse half, drawn with replacement.
void select_survivors(UniformRandom& random, GeneticSearchState& s) {
  const int m = trunc_to_int((population_size / 4.0) * random.uniform_random());
  const int elite_count = population_size - m;
  for (int i = 0; i < elite_count; ++i) {
    s.population[i] = s.pool[s.pool_order[i]];
    s.population_functional[i] = s.pool_functional[i];
  }
  for (int i = elite_count; i < population_size; ++i) {
    const int k = trunc_to_int((population_size * random.uniform_random()) + population_size);
    s.population[i] = s.pool[s.pool_order[k]];
    s.population_functional[i] = s.pool_functional[k];
  }
}

}  // namespace detail

namespace {
void hold_fixed_gene(const SearchConstraint* constraint, std::array<parameter_set, population_size>& rows) {
  if (constraint == nullptr || constraint->fixed_gene < 0) return;
  for (auto& row : rows) row[constraint->fixed_gene] = constraint->fixed_value;
}
}  // namespace

void run_genetic_search(const parameter_set& exact, const double* variance_estimates,
                        BatchEvaluator& evaluator, UniformRandom& random, GeneticSearchState& s,
                        const SearchHooks& hooks) {
  // 1. Initial population: 40 draws, individual by individual, genes in order.
  for (auto& individual : s.population) {
    for (int g = 0; g < parameter_count; ++g) individual[g] = draw_gene(exact[g], random);
  }
  if (hooks.constraint != nullptr && hooks.constraint->has_start) s.population[0] = hooks.constraint->start;
  hold_fixed_gene(hooks.constraint, s.population);
  // 2. Initial evaluation, as one batch.
  evaluator.evaluate_batch(s.population.data(), population_size, variance_estimates,
                           s.population_functional.data());
  // 3. Initial best: the smallest functional; the population keeps its order.
  double best_functional = s.population_functional[0];
  for (int i = 1; i < population_size; ++i) best_functional = better_of(best_functional, s.population_functional[i]);
  // 4.
  int stagnation_count = 0;
  s.generation_count = 0;
  if (hooks.observer != nullptr) hooks.observer->generation_finished(0, best_functional);
  // 5. Loop test before every generation. Only a slot-0 functional below the
  // tolerance ends the search early; one that is not finite never does.
  while (!(s.population_functional[0] < functional_tolerance) && stagnation_count < stagnation_limit) {
    // 6. One generation.
    detail::compute_selection_shares(s);                // G1
    detail::build_roulette_table(s);                    // G2, G3
    detail::breed_offspring(random, s);                 // G4
    detail::mutate_offspring(exact, random, s);         // G5
    hold_fixed_gene(hooks.constraint, s.offspring);
    evaluator.evaluate_batch(s.offspring.data(), population_size, variance_estimates,
                             s.offspring_functional.data());  // G6
    for (int i = 0; i < population_size; ++i) {       // G7
      s.pool[i] = s.population[i];
      s.pool[population_size + i] = s.offspring[i];
      s.pool_functional[i] = s.population_functional[i];
      s.pool_functional[population_size + i] = s.offspring_functional[i];
    }
    for (int k = 0; k < pool_size; ++k) s.pool_order[k] = k;
    detail::sort_pool(s);                               // G8
    detail::select_survivors(random, s);                // G9
    // G10. Improvement of the best functional.
    const double improvement = improvement_of(s.population_functional[0], best_functional);
    stagnation_count = improvement < improvement_threshold ? stagnation_count + 1 : 0;
    best_functional = s.population_functional[0];
    ++s.generation_count;
    if (hooks.observer != nullptr) hooks.observer->generation_finished(s.generation_count, best_functional);
  }
}

}  // namespace estimator
