// The genetic search's rules, checked with cheap stand-in misfits.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "estimation/genetic_search.h"
#include "test_support.h"

using namespace estimator;
using namespace estimator::detail;

namespace {

using test_support::nan_value;
// Two kinds of test live here: some fill a GeneticSearchState by hand and call one step on it,
// others run the whole search with a StandInEvaluator in place of the real scoring. The steps hand
// data on through the state: population_functional gives selection_share, that gives the roulette
// table, and breed_offspring draws parents from the table. A test that starts midway must
// therefore fill in what the earlier steps would have left. Random numbers come from a
// UniformRandom given a fixed seed, so a failure can be repeated.
constexpr double inf_value = std::numeric_limits<double>::infinity();
using test_support::example_exact_parameters;

// Scores individuals with a chosen function and records what it saw.
class StandInEvaluator final : public BatchEvaluator {
 public:
  // A watched state is held by pointer and read during later batches, so it must outlive the
  // evaluator; null turns the recording off.
  explicit StandInEvaluator(std::function<double(const parameter_set&)> misfit, const GeneticSearchState* watched = nullptr)
      : misfit_(std::move(misfit)), watched_(watched) {}
  // Calls the misfit once per individual, in index order. Tests that count calls rely on this:
  // call 1 is individual 0 of the first batch.
  void evaluate_batch(const parameter_set* individuals, int count, const double*, double* functional) override {
    ++batches;
    // Runs before any scoring, so a counter raised here already has its new value for the whole
    // batch.
    if (on_batch) on_batch();
    // Batch 1 scores the initial population, when slot 0 has no functional yet, so recording
    // starts with batch 2.
    if (watched_ != nullptr && batches > 1) slot_zero_before_offspring.push_back(watched_->population_functional[0]);
    for (int i = 0; i < count; ++i) functional[i] = misfit_(individuals[i]);
  }
  int batches = 0;
  std::function<void()> on_batch;
  std::vector<double> slot_zero_before_offspring;

