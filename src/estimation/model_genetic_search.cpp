/*
 * Searches a model's parameter box with a genetic algorithm and scores whole populations in
 * batches, several integrations side by side and optionally on several threads. Each generation
 * turns the current scores into a roulette table, breeds and mutates offspring, scores them, and
 * selects the next population from parents and offspring together. Random numbers are drawn only
 * in the search itself and not during scoring, so the number of threads does not alter the
 * sequence of draws. That sequence determines the run, so adding, dropping or reordering a draw
 * changes everything after it. Selection leaves the best individual in slot 0, where the loop test
 * and the improvement measure look for it.
 */
#include "estimation/model_genetic_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace estimator {

namespace {

constexpr int lanes = ModelModule::lane_count;

int32_t trunc_to_int(double x) { return static_cast<int32_t>(x); }
// Truncation maps a draw u in [0, 1) to 0 .. n - 1: n = 5 and u = 0.79 give 3.95, hence 3.
int32_t draw_index(double n, UniformRandom& random) { return trunc_to_int(n * random.uniform_random()); }
double better_of(double a, double b) { return ranks_behind(a, b) ? b : a; }
double improvement_of(double best_now, double best_before) {
  // A best value that is still non-finite counts as no progress. Plain subtraction could give NaN
  // here, which is not below the threshold and would keep resetting the stagnation count.
  if (!std::isfinite(best_now)) return 0.0;
  // The first finite value after a non-finite one counts as an unlimited improvement and so
  // restarts the stagnation count.
  if (!std::isfinite(best_before)) return HUGE_VAL;
  return std::fabs(best_now - best_before);
}

// G4. One-point crossover; four draws per child: first parent, second
// parent, crossover point (0 .. P - 2), order flag.
void breed(UniformRandom& random, ModelSearchState& s, int p_count) {
  const GeneticSearchState& r = s.ranks;
  for (int c = 0; c < population_size; ++c) {
    // Each draw has its own statement, which fixes their order. Both parents come from the same
    // table, so they can be the same individual.
    const int first = r.roulette_table[static_cast<size_t>(draw_index(r.roulette_size, random))];
    const int second = r.roulette_table[static_cast<size_t>(draw_index(r.roulette_size, random))];
    const int crossover_point = draw_index(p_count - 1, random);
    const int order_flag = trunc_to_int(random.uniform_random() * 2);
    const std::vector<double>& head = s.population[static_cast<size_t>(order_flag == 1 ? first : second)];
    const std::vector<double>& tail = s.population[static_cast<size_t>(order_flag == 1 ? second : first)];
    for (int g = 0; g < p_count; ++g) {
      // Writes to the offspring only, leaving the parents intact for later children. With 4
      // parameters and crossover point 1, genes 0 and 1 come from head and genes 2 and 3 from
      // tail; since the point is at most P - 2, the last gene comes from tail whenever there are
      // two or more.
      s.offspring[static_cast<size_t>(c)][static_cast<size_t>(g)] = g <= crossover_point ? head[static_cast<size_t>(g)] : tail[static_cast<size_t>(g)];
    }
  }
}

// G5. A count of 0..10 gene redraws; per redraw: child, gene, value.
void mutate(const ModelContext& context, const std::vector<double>& exact, UniformRandom& random, ModelSearchState& s,
            int p_count) {
  const int mutation_count = draw_index(population_size + 1, random);
  for (int m = 0; m < mutation_count; ++m) {
    const int child = draw_index(population_size, random);
    const int gene = draw_index(p_count, random);
    // The same gene can be hit twice, in which case the later draw stands. Only offspring are
    // changed, so the scores of the current population remain valid.
    s.offspring[static_cast<size_t>(child)][static_cast<size_t>(gene)] = draw_model_gene(context, exact, static_cast<size_t>(gene), random);
  }
}

// G9. The best 8..10 of the pool survive, best first; each remaining slot
// gets a random member of the worse half, drawn with replacement.
void select(UniformRandom& random, ModelSearchState& s) {
  GeneticSearchState& r = s.ranks;
  // With a population of 10, a draw of 0.9 gives 2.5 * 0.9 = 2.25, hence 2 random slots and 8
  // elite ones.
  const int m = trunc_to_int((population_size / 4.0) * random.uniform_random());
  const int elite_count = population_size - m;
  for (int i = 0; i < elite_count; ++i) {
    // sort_pool leaves the individuals where they are: pool_order maps a rank to a pool slot,
    // while pool_functional is already in rank order and is indexed by the rank itself.
    s.population[static_cast<size_t>(i)] = s.pool[static_cast<size_t>(r.pool_order[static_cast<size_t>(i)])];
    r.population_functional[static_cast<size_t>(i)] = r.pool_functional[static_cast<size_t>(i)];
  }
  for (int i = elite_count; i < population_size; ++i) {
    // Adding the population size moves the rank into the second half: for 10 individuals, a draw
    // of 0.35 gives rank 13.
    const int k = trunc_to_int((population_size * random.uniform_random()) + population_size);
    s.population[static_cast<size_t>(i)] = s.pool[static_cast<size_t>(r.pool_order[static_cast<size_t>(k)])];
    r.population_functional[static_cast<size_t>(i)] = r.pool_functional[static_cast<size_t>(k)];
  }
}

}  // namespace

