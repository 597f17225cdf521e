// Members of a packed evaluation group, each on its own thread, against the
// scalar reference and the one-at-a-time path, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "estimation/packed_evaluation.h"
#include "estimation/packed_model_rounds.h"
#include "estimation/parallel_evaluator.h"
#include "estimation/scalar_evaluator.h"
#include "experiment/experiment.h"
#include "experiment/model_experiment.h"
#include "measurements/even_plan.h"
#include "random/uniform_random.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::MeasuredFixture;
using test_support::supported_targets;

// A member's scripted batches: sizes 1..10, its own variances, and as many
// batches as `rounds` (so members leave the group at different rounds).
struct MemberScript {
  // Not owned: the fixture must outlive every script that points to it.
  const MeasuredFixture* fixture;
  int rounds;
  // Fixes both the genes drawn and the batch sizes.
  int32_t seed;
};

// One call's input and output: functional has one entry per individual, in the same order.
struct Batch {
  std::vector<parameter_set> individuals;
  double variances[observable_count];
  std::vector<double> functional;
};

// Depends on nothing but the script, so a second call yields identical batches. The tests use this
// to build the reference input and the tested input separately.
std::vector<Batch> make_batches(const MemberScript& script) {
  UniformRandom random;
  random.set_random_seed(script.seed);
  std::vector<Batch> batches(script.rounds);
  for (int b = 0; b < script.rounds; ++b) {
    // The remainder is taken before 1 is added, so a batch is never empty and never exceeds
    // population_size. Seed 11 gives 1 + 11 % 10 = 2 individuals, then 5, 8 and 1.
    const int count = 1 + (script.seed + 3 * b) % population_size;
    batches[b].individuals.resize(count);
    for (auto& individual : batches[b].individuals) {
      // All genes of all batches come from one random stream, so changing the order of these loops
      // changes every individual after the first draw.
      for (int g = 0; g < parameter_count; ++g) individual[g] = draw_gene(test_support::example_exact_parameters[g], random);
    }
    // Differs by observable and by batch: batch 2 has 0.5 + 0.25 + 0.25 = 1.0 for observable 1.
    // Mixing up rounds or members would therefore change the functionals.
    for (int k = 0; k < observable_count; ++k) batches[b].variances[k] = 0.5 + 0.25 * k + 0.125 * b;
    // A placeholder, so that an entry which only one of the two evaluators fills shows up as a
    // mismatch.
    batches[b].functional.assign(count, -1.0);
  }
  return batches;
}

// Stricter than == in that 0.0 and -0.0 differ, and laxer in that NaNs with equal bits match,
// which matters for lanes that overflow. The sizes are compared first so that memcmp cannot read
// past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

