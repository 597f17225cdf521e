#include "estimation/genetic_search.h"

#include <cmath>
#include <cstdint>

#include "estimation/genetic_generations.h"

namespace estimator {

namespace {

using genetic::better_of;
using genetic::trunc_to_int;

bool is_finite(double x) { return std::isfinite(x); }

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

// G4 and G5, shared with a model file's search.
void breed_offspring(UniformRandom& random, GeneticSearchState& s) {
  genetic::breed(s, s.population, s.offspring, parameter_count, random);
}

void mutate_offspring(const parameter_set& exact, UniformRandom& random, GeneticSearchState& s) {
  genetic::mutate(s.offspring, parameter_count, random, [&](int gene) { return draw_gene(exact[gene], random); });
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

// G9, shared with a model file's search.
void select_survivors(UniformRandom& random, GeneticSearchState& s) { genetic::select(s, s.pool, s.population, random); }

}  // namespace detail

void run_genetic_search(const parameter_set& exact, const double* variance_estimates,
                        BatchEvaluator& evaluator, UniformRandom& random, GeneticSearchState& s,
                        const SearchHooks& hooks) {
  const SearchConstraint* constraint = hooks.constraint;
  // A profile's search may start from a given point and hold one gene.
  const auto hold = [constraint](std::array<parameter_set, population_size>& rows, bool initial) {
    if (constraint == nullptr) return;
    genetic::hold_genes(rows, initial, constraint->has_start ? &constraint->start : nullptr, constraint->fixed_gene,
                        constraint->fixed_value);
  };
  const auto evaluate = [&](const std::array<parameter_set, population_size>& rows, double* functional) {
    evaluator.evaluate_batch(rows.data(), population_size, variance_estimates, functional);
  };
  genetic::run_search(s, genetic::SearchRows<decltype(s.population), decltype(s.pool)>{s.population, s.offspring, s.pool},
                      parameter_count, random, [&](int g) { return draw_gene(exact[g], random); }, evaluate, hold,
                      hooks.observer);
}

}  // namespace estimator
