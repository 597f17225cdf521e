// The search allocates nothing: every buffer is allocated before it starts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "estimation/genetic_search.h"
#include "estimation/packed_evaluation.h"
#include "estimation/packed_model_rounds.h"
#include "estimation/parallel_evaluator.h"
#include "estimation/residual_jacobian.h"
#include "estimation/scalar_evaluator.h"
#include "measurements/even_plan.h"
#include "test_support.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_evaluator.h"

using namespace estimator;

namespace {
// Running total raised by both replaced forms of operator new and never lowered, so a test reads
// it before and after the work under test and looks at the difference. It is atomic so that
// allocations made on several threads at once are counted without a data race. Direct calls to
// malloc bypass it.
std::atomic<long> allocations{0};
}  // namespace

// The replacement pair allocates with malloc and frees with free; GCC
// cannot see that the two belong together and warns at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, which would be taken here for exhausted memory. A zero-size new
  // must give a real pointer, so it asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Releases are not counted. Both unaligned forms must call free because the memory came from
// malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The over-aligned forms (alignas(64) buffers) are counted too; the array
// forms reach these through their defaults.
void* operator new(std::size_t size, std::align_val_t alignment) {
  ++allocations;
  const std::size_t a = static_cast<std::size_t>(alignment);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: 72 bytes at alignment 64 become (72 + 63) / 64 * 64 = 128, while 64 bytes stay 64.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
// Memory from aligned_alloc goes back through plain free, so the alignment can be ignored.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(NoAllocation, TheModelEvaluatorsValuesAndDerivativesAllocateNothing) {
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(parse_model_text(R"model(
integrator = "cvodes"
states = ["x", "y"]
parameters = ["a", "b"]
[initial_values]
x = "2 * a"
y = 1
[equations]
x = "-a * x * y + piecewise(b, x > 1, exp(-b * t))"
y = "a * x * y - max(y, b) ^ 2"
[measurements]
components = ["x", "y"]
observables = ["x + b * y"]
)model", "model.toml", model, error)) << error.message();
  // Built before the counter is read, so whatever parsing and construction allocate stays outside
  // the measurement.
  ModelEvaluator evaluator(model);
  // These values settle the branches: x = 1.5 exceeds 1, so the piecewise term gives b, and y =
  // 0.5 lies below b = 0.7, so max(y, b) gives b.
  const double x[] = {1.5, 0.5}, p[] = {0.3, 0.7};
  // One buffer serves all eight calls, each overwriting the last. With two states and two
  // parameters the largest full Jacobian has 2 * 2 = 4 entries.
  double out[8];
  const long before = allocations.load();
  evaluator.right_hand_side(0.5, x, p, out);
  evaluator.state_jacobian(0.5, x, p, out);
  evaluator.parameter_jacobian(0.5, x, p, out);
  evaluator.observables(0.5, x, p, out);
  evaluator.observable_state_jacobian(0.5, x, p, out);
  evaluator.observable_parameter_jacobian(0.5, x, p, out);
  evaluator.initial_state(p, out);
  evaluator.initial_state_jacobian(p, out);
  // The counter is read as the macro's argument, before a failing assertion could allocate for its
  // message.
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_LE(evaluator.state_jacobian_pattern().nonzeros(), 8);
}

TEST(NoAllocation, AGeneticSearchWithTheFastEngineAllocatesNothing) {
  const test_support::MeasuredFixture fixture(test_support::example_initial_state,
                                              test_support::example_exact_parameters, 4);
  // The evaluator must exist before the baseline is taken, since only the search itself is
  // required not to allocate.
  ParallelEvaluator fast(fixture.context(), 2);
  const double unit[3] = {1, 1, 1};
  GeneticSearchState search;
  UniformRandom random;
  random.set_random_seed(1765000000);
  const long before = allocations.load();
  run_genetic_search(test_support::example_exact_parameters, unit, fast, random, search);
  EXPECT_EQ(allocations.load() - before, 0);
  // Guards against an empty pass: a search that ended before its first generation would also have
  // allocated nothing.
  EXPECT_GT(search.generation_count, 0);
}

TEST(NoAllocation, ASearchThroughAPackedGroupAllocatesNothingOnceJoined) {
  const test_support::MeasuredFixture fixture(test_support::example_initial_state,
                                              test_support::example_exact_parameters, 4);
  PackedEvaluationGroup group(1);
  // Joining comes before the baseline, so its allocations are not counted. The group is declared
  // first and therefore outlives its member.
  const std::unique_ptr<BatchEvaluator> packed = group.join(fixture.context());
  const double unit[3] = {1, 1, 1};
  auto search = std::make_unique<GeneticSearchState>();
  UniformRandom random;
  random.set_random_seed(1765000000);
  const long before = allocations.load();
  run_genetic_search(test_support::example_exact_parameters, unit, *packed, random, *search);
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_GT(search->generation_count, 0);
}

// A model file's packed rounds: every buffer is sized when the member joins
// or, for its scratch, in its first round.
TEST(NoAllocation, APackedModelRoundAllocatesNothingAfterTheFirst) {
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(parse_model_text(test_support::chain_model_text, "chain.toml", model, error)) << error.message();
  std::string problem;
  const auto module = ModelModule::load(model, problem);
  ASSERT_NE(module, nullptr) << problem;
  const std::vector<double> initial_state = {1.0, 0.0}, exact = {0.8, 2.0, 0.5};
  SamplingPlan plan;
  ASSERT_EQ(even_plan(8, model.steps, plan), "");
  ModelTrajectory measured;
  // The rows must have their size before integrate writes through the raw pointer: one for the
  // start and one after each step, two states wide.
  measured.resize(2, model.steps + 1);
  module->integrate(initial_state.data(), exact.data(), model.steps, model.final_time, measured.rows.data());
  const ModelContext context{&model, module.get(), initial_state, &measured, plan};
  ModelPackedEvaluationGroup group(1);
  const auto member = group.join(context);
  std::vector<std::vector<double>> individuals(population_size, exact);
  // Individual 0 keeps the exact parameters, which the last check relies on; individual 3 gets 0.8
  // + 0.03 = 0.83 as its first parameter.
  for (int i = 0; i < population_size; ++i) individuals[i][0] += 0.01 * i;
  const double variances[2] = {1.0, 2.0};
  double functional[population_size];
  // A warm-up round with the same batch size as the measured ones, so the scratch has already
  // grown to what they need.
  member->evaluate_batch(individuals.data(), population_size, variances, functional);
  const long before = allocations.load();
  // Three rounds rather than one, so a buffer that is reallocated only in some later round is
  // caught as well.
  for (int round = 0; round < 3; ++round) member->evaluate_batch(individuals.data(), population_size, variances, functional);
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_EQ(functional[0], 0.0);  // the exact parameters on noise-free data
}

TEST(NoAllocation, OverAlignedAllocationsAreCounted) {
  const long before = allocations.load();
  // An alignment of 64 is above the usual default of operator new, so make_unique goes to the
  // align_val_t form. Exactly one count shows that zero in the other tests is not just an overload
  // escaping the counter.
  struct alignas(64) Line {
    double x[8];
  };
  auto line = std::make_unique<Line>();
  EXPECT_EQ(allocations.load() - before, 1);
}

TEST(NoAllocation, AScalarEvaluationAllocatesNothing) {
  const test_support::MeasuredFixture fixture(test_support::example_initial_state,
                                              test_support::example_exact_parameters, 4);
  auto buffers = std::make_unique<EvaluationBuffers>();
  ScalarEvaluator scalar(fixture.context(), *buffers);
  const double unit[3] = {1, 1, 1};
  const parameter_set individuals[2] = {test_support::example_exact_parameters, {0.12, 0.3, 0.7, 0.11}};
  double functional[2];
  // Taken after the buffers and the evaluator exist, so only the evaluation of the two individuals
  // is measured.
  const long before = allocations.load();
  scalar.evaluate_batch(individuals, 2, unit, functional);
  EXPECT_EQ(allocations.load() - before, 0);
}

// The solver evaluates these at every step: residuals and Jacobian alike
// live on the stack.
TEST(NoAllocation, WeightedResidualsAndTheirJacobianAllocateNothing) {
  const test_support::MeasuredFixture fixture(test_support::example_initial_state,
                                              test_support::example_exact_parameters, 15);
  const double unit[3] = {1, 1, 1};
  const auto scales = residual_scales(unit);
  const parameter_set p = {0.12, 0.3, 0.7, 0.11};
  // Fixed arrays sized for the largest residual count, with parameter_count Jacobian entries per
  // residual, so the caller needs no heap memory either.
  double residuals[max_residual_count], jacobian[max_residual_count * parameter_count];
  const long before = allocations.load();
  weighted_residuals(fixture.context(), scales, p, residuals);
  weighted_residuals_and_jacobian(fixture.context(), scales, p, residuals, jacobian);
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_NE(jacobian[0], 0.0);
}

}  // namespace