TEST(PackedEvaluationGroup, EveryMembersFunctionalsMatchTheScalarReferenceBitForBit) {
  const auto& exact = test_support::example_exact_parameters;
  const MeasuredFixture example(test_support::example_initial_state, exact, 15);
  const MeasuredFixture noisier(test_support::example_initial_state, exact, 15, 0.08);  // shares chains with `example`
  const MeasuredFixture diverging(test_support::diverging_initial_state, exact, 15);    // some lanes overflow
  const MeasuredFixture four_points(test_support::example_initial_state, exact, 4);     // another sample list
  const MeasuredFixture no_plan(test_support::example_initial_state, exact, 7);         // nothing to integrate
  // The round counts 7, 3, 5, 6, 2 and 1 make the group shrink step by step. The first and last
  // members share a fixture but not a seed, so they bring different individuals to the same
  // measurements.
  const std::vector<MemberScript> scripts = {
      {&example, 7, 11}, {&noisier, 3, 12}, {&diverging, 5, 13}, {&four_points, 6, 14}, {&no_plan, 2, 15}, {&example, 1, 16},
  };
  std::vector<std::vector<Batch>> expected;
  // The reference is computed once, on this thread, and then serves every combination of target
  // and thread count.
  for (const auto& script : scripts) {
    expected.push_back(make_batches(script));
    EvaluationBuffers buffers;
    ScalarEvaluator scalar(script.fixture->context(), buffers);
    for (auto& batch : expected.back()) {
      scalar.evaluate_batch(batch.individuals.data(), static_cast<int>(batch.individuals.size()), batch.variances,
                            batch.functional.data());
    }
  }
  for (const SimdTarget target : supported_targets()) {
    for (const int threads : {1, 2, 3}) {
      // A fresh group for each combination, so no member or slot carries over from the previous
      // one.
      PackedEvaluationGroup group(threads, target);
      std::vector<std::vector<Batch>> actual;
      for (const auto& script : scripts) actual.push_back(make_batches(script));
      std::vector<std::thread> members;
      for (size_t m = 0; m < scripts.size(); ++m) {
        // m is captured by value because the loop goes on changing it while the threads start.
        // Everything else can go by reference, since it outlives the joins below. Each thread
        // writes only its own actual[m], so the results need no lock.
        members.emplace_back([&, m] {
          // The evaluator belongs to the thread's function, so the member leaves the group as soon
          // as its last batch is done, while others may still be evaluating.
          auto evaluator = group.join(scripts[m].fixture->context());
          for (auto& batch : actual[m]) {
            evaluator->evaluate_batch(batch.individuals.data(), static_cast<int>(batch.individuals.size()),
                                      batch.variances, batch.functional.data());
          }
        });
      }
      // The results may be read, and the group destroyed, only after every member has finished.
      for (auto& member : members) member.join();
      for (size_t m = 0; m < scripts.size(); ++m) {
        for (size_t b = 0; b < actual[m].size(); ++b) {
          EXPECT_TRUE(same_bits(actual[m][b].functional, expected[m][b].functional))
              << simd_target_name(target) << ", " << threads << " threads, member " << m << ", batch " << b;
        }
      }
    }
  }
}

TEST(PackedEvaluationGroup, AFreedSlotTakenByANewMemberScoresAgainstTheNewMembersMeasurements) {
  const auto& exact = test_support::example_exact_parameters;
  const MeasuredFixture example(test_support::example_initial_state, exact, 15);
  const MeasuredFixture four_points(test_support::example_initial_state, exact, 4);
  const MeasuredFixture noisier(test_support::example_initial_state, exact, 8, 0.05);
  const MemberScript staying{&example, 4, 21}, newcomer{&noisier, 4, 22};
  // Builds a script's batches and fills them through the scalar evaluator, giving the values the
  // group must reproduce.
  auto scalar_batches = [](const MemberScript& script) {
    std::vector<Batch> batches = make_batches(script);
    EvaluationBuffers buffers;
    ScalarEvaluator scalar(script.fixture->context(), buffers);
    for (auto& b : batches) {
      scalar.evaluate_batch(b.individuals.data(), static_cast<int>(b.individuals.size()), b.variances, b.functional.data());
    }
    return batches;
  };
  const std::vector<Batch> expected_staying = scalar_batches(staying), expected_newcomer = scalar_batches(newcomer);

  PackedEvaluationGroup group(1);  // one cell: every member shares its slots
  auto kept = group.join(staying.fixture->context());
  group.join(four_points.context()).reset();  // joins and leaves: its slot is free again
  // The newcomer has its own plan and noise. If the departed member's sample list or measurements
  // were still in use, its functionals would differ from the scalar ones.
  auto replacement = group.join(newcomer.fixture->context());
  // Rebuilt from the scripts rather than copied from the expected batches, so the functionals
  // start as placeholders and not as the right answers.
  std::vector<Batch> actual_staying = make_batches(staying), actual_newcomer = make_batches(newcomer);
  auto run = [](BatchEvaluator& evaluator, std::vector<Batch>& batches) {
    for (auto& b : batches) {
      evaluator.evaluate_batch(b.individuals.data(), static_cast<int>(b.individuals.size()), b.variances,
                               b.functional.data());
    }
  };
  // Both members have joined before either starts evaluating. One runs on its own thread and the
  // other on this one, so their rounds can overlap.
  std::thread other([&] { run(*replacement, actual_newcomer); });
  run(*kept, actual_staying);
  other.join();
  // One index serves both members because both scripts have four rounds.
  for (size_t b = 0; b < actual_staying.size(); ++b) {
    EXPECT_TRUE(same_bits(actual_staying[b].functional, expected_staying[b].functional)) << "staying, batch " << b;
    EXPECT_TRUE(same_bits(actual_newcomer[b].functional, expected_newcomer[b].functional)) << "newcomer, batch " << b;
  }
}

