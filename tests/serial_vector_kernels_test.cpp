// The compiled serial-vector kernels against SUNDIALS' own serial module:
// every operation CVODES may call, on the same data, with the coefficients
// and aliasings the module treats as special cases, must give the same
// bits.
#include <gtest/gtest.h>
#include <nvector/nvector_serial.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "integration/serial_vector_kernels.h"

namespace estimator {
namespace {

// Not a multiple of 2, 4 or 8, so a loop that works in blocks of those sizes also has a remainder
// to handle.
constexpr int vector_length = 37;
// The tests index up to set[5], or take two vectors from set + 4, so fewer than six would run past
// the end.
constexpr int vector_count = 6;

// The same vectors twice: with the module's operations and with ours.
class KernelsAgainstModule : public ::testing::Test {
 protected:
  // The order matters. Enabling the fused operations installs the module's own functions, so the
  // compiled kernels must be put in afterwards or they would be overwritten. Clones take over
  // their template's operations, which is why only the two templates are set up.
  void SetUp() override {
    ASSERT_EQ(SUNContext_Create(nullptr, &context_), 0);
    N_Vector library_template = N_VNew_Serial(vector_length, context_);
    N_Vector ours_template = N_VNew_Serial(vector_length, context_);
    ASSERT_EQ(N_VEnableFusedOps_Serial(library_template, SUNTRUE), 0);
    ASSERT_EQ(N_VEnableFusedOps_Serial(ours_template, SUNTRUE), 0);
    ASSERT_TRUE(use_compiled_serial_kernels(ours_template));
    library_ = N_VCloneVectorArray(vector_count, library_template);
    ours_ = N_VCloneVectorArray(vector_count, ours_template);
    // The clones have their own data and operations and do not need the templates any longer.
    N_VDestroy(library_template);
    N_VDestroy(ours_template);
    refill();
  }
  // The vectors refer to the context, so they go first.
  void TearDown() override {
    N_VDestroyVectorArray(library_, vector_count);
    N_VDestroyVectorArray(ours_, vector_count);
    SUNContext_Free(&context_);
  }
  // Values over many magnitudes and both signs (so that a (x + y) and
  // a x + a y round apart), a few exact zeros; the same in both sets.
  void refill() {
    // The fixed seed restarts the sequence, so each refill restores the same data and every
    // combination starts from equal inputs.
    std::mt19937_64 random(20270102);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    for (int v = 0; v < vector_count; ++v) {
      double* a = N_VGetArrayPointer(library_[v]);
      double* b = N_VGetArrayPointer(ours_[v]);
      // One draw is assigned to both sets, so they agree bit for bit. The zeros shift by three
      // places from one vector to the next: vector 0 has them at 5, 16 and 27, vector 1 at 2, 13,
      // 24 and 35.
      for (int i = 0; i < vector_length; ++i) a[i] = b[i] = ((i + 3 * v) % 11 == 5) ? 0.0 : mantissa(random) * std::ldexp(1.0, exponent(random));
    }
  }
  // True when every vector holds the same bits in both sets.
  bool same_vectors() const {
    for (int v = 0; v < vector_count; ++v) {
      // Comparing bytes tells 0.0 from -0.0 and accepts equal NaN patterns, neither of which ==
      // does. Since all six vectors are compared, a write to a wrong vector shows up too.
      if (std::memcmp(N_VGetArrayPointer(library_[v]), N_VGetArrayPointer(ours_[v]), vector_length * sizeof(double)) != 0) {
        return false;
      }
    }
    return true;
  }
  static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