// One thread's lanes: the eight integrations side by side, the start of
// each, their parameters, and one lane's columns at the plan's indices.
struct ModelBatchEvaluator::LaneBuffers {
  ModelTrajectory lanes;  // states x (columns * 8)
  ModelTrajectory single;
  std::vector<double> initial, parameters;
  ModelScratch scratch;
};

ModelBatchEvaluator::ModelBatchEvaluator(const ModelContext& context, int thread_count) : context_(context) {
  // A thread beyond one per individual would have nothing to score.
  const int threads = std::min(resolve_thread_count(thread_count), population_size);
  const int states = static_cast<int>(context.model->states.size());
  for (int t = 0; t < threads; ++t) {
    auto b = std::make_unique<LaneBuffers>();
    b->lanes.resize(states, (context.model->steps + 1) * lanes);
    b->single.resize(states, context.model->steps + 1);
    b->initial.resize(static_cast<size_t>(states) * lanes);
    for (int r = 0; r < states; ++r) {
      // Every lane starts from the same state, so this layout, state by state with the lanes
      // adjacent, is filled once and reused by all batches.
      for (int l = 0; l < lanes; ++l) b->initial[static_cast<size_t>(r * lanes + l)] = context.initial_state[static_cast<size_t>(r)];
    }
    b->parameters.resize(static_cast<size_t>(context.parameter_count()) * lanes);
    shares_.push_back(std::move(b));
  }
  if (threads > 1) pool_ = std::make_unique<WorkerPool>(threads);
}

// Defined here, where LaneBuffers is a complete type, as deleting the owned buffers requires.
ModelBatchEvaluator::~ModelBatchEvaluator() = default;

void ModelBatchEvaluator::evaluate(const std::vector<double>* individuals, int count, const double* variances,
                                   double* functional) {
  const int threads = thread_count();
  if (pool_ == nullptr) {
    evaluate_share(*shares_[0], individuals, 0, count, variances, functional);
    return;
  }
  // Thread t scores individuals [t * count / T, (t + 1) * count / T).
  auto task = [&](int t) noexcept {
    // The ranges neither overlap nor leave gaps: 10 individuals on 4 threads split at 0, 2, 5, 7
    // and 10. Each thread uses its own buffers and writes its own entries of functional, so no
    // lock is needed.
    evaluate_share(*shares_[static_cast<size_t>(t)], individuals, t * count / threads, (t + 1) * count / threads,
                   variances, functional);
  };
  pool_->run(task);
}

void ModelBatchEvaluator::evaluate_share(LaneBuffers& b, const std::vector<double>* individuals, int begin, int end,
                                         const double* variances, double* functional) const {
  const int p_count = context_.parameter_count();
  for (int first = begin; first < end; first += lanes) {
    // 1. Up to eight individuals side by side; spare lanes repeat the first.
    for (int l = 0; l < lanes; ++l) {
      // For individuals 0 to 9, the second round starts at 8: lanes 0 and 1 take 8 and 9, and the
      // other six repeat 8. This gives every lane real parameters, and the scoring loop below
      // ignores the repeats.
      const std::vector<double>& x = individuals[first + (first + l < end ? l : 0)];
      for (int g = 0; g < p_count; ++g) b.parameters[static_cast<size_t>(g * lanes + l)] = x[static_cast<size_t>(g)];
    }
    context_.module->integrate_lanes(b.initial.data(), b.parameters.data(), context_.model->steps,
                                     context_.model->final_time, b.lanes.rows.data());
    // 2. Each lane's columns at the plan's indices, scored as the scalar
    //    path scores them.
    for (int l = 0; l < lanes && first + l < end; ++l) {
      for (int r = 0; r < b.lanes.states; ++r) {
        // Lanes are interleaved within a row, so with eight lanes column 3 of lane 2 is at 3 * 8 +
        // 2 = 26. Only the plan's columns are copied; the others may be stale, which is harmless
        // because model_functional reads the plan's columns alone.
        for (const int j : context_.plan) b.single.rows[static_cast<size_t>(r)][j] = b.lanes.row(r)[j * lanes + l];
      }
      functional[first + l] = model_functional(context_, b.single, variances, b.scratch);
    }
  }
}

