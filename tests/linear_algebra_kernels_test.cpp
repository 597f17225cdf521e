// The compiled linear-algebra kernels against SUNDIALS' own modules: the
// sparse matrix's zeroing, copying (also into a clone) and I + cA, with and
// without every diagonal in the pattern, and the dense LU solver's
// factorisation and solve with row exchanges, give the same bits.
#include <gtest/gtest.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cstring>
#include <random>
#include <vector>

#include "integration/dense_solve_kernel.h"
#include "integration/sparse_matrix_kernels.h"

namespace estimator {
namespace {

// A 4 x 4 pattern by columns; `with_diagonal` false leaves out a_22.
SUNMatrix pattern_matrix(SUNContext context, bool with_diagonal) {
  // Column c's entries lie from starts[c] up to starts[c + 1]. Without a_22 the third column holds
  // one entry and the later starts drop by one: 0, 2, 4, 5, 7.
  const std::vector<sunindextype> starts = {0, 2, 4, with_diagonal ? 6 : 5, with_diagonal ? 8 : 7};
  const std::vector<sunindextype> rows = with_diagonal ? std::vector<sunindextype>{0, 3, 1, 2, 0, 2, 1, 3}
                                                       : std::vector<sunindextype>{0, 3, 1, 2, 0, 1, 3};
  // The values go in by position, so with seven entries the last column takes 1.3 and 5.5e-7, and
  // -2.25 is left out.
  const std::vector<double> values = {0.3, -1.7e-3, 2.9e4, 0.11, -0.7, 1.3, 5.5e-7, -2.25};
  // Ten places for at most eight entries: the diagonal that I + cA has to insert into the
  // seven-entry pattern fits in the storage already there.
  SUNMatrix m = SUNSparseMatrix(4, 4, 10, CSC_MAT, context);
  std::copy(starts.begin(), starts.end(), SUNSparseMatrix_IndexPointers(m));
  std::copy(rows.begin(), rows.end(), SUNSparseMatrix_IndexValues(m));
  std::copy(values.begin(), values.begin() + static_cast<long>(rows.size()), SUNSparseMatrix_Data(m));
  return m;
}

// Reads the count from the last of the five column starts, so it serves 4 x 4 matrices. The counts
// are compared first because they set the lengths of the later comparisons; storage past the count
// is not looked at. Comparing bytes tells 0.0 from -0.0, which == would not.
bool same_matrices(SUNMatrix a, SUNMatrix b) {
  const sunindextype nonzeros = SUNSparseMatrix_IndexPointers(a)[4];
  return nonzeros == SUNSparseMatrix_IndexPointers(b)[4] &&
         std::memcmp(SUNSparseMatrix_IndexPointers(a), SUNSparseMatrix_IndexPointers(b), 5 * sizeof(sunindextype)) == 0 &&
         std::memcmp(SUNSparseMatrix_IndexValues(a), SUNSparseMatrix_IndexValues(b), nonzeros * sizeof(sunindextype)) == 0 &&
         std::memcmp(SUNSparseMatrix_Data(a), SUNSparseMatrix_Data(b), nonzeros * sizeof(double)) == 0;
}

TEST(SparseKernelsAgainstModule, ScaleAddIdentityCopyAndZeroGiveTheModulesBits) {
  SUNContext context = nullptr;
  ASSERT_EQ(SUNContext_Create(nullptr, &context), 0);
  for (const bool with_diagonal : {true, false}) {
    SUNMatrix library = pattern_matrix(context, with_diagonal), ours = pattern_matrix(context, with_diagonal);
    ASSERT_TRUE(use_compiled_sparse_kernels(ours));
    // The clones are made after the kernels are in place, so that ours_copy shows whether they
    // pass to a clone.
    SUNMatrix library_copy = SUNMatClone(library), ours_copy = SUNMatClone(ours);
    EXPECT_EQ(ours_copy->ops->scaleaddi, ours->ops->scaleaddi) << "a clone keeps the kernels";
    // a_00 becomes 1 - 0.37 * 0.3 = 0.889; where a_22 is missing it has to appear as 1, taking the
    // count from 7 to 8.
    for (SUNMatrix m : {library, ours}) EXPECT_EQ(SUNMatScaleAddI(-0.37, m), 0);
    EXPECT_TRUE(same_matrices(library, ours)) << (with_diagonal ? "every diagonal" : "a diagonal missing");
    // The clones date from before the scaled add, so the copy has to bring the present pattern
    // along with the values.
    EXPECT_EQ(SUNMatCopy(library, library_copy), 0);
    EXPECT_EQ(SUNMatCopy(ours, ours_copy), 0);
    EXPECT_TRUE(same_matrices(library_copy, ours_copy));
    for (SUNMatrix m : {library, ours}) EXPECT_EQ(SUNMatZero(m), 0);
    EXPECT_TRUE(same_matrices(library, ours));
    for (SUNMatrix m : {library, ours, library_copy, ours_copy}) SUNMatDestroy(m);
  }
  SUNContext_Free(&context);
}

TEST(DenseSolveAgainstModule, FactorsAndSolvesWithPivotsGiveTheModulesBits) {
  SUNContext context = nullptr;
  ASSERT_EQ(SUNContext_Create(nullptr, &context), 0);
  constexpr int n = 7;
  // 1. One matrix whose pivoting exchanges rows (small leading entries), twice.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  std::vector<double> entries(n * n);
  // Entries k = 0, 8, 16, ... are the diagonal in column order (8 = 1 * 7 + 1). They stay within
  // 0.003 in size while the others range up to 3, so partial pivoting tends to find a larger entry
  // in another row.
  for (int k = 0; k < n * n; ++k) entries[static_cast<size_t>(k)] = (k % (n + 1) == 0 ? 1e-3 : 1.0) * value(random);
  N_Vector b = N_VNew_Serial(n, context), x_library = N_VNew_Serial(n, context), x_ours = N_VNew_Serial(n, context);
  for (int i = 0; i < n; ++i) N_VGetArrayPointer(b)[i] = value(random);
  SUNMatrix a_library = SUNDenseMatrix(n, n, context), a_ours = SUNDenseMatrix(n, n, context);
  // Setup overwrites the matrix with its factors, so each solver gets its own copy of the same
  // entries.
  std::copy(entries.begin(), entries.end(), SUNDenseMatrix_Data(a_library));
  std::copy(entries.begin(), entries.end(), SUNDenseMatrix_Data(a_ours));
  SUNLinearSolver library = SUNLinSol_Dense(b, a_library, context), ours = SUNLinSol_Dense(b, a_ours, context);
  ASSERT_TRUE(use_compiled_dense_solve(ours));
  EXPECT_FALSE(use_compiled_dense_solve(ours)) << "only the module's own solve is replaced";
  // 2. Each one's factorisation, then each one's solve.
  ASSERT_EQ(SUNLinSolSetup(library, a_library), 0);
  ASSERT_EQ(SUNLinSolSetup(ours, a_ours), 0);
  EXPECT_EQ(std::memcmp(SUNDenseMatrix_Data(a_library), SUNDenseMatrix_Data(a_ours), n * n * sizeof(double)), 0) << "the factors";
  EXPECT_EQ(std::memcmp(static_cast<SUNLinearSolverContent_Dense>(library->content)->pivots,
                        static_cast<SUNLinearSolverContent_Dense>(ours->content)->pivots, n * sizeof(sunindextype)), 0);
  ASSERT_EQ(SUNLinSolSolve(library, a_library, x_library, b, 0.0), 0);
  ASSERT_EQ(SUNLinSolSolve(ours, a_ours, x_ours, b, 0.0), 0);
  EXPECT_EQ(std::memcmp(N_VGetArrayPointer(x_library), N_VGetArrayPointer(x_ours), n * sizeof(double)), 0);
  bool exchanged = false;
  // pivots[k] is the row exchanged with row k, so k itself means no exchange. Without an exchange
  // the solve's permutation of b would go untested.
  for (int k = 0; k < n; ++k) exchanged = exchanged || static_cast<SUNLinearSolverContent_Dense>(library->content)->pivots[k] != k;
  EXPECT_TRUE(exchanged) << "the case has row exchanges";
  for (SUNLinearSolver s : {library, ours}) SUNLinSolFree(s);
  for (SUNMatrix m : {a_library, a_ours}) SUNMatDestroy(m);
  for (N_Vector v : {b, x_library, x_ours}) N_VDestroy(v);
  SUNContext_Free(&context);
}

}  // namespace
}  // namespace estimator