 private:
  std::function<double(const parameter_set&)> misfit_;
  const GeneticSearchState* watched_;
};

// Is zero at 1.1 times the exact values, not at the values themselves. Genes equal to the exact
// ones give four terms of (-0.1)^2, about 0.04.
double relative_distance(const parameter_set& genes) {
  double sum = 0.0;
  for (int g = 0; g < parameter_count; ++g) {
    const double d = (genes[g] - example_exact_parameters[g] * 1.1) / example_exact_parameters[g];
    sum += d * d;
  }
  return sum;
}

// The generator and state are new on each call, but the evaluator keeps its batch count and
// whatever its misfit captured.
GeneticSearchState run_search(StandInEvaluator& evaluator, int32_t seed = 99) {
  UniformRandom random;
  random.set_random_seed(seed);
  GeneticSearchState state;
  const double unit[3] = {1, 1, 1};
  run_genetic_search(example_exact_parameters, unit, evaluator, random, state);
  return state;
}

// Reads the first population_size entries unchecked, so shares must hold at least that many.
int roulette_size_for(const std::vector<double>& shares) {
  GeneticSearchState state;
  for (int i = 0; i < population_size; ++i) state.selection_share[i] = shares[i];
  build_roulette_table(state);
  return state.roulette_size;
}

TEST(Roulette, TableSizeFollowsTheRoundingNotTheTotal) {
  EXPECT_EQ(roulette_size_for(std::vector<double>(10, 10.0)), 100);
  // Both sets total 100. Nine times 9.2 rounds to 81 and 17.2 to 17, giving 98; nine times 9.6
  // rounds to 90 and 13.6 to 14, giving 104.
  std::vector<double> low(9, 9.2), high(9, 9.6);
  low.push_back(17.2);
  high.push_back(13.6);
  EXPECT_EQ(roulette_size_for(low), 98);
  EXPECT_EQ(roulette_size_for(high), 104);
}

TEST(Roulette, HalfRoundsUpAndSharesBelowOneHalfOwnNoSlot) {
  GeneticSearchState state;
  // Rounds to 3, 0 and 97, so slots 0 to 2 belong to individual 0 and slot 3 is the first of
  // individual 2. Rounding halves to even would give 2 and a table of 99.
  state.selection_share = {2.5, 0.49, 97.01, 0, 0, 0, 0, 0, 0, 0};
  build_roulette_table(state);
  EXPECT_EQ(state.rounded_share[0], 3.0);
  EXPECT_EQ(state.rounded_share[1], 0.0);
  EXPECT_EQ(state.rounded_share[2], 97.0);
  ASSERT_EQ(state.roulette_size, 100);
  EXPECT_EQ(state.roulette_table[2], 0);
  EXPECT_EQ(state.roulette_table[3], 2) << "individual 1 owns no slot";
}

TEST(SelectionShares, AreInversePercentagesWhenEveryFunctionalIsFinite) {
  GeneticSearchState state;
  state.population_functional = {1, 1, 2, 2, 4, 4, 4, 4, 8, 8};
  compute_selection_shares(state);
  double inverse_sum = 0.0;
  // The shares are compared exactly, so the sum must add the reciprocals in slot order; another
  // order may differ in the last bit. Here it is 4.25, and a functional of 1 gets about 23.5
  // percent.
  for (const double f : state.population_functional) inverse_sum = inverse_sum + 1.0 / f;
  for (int i = 0; i < population_size; ++i) {
    EXPECT_EQ(state.selection_share[i], ((1.0 / state.population_functional[i]) * 100.0) / inverse_sum);
  }
}

struct ShareCase {
  const char* name;
  std::array<double, population_size> functional;
  std::array<double, population_size> expected_share;
};

TEST(SelectionShares, NonFiniteAndZeroFunctionalsGiveSoundShares) {
  // Plain inverse shares break down here: 1/0 is infinite and infinity over infinity is NaN, while
  // 1e-307 has the finite reciprocal 1e307 that overflows once multiplied by 100.
  const ShareCase cases[] = {
      {"NaN and infinity own nothing",
       {nan_value, 1, 1, 1, 1, inf_value, 1, 1, 1, 1},
       {0, 12.5, 12.5, 12.5, 12.5, 0, 12.5, 12.5, 12.5, 12.5}},
      {"zero functionals share the roulette equally",
       {3, 0, 5, nan_value, 0, 1, 2, 0, 0, 9},
       {0, 25, 0, 0, 25, 0, 0, 25, 25, 0}},
      {"a vanishing functional whose share alone overflows takes the whole roulette",
       {1, 1, 1, 1, 1e-307, 1, 1, 1, 1, 1},
       {0, 0, 0, 0, 100, 0, 0, 0, 0, 0}},
      {"with no finite functional all ten share",
       {nan_value, nan_value, inf_value, nan_value, nan_value, nan_value, inf_value, nan_value, nan_value, nan_value},
       {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
  };
  for (const auto& c : cases) {
    GeneticSearchState state;
    state.population_functional = c.functional;
    compute_selection_shares(state);
    for (int i = 0; i < population_size; ++i) EXPECT_EQ(state.selection_share[i], c.expected_share[i]) << c.name << ", individual " << i;
    build_roulette_table(state);
    // Ten shares totalling 100 each lose less than one half by rounding, so the table has more
    // than 95 slots. Eight shares of 12.5 round up to 13 each and make 104, the largest table
    // among these cases.
    EXPECT_GE(state.roulette_size, 96) << c.name;
    EXPECT_LE(state.roulette_size, roulette_capacity) << c.name;
  }
}

TEST(PoolSort, IsStableAndPutsNonFiniteValuesLast) {
  GeneticSearchState state;
  state.pool_functional = {5, nan_value, 2, 7, inf_value, 2, 1, 9, 3, 4, 2, 8, 6, 5, 1, 10, 11, 12, 13, 14};
  // Starting from the identity makes the sorted pool_order read as original positions, which is
  // how ties show their order: the three 2s stay as 2, 5, 10.
  for (int k = 0; k < pool_size; ++k) state.pool_order[k] = k;
  sort_pool(state);
  const std::array<int, pool_size> expected_order = {6, 14, 2, 5, 10, 8, 9, 0, 13, 12, 3, 11, 7, 15, 16, 17, 18, 19, 1, 4};
  EXPECT_EQ(state.pool_order, expected_order);
  // NaN precedes infinity only because it stood earlier in the pool; the two are not ranked
  // against each other. NaN equals nothing, itself included, hence isnan.
  EXPECT_TRUE(std::isnan(state.pool_functional[18]));
  EXPECT_EQ(state.pool_functional[19], inf_value);
}

TEST(Crossover, EveryChildIsAHeadOfOneParentAndATailOfAnother) {
  GeneticSearchState state;
  for (int i = 0; i < population_size; ++i) {
    for (int g = 0; g < parameter_count; ++g) state.population[i][g] = 10 * i + g;  // gene value names its row
  }
  state.selection_share.fill(10.0);
  build_roulette_table(state);
  UniformRandom random;
  random.set_random_seed(31);
  // The generator runs on from round to round, so the rounds see different parents and cuts.
  for (int generation = 0; generation < 50; ++generation) {
    breed_offspring(random, state);
    for (const auto& child : state.offspring) {
      int switches = 0;
      for (int g = 0; g < parameter_count; ++g) {
        EXPECT_EQ(static_cast<int>(child[g]) % 10, g) << "genes keep their position";
        // The tens digit is the parent row and the units digit the gene: a child 30, 31, 72, 73
        // changes from row 3 to row 7 once.
        if (g > 0 && static_cast<int>(child[g]) / 10 != static_cast<int>(child[g - 1]) / 10) ++switches;
      }
      EXPECT_LE(switches, 1);
    }
  }
}

TEST(Crossover, SameParentTwiceGivesACopy) {
  GeneticSearchState state;
  state.population[4] = {1, 2, 3, 4};
  // One individual owns all 100 slots, so both parents of each child must be row 4.
  state.selection_share = {0, 0, 0, 0, 100, 0, 0, 0, 0, 0};
  build_roulette_table(state);
  UniformRandom random;
  random.set_random_seed(8);
  breed_offspring(random, state);
  for (const auto& child : state.offspring) EXPECT_EQ(child, state.population[4]);
}

TEST(Survivors, EliteComesFirstAndTheRestFromTheWorseHalf) {
  UniformRandom random;
  random.set_random_seed(3);
  for (int trial = 0; trial < 200; ++trial) {
    GeneticSearchState state;
    for (int k = 0; k < pool_size; ++k) {
      // The first gene repeats the functional, so a row copied without its functional shows up
      // below.
      state.pool[k] = {static_cast<double>(k), 0, 0, 0};
      state.pool_functional[k] = k;  // already sorted
      state.pool_order[k] = k;
    }
    select_survivors(random, state);
    // Counts the leading rows still in sorted place. Rows from the worse half hold 10 or more and
    // can never equal a slot index of 0 to 9, so they end the count.
    int elite = 0;
    while (elite < population_size && state.population[elite][0] == elite) ++elite;
    EXPECT_GE(elite, 8);
    for (int i = elite; i < population_size; ++i) {
      EXPECT_GE(state.population_functional[i], 10);
      EXPECT_EQ(state.population[i][0], state.population_functional[i]) << "row and functional travel together";
    }
  }
}

TEST(GeneticSearch, StopsBeforeTheFirstGenerationWhenSlotZeroIsBelowTheTolerance) {
  int calls = 0;
  // The first call scores slot 0 and the later ones score better, so a search that sorted before
  // testing the tolerance would show 0.00001 in slot 0.
  StandInEvaluator evaluator([&](const parameter_set&) { return ++calls == 1 ? 0.00009 : 0.00001; });
  const GeneticSearchState state = run_search(evaluator);
  EXPECT_EQ(state.generation_count, 0);
  EXPECT_EQ(evaluator.batches, 1);
  EXPECT_EQ(state.population_functional[0], 0.00009) << "slot 0 stays the first drawn individual";
}

TEST(GeneticSearch, ASlotZeroOfExactlyTheToleranceLetsAGenerationRun) {
  // The constant score never improves, so this run goes on until it stagnates; only the strictness
  // of the tolerance test matters here.
  StandInEvaluator evaluator([](const parameter_set&) { return functional_tolerance; });
  const GeneticSearchState state = run_search(evaluator);
  EXPECT_GT(state.generation_count, 0);
}

TEST(GeneticSearch, EndsAfterFiveHundredStagnantGenerations) {
  StandInEvaluator evaluator([](const parameter_set&) { return 1.0; });
  const GeneticSearchState state = run_search(evaluator);
  EXPECT_EQ(state.generation_count, stagnation_limit);
}

TEST(GeneticSearch, OnlyAnImprovementOfAtLeastTheThresholdRestartsTheStagnationCount) {
  // The first offspring batch improves the best once: by 1e-6 the search
  // needs 1 + 500 generations, by 1e-9 the drop counts as stagnant.
  for (const auto& [drop, expected_generations] : {std::pair{1e-6, 1 + stagnation_limit}, std::pair{1e-9, stagnation_limit}}) {
    int batch = 0;
    // Only batch 2, the first offspring, scores lower. The init-capture is needed because C++17
    // lambdas cannot capture a structured binding directly.
    StandInEvaluator evaluator([&, drop = drop](const parameter_set&) { return batch == 2 ? 1.0 - drop : 1.0; });
    evaluator.on_batch = [&] { ++batch; };
    const GeneticSearchState state = run_search(evaluator);
    EXPECT_EQ(state.generation_count, expected_generations) << "drop " << drop;
  }
}

TEST(GeneticSearch, SlotZeroNeverWorsensAndTheResultIsTheBestFound) {
  // Serves as both the search's own state and the watched one, which is why run_search, with its
  // private state, is not used.
  GeneticSearchState observed;
  StandInEvaluator evaluator(relative_distance, &observed);
  UniformRandom random;
  random.set_random_seed(2024);
  const double unit[3] = {1, 1, 1};
  run_genetic_search(example_exact_parameters, unit, evaluator, random, observed);
  // Without enough records the loop below would pass while comparing nothing.
  ASSERT_GT(evaluator.slot_zero_before_offspring.size(), 10u);
  // Entry 0 dates from before any survivors were chosen, so the comparison begins with entries 1
  // and 2.
  for (size_t g = 2; g < evaluator.slot_zero_before_offspring.size(); ++g) {
    EXPECT_LE(evaluator.slot_zero_before_offspring[g], evaluator.slot_zero_before_offspring[g - 1]);
  }
  for (const double f : observed.population_functional) EXPECT_LE(observed.population_functional[0], f);
  EXPECT_LT(observed.population_functional[0], 0.01) << "the search converges on a smooth misfit";
}

TEST(GeneticSearch, GenesStayInsideTheSearchRange) {
  StandInEvaluator evaluator(relative_distance);
  const GeneticSearchState state = run_search(evaluator, 17);
  for (const auto& individual : state.population) {
    for (int g = 0; g < parameter_count; ++g) {
      // The bounds suit positive exact values; a negative one would swap them.
      EXPECT_GE(individual[g], 0.5 * example_exact_parameters[g]);
      EXPECT_LE(individual[g], 1.5 * example_exact_parameters[g]);
    }
  }
}

TEST(GeneticSearch, NonFiniteFunctionalsNeverBecomeTheResultWhileAFiniteOneExists) {
  // Most of the range "diverges": only lambda_1 below its exact value scores.
  StandInEvaluator evaluator([](const parameter_set& p) { return p[0] < example_exact_parameters[0] ? relative_distance(p) : nan_value; });
  // One evaluator serves all seeds, which is sound because its misfit remembers nothing between
  // calls.
  for (const int32_t seed : {1, 2, 3, 4, 5}) {
    const GeneticSearchState state = run_search(evaluator, seed);
    EXPECT_TRUE(std::isfinite(state.population_functional[0])) << "seed " << seed;
    // Only such a gene can have a finite score, so this also shows that row 0 belongs to
    // functional 0.
    EXPECT_LT(state.population[0][0], example_exact_parameters[0]);
  }
}

TEST(GeneticSearch, EndsEvenWhenNoFunctionalIsEverFinite) {
  // NaN is never below the tolerance, which leaves stagnation as the only way to end.
  StandInEvaluator evaluator([](const parameter_set&) { return nan_value; });
  const GeneticSearchState state = run_search(evaluator);
  EXPECT_EQ(state.generation_count, stagnation_limit);
  EXPECT_TRUE(std::isnan(state.population_functional[0]));
}

TEST(GeneticSearch, AZeroFunctionalInTheInitialPopulationIsBredFromAndKept) {
  int calls = 0;
  // The fifth call is slot 4 of the initial population, so slot 0 does not stop the search at
  // once. The zero then sorts to the front and ends it after one generation.
  StandInEvaluator evaluator([&](const parameter_set& p) { return ++calls == 5 ? 0.0 : 1.0 + p[0]; });
  const GeneticSearchState state = run_search(evaluator);
  EXPECT_EQ(state.generation_count, 1) << "the perfect fit reaches slot 0 after one generation";
  EXPECT_EQ(state.population_functional[0], 0.0);
}

}  // namespace