double draw_model_gene(const ModelContext& context, const std::vector<double>& exact, size_t j,
                       UniformRandom& random) {
  if (context.lower_bounds.empty()) return draw_gene(exact[j], random);
  const double u = random.uniform_random();
  // Maps the draw linearly onto the box: bounds 2 and 6 with u = 0.25 give 3.
  return context.lower_bounds[j] + ((context.upper_bounds[j] - context.lower_bounds[j]) * u);
}

void run_model_genetic_search(const std::vector<double>& exact, const double* variances,
                              ModelBatchEvaluator& evaluator, UniformRandom& random, ModelSearchState& s,
                              SearchObserver* observer) {
  const int p_count = static_cast<int>(exact.size());
  GeneticSearchState& r = s.ranks;
  // 1. Initial population: individual by individual, genes in order.
  for (auto& individual : s.population) {
    individual.resize(static_cast<size_t>(p_count));
    for (int g = 0; g < p_count; ++g) individual[static_cast<size_t>(g)] = draw_model_gene(evaluator.context(), exact, static_cast<size_t>(g), random);
  }
  // breed assigns genes by index and does not resize, so the children need their full length
  // beforehand.
  for (auto& child : s.offspring) child.resize(static_cast<size_t>(p_count));
  // 2. Initial evaluation, as one batch.
  evaluator.evaluate(s.population.data(), population_size, variances, r.population_functional.data());
  // 3. Initial best: the smallest functional; the population keeps its order.
  double best_functional = r.population_functional[0];
  for (int i = 1; i < population_size; ++i) best_functional = better_of(best_functional, r.population_functional[static_cast<size_t>(i)]);
  // 4.
  int stagnation_count = 0;
  r.generation_count = 0;
  if (observer != nullptr) observer->generation_finished(0, best_functional);
  // 5. Loop test before every generation.
  while (!(r.population_functional[0] < functional_tolerance) && stagnation_count < stagnation_limit) {
    // 6. One generation.
    detail::compute_selection_shares(r);  // G1
    detail::build_roulette_table(r);      // G2, G3
    breed(random, s, p_count);            // G4
    mutate(evaluator.context(), exact, random, s, p_count);  // G5
    evaluator.evaluate(s.offspring.data(), population_size, variances, r.offspring_functional.data());  // G6
    for (int i = 0; i < population_size; ++i) {  // G7
      s.pool[static_cast<size_t>(i)] = s.population[static_cast<size_t>(i)];
      s.pool[static_cast<size_t>(population_size + i)] = s.offspring[static_cast<size_t>(i)];
      // Parents bring their known scores into the pool, so only offspring are integrated in a
      // generation.
      r.pool_functional[static_cast<size_t>(i)] = r.population_functional[static_cast<size_t>(i)];
      r.pool_functional[static_cast<size_t>(population_size + i)] = r.offspring_functional[static_cast<size_t>(i)];
    }
    // The order must start as the identity again, because the previous generation's sort left its
    // own permutation here.
    for (int k = 0; k < pool_size; ++k) r.pool_order[static_cast<size_t>(k)] = k;
    detail::sort_pool(r);  // G8
    select(random, s);     // G9
    // G10. Improvement of the best functional.
    const double improvement = improvement_of(r.population_functional[0], best_functional);
    // Counts consecutive generations with too little improvement; a single sufficient one sets it
    // back to 0.
    stagnation_count = improvement < improvement_threshold ? stagnation_count + 1 : 0;
    best_functional = r.population_functional[0];
    ++r.generation_count;
    if (observer != nullptr) observer->generation_finished(r.generation_count, best_functional);
  }
}

}  // namespace estimator
