// The search allocates nothing: every buffer is allocated before it starts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "estimation/genetic_search.h"
#include "estimation/parallel_evaluator.h"
#include "estimation/residual_jacobian.h"
#include "estimation/scalar_evaluator.h"
#include "test_support.h"

using namespace estimator;

namespace {
// Counts every call of the replaced operator new in the whole program, including those of the test
// framework, so a test must compare two readings and not expect zero. It is atomic because any
// thread may allocate.
std::atomic<long> allocations{0};
}  // namespace

// The replacement pair allocates with malloc and frees with free; GCC
// cannot see that the two belong together and warns at -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // The standard new[] forwards to this operator, so arrays and the standard containers are
  // counted as well.
  ++allocations;
  // malloc(0) may return null, which would look like a failure here, so an empty request takes one
  // byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form must be replaced too, since the compiler may call either one for the same object.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(NoAllocation, AGeneticSearchWithTheFastEngineAllocatesNothing) {
  const test_support::MeasuredFixture fixture(test_support::example_initial_state,
                                              test_support::example_exact_parameters, 4);
  ParallelEvaluator fast(fixture.context(), 2);
  const double unit[3] = {1, 1, 1};
  GeneticSearchState search;
  UniformRandom random;
  random.set_random_seed(1765000000);
  // Read after the evaluator, the search state and the generator are built: their own allocations
  // are allowed, those during the search are not.
  const long before = allocations.load();
  run_genetic_search(test_support::example_exact_parameters, unit, fast, random, search);
  EXPECT_EQ(allocations.load() - before, 0);
  // A search that ended before its first generation would allocate nothing without proving
  // anything.
  EXPECT_GT(search.generation_count, 0);
}

TEST(NoAllocation, AScalarEvaluationAllocatesNothing) {
  const test_support::MeasuredFixture fixture(test_support::example_initial_state,
                                              test_support::example_exact_parameters, 4);
  // The buffers are created before the first reading, so their allocation stays out of the
  // difference.
  auto buffers = std::make_unique<EvaluationBuffers>();
  ScalarEvaluator scalar(fixture.context(), *buffers);
  const double unit[3] = {1, 1, 1};
  const parameter_set individuals[2] = {test_support::example_exact_parameters, {0.12, 0.3, 0.7, 0.11}};
  double functional[2];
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
  // Sized for the largest residual count, with one Jacobian entry for each residual and parameter.
  double residuals[max_residual_count], jacobian[max_residual_count * parameter_count];
  const long before = allocations.load();
  weighted_residuals(fixture.context(), scales, p, residuals);
  weighted_residuals_and_jacobian(fixture.context(), scales, p, residuals, jacobian);
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_NE(jacobian[0], 0.0);
}

}  // namespace
