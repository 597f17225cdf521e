#include "estimation/model_genetic_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "estimation/genetic_generations.h"

namespace estimator {

namespace {

constexpr int lanes = ModelModule::lane_count;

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
  const int threads = std::min(resolve_thread_count(thread_count), population_size);
  const int states = static_cast<int>(context.model->states.size());
  for (int t = 0; t < threads; ++t) {
    auto b = std::make_unique<LaneBuffers>();
    if (!is_adaptive_model(context)) {  // a cvodes model: one integration per individual, no lanes
      b->lanes.resize(states, (context.model->steps + 1) * lanes);
      b->single.resize(states, context.model->steps + 1);
      b->initial.resize(static_cast<size_t>(states) * lanes);
      for (int r = 0; r < states; ++r) {
        for (int l = 0; l < lanes; ++l) b->initial[static_cast<size_t>(r * lanes + l)] = context.initial_state[static_cast<size_t>(r)];
      }
      b->parameters.resize(static_cast<size_t>(context.parameter_count()) * lanes);
    }
    shares_.push_back(std::move(b));
  }
  if (threads > 1) pool_ = std::make_unique<WorkerPool>(threads);
}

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
  for (int first = begin; first < end; first += lanes) {
    // 1. Up to eight individuals side by side; spare lanes repeat the first.
    for (int l = 0; l < lanes; ++l) put_model_in_lane(individuals[first + (first + l < end ? l : 0)], l, b.parameters.data());
    context_.module->integrate_lanes(b.initial.data(), b.parameters.data(), context_.model->steps,
                                     context_.model->final_time, b.lanes.rows.data());
    // 2. Each lane scored as the scalar path scores it.
    for (int l = 0; l < lanes && first + l < end; ++l) {
      functional[first + l] = model_lane_functional(context_, b.lanes.rows.data(), lanes, l, variances, b.single, b.scratch);
    }
  }
}

void put_model_in_lane(const std::vector<double>& individual, int lane, double* parameters) {
  for (size_t g = 0; g < individual.size(); ++g) parameters[g * lanes + static_cast<size_t>(lane)] = individual[g];
}

double model_lane_functional(const ModelContext& context, const double* const* lane_rows, int width, int lane,
                             const double* variances, ModelTrajectory& single, ModelScratch& scratch) {
  for (int r = 0; r < single.states; ++r) {
    for (const int j : context.plan) single.rows[static_cast<size_t>(r)][j] = lane_rows[r][j * width + lane];
  }
  return model_functional(context, single, variances, scratch);
}

double draw_model_gene(const ModelContext& context, const std::vector<double>& exact, size_t j,
                       UniformRandom& random) {
  if (context.lower_bounds.empty()) return draw_gene(exact[j], random);
  const double u = random.uniform_random();
  return context.lower_bounds[j] + ((context.upper_bounds[j] - context.lower_bounds[j]) * u);
}

void run_model_genetic_search(const ModelContext& context, const std::vector<double>& exact, const double* variances,
                              ModelIndividualEvaluator& evaluator, UniformRandom& random, ModelSearchState& s,
                              SearchObserver* observer, const ModelSearchConstraint* constraint) {
  const int p_count = static_cast<int>(exact.size());
  for (auto& individual : s.population) individual.resize(static_cast<size_t>(p_count));
  for (auto& child : s.offspring) child.resize(static_cast<size_t>(p_count));
  const auto evaluate = [&](const std::array<std::vector<double>, population_size>& rows, double* functional) {
    evaluator.evaluate_batch(rows.data(), population_size, variances, functional);
  };
  const auto draw = [&](int g) { return draw_model_gene(context, exact, static_cast<size_t>(g), random); };
  const auto hold = [constraint](std::array<std::vector<double>, population_size>& rows, bool initial) {
    if (constraint == nullptr) return;
    genetic::hold_genes(rows, initial, constraint->start.empty() ? nullptr : &constraint->start,
                        constraint->fixed_gene, constraint->fixed_value);
  };
  genetic::run_search(s.ranks, genetic::SearchRows<decltype(s.population), decltype(s.pool)>{s.population, s.offspring, s.pool},
                      p_count, random, draw, evaluate, hold, observer);
}

}  // namespace estimator
