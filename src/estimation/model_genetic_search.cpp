/*
 * Scores whole populations of parameter sets for a genetic search and connects the model to the
 * generic search loop. Each batch is split into contiguous shares, one per thread, and a share
 * integrates its individuals in side-by-side lanes before scoring each lane with the ordinary
 * model functional. Adaptive models skip the lanes and are evaluated one individual at a time.
 * Each thread works on its own buffers and its own range of results, so the shares need no
 * locking.
 */
#include "estimation/model_genetic_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "estimation/genetic_generations.h"

namespace estimator {

namespace {

constexpr int lanes = ModelModule::lane_count;
constexpr int wide_lanes = ModelModule::wide_lane_count;

}  // namespace

// One thread's lanes: eight or sixteen integrations side by side, the start
// of each (in either width), their parameters, their states at the plan's
// indices, and one lane's columns there.
struct ModelBatchEvaluator::LaneBuffers {
  // In the first three arrays the lanes of one quantity lie next to each other; samples adds an
  // outer level per plan index, then state, then lane.
  std::vector<double> initial, wide_initial, parameters, samples;
  // Has the full grid's shape so that the scalar functional can read it, though only the plan's
  // columns are ever filled.
  ModelTrajectory single;
  ModelScratch scratch;
};

ModelBatchEvaluator::ModelBatchEvaluator(const ModelContext& context, int thread_count) : context_(context) {
  // Threads beyond the population size would have no individual to score, so the count is capped
  // there.
  const int threads = std::min(resolve_thread_count(thread_count), population_size);
  const auto states = static_cast<size_t>(context.model->states.size());
  for (int t = 0; t < threads; ++t) {
    auto b = std::make_unique<LaneBuffers>();
    if (!is_adaptive_model(context)) {  // a cvodes model: one integration per individual, no lanes
      b->single.resize(static_cast<int>(states), context.model->steps + 1);
      for (size_t r = 0; r < states; ++r) {
        // Repeats each state's start once per lane, giving eight copies of state 0, then eight of
        // state 1, and so on.
        b->initial.insert(b->initial.end(), lanes, context.initial_state[r]);
        b->wide_initial.insert(b->wide_initial.end(), wide_lanes, context.initial_state[r]);
      }
      // Sized for the wide width; a narrow batch uses the front part of the same buffers.
      b->parameters.resize(static_cast<size_t>(context.parameter_count()) * wide_lanes);
      b->samples.resize(static_cast<size_t>(context.plan.count) * states * wide_lanes);
    }
    shares_.push_back(std::move(b));
  }
  if (threads > 1) pool_ = std::make_unique<WorkerPool>(threads);
}

// Defined here, where LaneBuffers is a complete type, because destroying the owned buffers
// requires its full definition.
ModelBatchEvaluator::~ModelBatchEvaluator() = default;

void ModelBatchEvaluator::evaluate_batch(const std::vector<double>* individuals, int count, const double* variances,
                                         double* functional) {
  const int threads = thread_count();
  if (pool_ == nullptr) {
    evaluate_share(*shares_[0], individuals, 0, count, variances, functional);
    return;
  }
  // Thread t scores individuals [t * count / T, (t + 1) * count / T).
  auto task = [&](int t) noexcept {
    // Multiplying before dividing leaves no gaps: 50 individuals on 4 threads split at 0, 12, 25,
    // 37 and 50. The task is noexcept, so an exception escaping from a share ends the program.
    evaluate_share(*shares_[static_cast<size_t>(t)], individuals, t * count / threads, (t + 1) * count / threads,
                   variances, functional);
  };
  pool_->run(task);
}

void ModelBatchEvaluator::evaluate_share(LaneBuffers& b, const std::vector<double>* individuals, int begin, int end,
                                         const double* variances, double* functional) const {
  if (is_adaptive_model(context_)) {
    // A failed integration leaves the trajectory NaN: a non-finite functional.
    for (int i = begin; i < end; ++i) {
      functional[i] = evaluate_model_parameters(context_, individuals[i].data(), variances, b.scratch);
    }
    return;
  }
  const SamplingPlan& plan = context_.plan;
  for (int first = begin; first < end;) {
    // 1. Up to sixteen individuals side by side (eight when that is enough);
    //    spare lanes repeat the first. Only the plan's indices are kept.
    const int width = end - first > lanes ? wide_lanes : lanes;
    for (int l = 0; l < width; ++l) {
      // With 20 individuals left, the first pass takes 16 lanes and the second takes 8, of which 4
      // repeat that pass's first individual. The repeats give the spare lanes valid input, and
      // their results are not scored.
      put_model_in_lane(individuals[first + (first + l < end ? l : 0)], l, width, b.parameters.data());
    }
    if (width == lanes) {
      context_.module->integrate_lanes_at(b.initial.data(), b.parameters.data(), context_.model->steps,
                                          context_.model->final_time, plan.indices.data(), plan.count,
                                          b.samples.data());
    } else {
      context_.module->integrate_wide_lanes_at(b.wide_initial.data(), b.parameters.data(), context_.model->steps,
                                               context_.model->final_time, plan.indices.data(), plan.count,
                                               b.samples.data());
    }
    // 2. Each lane scored as the scalar path scores it.
    for (int l = 0; l < width && first + l < end; ++l) {
      functional[first + l] = model_sampled_lane_functional(context_, plan.indices.data(), plan.count,
                                                            b.samples.data(), width, l, variances, b.single, b.scratch);
    }
    // May step past `end` after a partly filled batch, which simply ends the loop.
    first += width;
  }
}

void put_model_in_lane(const std::vector<double>& individual, int lane, int width, double* parameters) {
  for (size_t g = 0; g < individual.size(); ++g) {
    // At width 8, gene 2 of lane 3 goes to slot 2 * 8 + 3 = 19. The width must match the
    // integration that reads the array.
    parameters[g * static_cast<size_t>(width) + static_cast<size_t>(lane)] = individual[g];
  }
}

// Copies one lane's samples back into a scalar trajectory and scores it with model_functional.
// Columns outside the plan may hold stale numbers, which does no harm because the functional reads
// the plan's columns alone.
double model_sampled_lane_functional(const ModelContext& context, const int* sample_indices, int sample_count,
                                     const double* samples, int width, int lane, const double* variances,
                                     ModelTrajectory& single, ModelScratch& scratch) {
  const int states = single.states;
  for (const int j : context.plan) {
    // The binary search needs ascending sample indices that contain every index of the plan; a
    // missing one would silently select the next larger sample.
    const auto s = static_cast<size_t>(std::lower_bound(sample_indices, sample_indices + sample_count, j) - sample_indices);
    const double* sample = samples + s * static_cast<size_t>(states) * static_cast<size_t>(width);
    // With 2 states and width 8, sample 1 starts at 16, so state 1 of lane 3 is read from 16 + 8 +
    // 3 = 27.
    for (int r = 0; r < states; ++r) single.rows[static_cast<size_t>(r)][j] = sample[r * width + lane];
  }
  return model_functional(context, single, variances, scratch);
}

double draw_model_gene(const ModelContext& context, const std::vector<double>& exact, size_t j,
                       UniformRandom& random) {
  if (context.lower_bounds.empty()) return draw_gene(exact[j], random);
  const double u = random.uniform_random();
  // Maps a draw linearly onto the bounds: from 1 to 3, u = 0.25 gives 1.5.
  return context.lower_bounds[j] + ((context.upper_bounds[j] - context.lower_bounds[j]) * u);
}

void run_model_genetic_search(const ModelContext& context, const std::vector<double>& exact, const double* variances,
                              ModelIndividualEvaluator& evaluator, UniformRandom& random, ModelSearchState& s,
                              SearchObserver* observer, const ModelSearchConstraint* constraint) {
  const int p_count = static_cast<int>(exact.size());
  // The rows get their gene count before the search starts, because the loop and the lane filling
  // both take one gene per parameter.
  for (auto& individual : s.population) individual.resize(static_cast<size_t>(p_count));
  for (auto& child : s.offspring) child.resize(static_cast<size_t>(p_count));
  const auto evaluate = [&](const std::array<std::vector<double>, population_size>& rows, double* functional) {
    evaluator.evaluate_batch(rows.data(), population_size, variances, functional);
  };
  const auto draw = [&](int g) { return draw_model_gene(context, exact, static_cast<size_t>(g), random); };
  const auto hold = [constraint](std::array<std::vector<double>, population_size>& rows, bool initial) {
    if (constraint == nullptr) return;
    // An empty start is passed on as null, so a constraint can fix a gene without supplying a
    // starting individual.
    genetic::hold_genes(rows, initial, constraint->start.empty() ? nullptr : &constraint->start,
                        constraint->fixed_gene, constraint->fixed_value);
  };
  genetic::run_search(s.ranks, genetic::SearchRows<decltype(s.population), decltype(s.pool)>{s.population, s.offspring, s.pool},
                      p_count, random, draw, evaluate, hold, observer);
}

}  // namespace estimator