  SUNContext context_ = nullptr;
  N_Vector* library_ = nullptr;
  N_Vector* ours_ = nullptr;
};

// Coefficient pairs the module treats apart: units, equal, opposite, zero, general.
const std::vector<std::pair<double, double>> coefficient_pairs = {
    {1.0, 1.0}, {1.0, -1.0}, {-1.0, 1.0}, {1.0, 0.3}, {0.3, 1.0}, {-1.0, 0.3}, {0.3, -1.0},
    {0.7, 0.7}, {0.7, -0.7}, {0.3, 0.9}, {0.0, 0.9}, {-1.0, -1.0}};

TEST_F(KernelsAgainstModule, LinearSumsMatchForEverySpecialCaseAndAliasing) {
  for (const auto& [a, b] : coefficient_pairs) {
    for (int target = 0; target < 3; ++target) {  // z apart, z == x, z == y
      refill();
      // Targets 0, 1 and 2 select set[2], set[0] and set[1].
      for (N_Vector* set : {library_, ours_}) N_VLinearSum(a, set[0], b, set[1], set[target == 0 ? 2 : target - 1]);
      EXPECT_TRUE(same_vectors()) << "a = " << a << ", b = " << b << ", target " << target;
      refill();
      // The operands are the pairs set[0..1] and set[2..3]. The result goes to set[4..5], except
      // for target 2, where it overwrites the second operand.
      for (N_Vector* set : {library_, ours_}) EXPECT_EQ(N_VLinearSumVectorArray(2, a, set, b, set + 2, target == 2 ? set + 2 : set + 4), 0);
      EXPECT_TRUE(same_vectors()) << "array: a = " << a << ", b = " << b << ", target " << target;
    }
  }
}

TEST_F(KernelsAgainstModule, ElementwiseOperationsAndScalingsMatch) {
  // There is no refill between coefficients, so later rounds work on earlier results. Both sets go
  // through the same steps and must still agree.
  for (const double c : {1.0, -1.0, 0.37}) {
    for (N_Vector* set : {library_, ours_}) {
      N_VScale(c, set[0], set[1]);
      N_VScale(c, set[2], set[2]);
      N_VAddConst(set[3], c, set[4]);
      // With c = -1 the threshold is negative, so every element passes the comparison of
      // magnitudes.
      N_VCompare(c * 1e-3, set[0], set[5]);
    }
    EXPECT_TRUE(same_vectors()) << "c = " << c;
  }
  for (N_Vector* set : {library_, ours_}) {
    N_VProd(set[0], set[1], set[2]);
    // set[0] still has its exact zeros, so this division also yields infinities, which have to
    // match as well. The same happens in N_VInv, as set[1] is a multiple of set[0].
    N_VDiv(set[3], set[0], set[4]);
    N_VAbs(set[1], set[5]);
    N_VInv(set[5], set[3]);
    N_VConst(0.25, set[1]);
    double c[] = {2.0, -0.5, 1.0};
    EXPECT_EQ(N_VScaleVectorArray(3, c, set, set + 3), 0);
    // The in-place form, after the one above that writes to separate vectors.
    EXPECT_EQ(N_VScaleVectorArray(2, c, set, set), 0);
    EXPECT_EQ(N_VConstVectorArray(2, -3.0, set + 4), 0);
  }
  EXPECT_TRUE(same_vectors());
}

TEST_F(KernelsAgainstModule, NormsAndReductionsMatch) {
  N_VAbs(library_[1], library_[1]);
  N_VAbs(ours_[1], ours_[1]);
  // Both sets run through one lambda, so position k means the same operation in each. In a failure
  // message, 0 to 9 are the initial list, 10 to 13 the array norms, 14 to 16 the dot products and
  // 17 and 18 the two flags.
  const auto reductions = [](N_Vector* set) {
    std::vector<double> r = {N_VWrmsNorm(set[0], set[1]), N_VWrmsNormMask(set[0], set[1], set[2]), N_VMaxNorm(set[0]),
                             N_VMin(set[0]), N_VWL2Norm(set[0], set[1]), N_VL1Norm(set[0]), N_VDotProd(set[0], set[1]),
                             N_VMinQuotient(set[0], set[3]), N_VWSqrSumLocal(set[0], set[1]),
                             N_VWSqrSumMaskLocal(set[0], set[1], set[2])};
    std::vector<double> norms(4), dots(3);
    EXPECT_EQ(N_VWrmsNormVectorArray(2, set, set + 2, norms.data()), 0);
    // Uses set[4] as its mask, so it must run before N_VConstrMask writes to that vector.
    EXPECT_EQ(N_VWrmsNormMaskVectorArray(2, set, set + 2, set[4], norms.data() + 2), 0);
    EXPECT_EQ(N_VDotProdMulti(3, set[0], set + 1, dots.data()), 0);
    r.insert(r.end(), norms.begin(), norms.end());
    r.insert(r.end(), dots.begin(), dots.end());
    r.push_back(N_VInvTest(set[3], set[5]) ? 1.0 : 0.0);  // set[3] holds zeros
    r.push_back(N_VConstrMask(set[2], set[0], set[4]) ? 1.0 : 0.0);
    return r;
  };
  const std::vector<double> library = reductions(library_), ours = reductions(ours_);
  ASSERT_EQ(library.size(), ours.size());
  for (size_t k = 0; k < library.size(); ++k) EXPECT_TRUE(same_bits(library[k], ours[k])) << "reduction " << k;
  // Covers the outputs of N_VInvTest and N_VConstrMask, and any change to an input.
  EXPECT_TRUE(same_vectors());
}

TEST_F(KernelsAgainstModule, FusedCombinationsMatchForEveryCountAndAliasing) {
  for (int count = 1; count <= 4; ++count) {
    // A leading coefficient of 1 matters most in place, where the first vector then needs no
    // scaling.
    for (const double first : {1.0, 0.6}) {
      for (const bool in_place : {false, true}) {
        refill();
        double c[] = {first, 0.6, -1.0, 0.3};
        for (N_Vector* set : {library_, ours_}) {
          EXPECT_EQ(N_VLinearCombination(count, c, set, in_place ? set[0] : set[5]), 0);
          double a[] = {0.6, 1.0, -1.0, first};
          // When not in place, the outputs are the inputs shifted by one, so each result replaces
          // the next vector's input. The sets agree only if both take the vectors in the same
          // order.
          EXPECT_EQ(N_VScaleAddMulti(count, a, set[5], set, in_place ? set : set + 1), 0);
        }
        EXPECT_TRUE(same_vectors()) << count << " vectors, c0 = " << first << (in_place ? ", in place" : "");
      }
    }
  }
}

TEST_F(KernelsAgainstModule, VectorArrayCombinationsMatchForEveryShape) {
  // Counts of one are included because the module passes a single vector or a single sum on to
  // simpler operations.
  for (int vectors = 1; vectors <= 2; ++vectors) {
    for (int sums = 1; sums <= 3; ++sums) {
      for (const bool in_place : {false, true}) {
        refill();
        double c[] = {0.6, 0.6, -0.2};
        for (N_Vector* set : {library_, ours_}) {
          // Sums of arrays {set[0..]}, {set[2..]}, {set[4..]} (length `vectors`).
          N_Vector* terms[] = {set, set + 2, set + 4};
          // With three sums, set + 4 is the last term as well as the target, so even the case not
          // marked in place overlaps there.
          EXPECT_EQ(N_VLinearCombinationVectorArray(vectors, sums, c, terms, in_place ? set : set + 4), 0);
          // The first sum's target is the second sum's input, and the second's is the third's, so
          // results feed forward.
          N_Vector* into[] = {set + 2, set + 4, set + 4};
          EXPECT_EQ(N_VScaleAddMultiVectorArray(vectors, sums, c, set, terms, in_place ? terms : into), 0);
        }
        EXPECT_TRUE(same_vectors()) << vectors << " vectors, " << sums << " sums" << (in_place ? ", in place" : "");
      }
    }
  }
}

}  // namespace
}  // namespace estimator