// Records each generation's best functional and abandons the experiment
// after `last_generation` generations of its first search.
class StopAfter final : public SearchObserver {
 public:
  explicit StopAfter(int last_generation) : last_generation_(last_generation) {}
  void generation_finished(int generation, double best_functional) override {
    // Recorded before the stop is checked, so the history includes the generation at which the run
    // is abandoned.
    best.push_back(best_functional);
    // The exception travels out through the experiment, and run_replicate catches it. A last
    // generation of -1 matches no generation counted from zero or one, so such a run goes to its
    // end.
    if (generation == last_generation_) throw std::runtime_error("stop");
  }
  std::vector<double> best;

 private:
  int last_generation_;
};

struct Replicate {
  ExperimentInputs inputs;
  int32_t seed;
  int last_generation;  // -1: run the whole experiment
};

// Runs one replicate; returns the observed best functionals, and the
// estimate's bits when the experiment ran to its end.
std::vector<double> run_replicate(const Replicate& r, ExperimentSettings settings) {
  StopAfter observer(r.last_generation);
  settings.seed = r.seed;
  // The settings were passed by value, so this pointer to a local observer does not reach the
  // caller's copy.
  settings.observer = &observer;
  auto buffers = std::make_unique<ExperimentBuffers>();
  // A stop skips the insertion below, so an abandoned run returns its history alone and a finished
  // one returns the history followed by the estimate.
  try {
    const ExperimentResult result = run_experiment_in_memory(r.inputs, settings, *buffers);
    observer.best.insert(observer.best.end(), result.estimate.begin(), result.estimate.end());
  } catch (const std::runtime_error&) {
  }
  return observer.best;
}

TEST(PackedEvaluationGroup, ReplicatesThroughTheExperimentFactoryMatchTheOneAtATimePathAsTheyLeave) {
  ExperimentInputs example;
  example.initial_state = test_support::example_initial_state;
  example.exact_parameters = test_support::example_exact_parameters;
  example.measurement_count = 15;
  ExperimentInputs diverging = example;
  diverging.initial_state = test_support::diverging_initial_state;
  ExperimentInputs no_plan = example;
  no_plan.measurement_count = 7;  // every search ends at once: this member leaves first
  const std::vector<Replicate> replicates = {
      {example, 1765000000, 60}, {example, 1765000001, 25}, {diverging, 1765000002, 45}, {no_plan, 1765000003, -1},
  };
  for (const SimdTarget target : supported_targets()) {
    std::vector<std::vector<double>> expected;
    for (const auto& r : replicates) {
      ExperimentSettings settings;
      // The reference runs are made one after another, each with an evaluator of its own, for the
      // same target that the group uses.
      settings.thread_count = 2;
      settings.simd_target = target;
      expected.push_back(run_replicate(r, settings));
    }
    PackedEvaluationGroup group(2, target);
    ExperimentSettings packed;
    // Through the factory each experiment gets its evaluator from the shared group instead of
    // building its own. The group already carries the thread count and target, so these settings
    // leave both alone.
    packed.make_evaluator = group.evaluator_factory();
    // Given its full size before the threads start, so each can assign its own element without the
    // vector moving.
    std::vector<std::vector<double>> actual(replicates.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replicates.size(); ++i) {
      threads.emplace_back([&, i] { actual[i] = run_replicate(replicates[i], packed); });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < replicates.size(); ++i) {
      // Keeps the comparison from passing on nothing, since two empty histories would also count
      // as equal.
      EXPECT_GT(actual[i].size(), 4u);
      EXPECT_TRUE(same_bits(actual[i], expected[i])) << simd_target_name(target) << ", replicate " << i;
    }
  }
}

// A model file's members: a small two-state model whose members have their
// own starts (which share chains lane by lane), plans, noise and
// variances, scored against the module's scalar integration, one
// individual at a time; the model's one-at-a-time evaluator likewise.
struct ModelMember {
  std::vector<double> initial_state;
  int points;
  // An offset, not a spread: it is added for the first component and negated for the second. Zero
  // means no noise rows at all.
  double noise;
  int rounds;
  int32_t seed;
};

TEST(PackedEvaluationGroup, ModelFileMembersAndTheModelsOwnEvaluatorMatchTheScalarIntegrationBitForBit) {
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(parse_model_text("states = [\"x\", \"y\"]\nparameters = [\"a\", \"b\", \"c\"]\n"
                               "final_time = 10.0\nsteps = 200\n"
                               "[equations]\nx = \"b - a * x\"\ny = \"a * x / (1 + y) - c * y\"\n"
                               "[measurements]\ncomponents = [\"x\", \"y\"]\nobservables = [\"x\", \"x + y\"]\n",
                               "packed.toml", model, error))
      << error.message();
  std::string problem;
  const auto module = ModelModule::load(model, problem);
  ASSERT_NE(module, nullptr) << problem;
  const std::vector<double> exact = {0.8, 2.0, 0.5};
  const std::vector<ModelMember> members = {
      {{1.0, 0.0}, 8, 0.0, 7, 31}, {{2.0, 0.5}, 4, 0.05, 3, 32}, {{1.0, 0.0}, 8, 0.1, 5, 33}, {{0.0, 3.0}, 15, 0.0, 1, 34},
  };
  // Sized up front because the contexts refer to these trajectories; growing the vector later
  // could move them.
  std::vector<ModelTrajectory> measured(members.size());
  std::vector<ModelContext> contexts;
  for (size_t m = 0; m < members.size(); ++m) {
    ModelExperimentInputs inputs;
    inputs.initial_state = members[m].initial_state;
    inputs.exact_parameters = exact;
    ASSERT_EQ(even_plan(members[m].points, model.steps, inputs.plan), "");
    if (members[m].noise != 0.0) {
      // With 200 steps this makes 201 identical rows, one for each point in time including the
      // start. Member 1 gets 0.05 and -0.05 in each.
      inputs.noise.assign(static_cast<size_t>(model.steps) + 1, {members[m].noise, -members[m].noise});
    }
    // The measurements are made first, so the context built next refers to a filled trajectory.
    make_model_measurements(model, *module, inputs, measured[m]);
    contexts.push_back(model_experiment_context(model, module.get(), inputs, measured[m]));
  }
  // Member m's batches (sizes 1..10, variances of their own) and functionals.
  struct ModelBatch {
    std::vector<std::vector<double>> individuals;
    double variances[2];
    std::vector<double> functional;
  };
  // As repeatable as make_batches: the same m gives the same individuals and variances, with the
  // functionals back at their placeholders.
  auto batches_of = [&](size_t m) {
    UniformRandom random;
    random.set_random_seed(members[m].seed);
    std::vector<ModelBatch> batches(static_cast<size_t>(members[m].rounds));
    for (size_t b = 0; b < batches.size(); ++b) {
      // Seed 31 gives 1 + 31 % 10 = 2 individuals in batch 0 and 1 + 34 % 10 = 5 in batch 1.
      const int count = 1 + (members[m].seed + 3 * static_cast<int>(b)) % population_size;
      for (int i = 0; i < count; ++i) {
        std::vector<double> x(exact.size());
        for (size_t g = 0; g < x.size(); ++g) x[g] = draw_model_gene(contexts[m], exact, g, random);
        batches[b].individuals.push_back(x);
      }
      // Changes from batch to batch, from 0.5 up to 1.25 in the seventh, so variances left over
      // from an earlier round would be noticed.
      batches[b].variances[0] = 0.5 + 0.125 * static_cast<double>(b);
      batches[b].variances[1] = 2.0;
      batches[b].functional.assign(static_cast<size_t>(count), -1.0);
    }
    return batches;
  };
  std::vector<std::vector<ModelBatch>> expected;
  for (size_t m = 0; m < members.size(); ++m) {
    expected.push_back(batches_of(m));
    // One scratch is reused for all of a member's individuals, so the reference also relies on
    // nothing leaking from one evaluation to the next.
    ModelScratch scratch;
    for (ModelBatch& batch : expected.back()) {
      for (size_t i = 0; i < batch.individuals.size(); ++i) {
        batch.functional[i] = evaluate_model_parameters(contexts[m], batch.individuals[i].data(), batch.variances, scratch);
      }
    }
  }
  // The model's own batch evaluator, sixteen lanes to a call on one thread
  // and eight on three.
  for (const int threads : {1, 3}) {
    for (size_t m = 0; m < members.size(); ++m) {
      // No group is involved here: each member is scored alone, which separates a fault in the
      // lanes from one in the sharing.
      ModelBatchEvaluator own(contexts[m], threads);
      std::vector<ModelBatch> batches = batches_of(m);
      for (size_t b = 0; b < batches.size(); ++b) {
        own.evaluate_batch(batches[b].individuals.data(), static_cast<int>(batches[b].individuals.size()),
                           batches[b].variances, batches[b].functional.data());
        EXPECT_TRUE(same_bits(batches[b].functional, expected[m][b].functional))
            << "own evaluator, " << threads << " threads, member " << m << ", batch " << b;
      }
    }
  }
  for (const int threads : {1, 2}) {
    // One group serves all four members, whose plans and starts differ, and they leave after 7, 3,
    // 5 and 1 rounds.
    ModelPackedEvaluationGroup group(threads);
    std::vector<std::vector<ModelBatch>> actual;
    for (size_t m = 0; m < members.size(); ++m) actual.push_back(batches_of(m));
    std::vector<std::thread> running;
    for (size_t m = 0; m < members.size(); ++m) {
      running.emplace_back([&, m] {
        // Joining happens on the member's own thread, so members may arrive while others are
        // already evaluating, and each leaves when its evaluator goes out of scope.
        auto evaluator = group.join(contexts[m]);
        for (ModelBatch& batch : actual[m]) {
          evaluator->evaluate_batch(batch.individuals.data(), static_cast<int>(batch.individuals.size()),
                                    batch.variances, batch.functional.data());
        }
      });
    }
    for (auto& thread : running) thread.join();
    for (size_t m = 0; m < members.size(); ++m) {
      for (size_t b = 0; b < actual[m].size(); ++b) {
        EXPECT_TRUE(same_bits(actual[m][b].functional, expected[m][b].functional))
            << threads << " threads, member " << m << ", batch " << b;
      }
    }
  }
  // A cvodes model has no lanes to share: the group refuses it.
  ModelContext adaptive = contexts[0];
  // Only this copy loses its module; contexts[0] stays as it was.
  adaptive.module = nullptr;
  ModelPackedEvaluationGroup group(1);
  // The refusal has to come from join itself, before there is any evaluator to call, and as
  // invalid_argument rather than as a null result.
  EXPECT_THROW(group.join(adaptive), std::invalid_argument);
}

}  // namespace
