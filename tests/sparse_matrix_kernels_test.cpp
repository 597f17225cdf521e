// The compiled sparse-matrix kernels against SUNDIALS' own sparse module:
// zeroing, copying (also into a clone) and I + cA give the same bits, with
// and without every diagonal in the pattern.
#include <gtest/gtest.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cstring>
#include <vector>

#include "integration/sparse_matrix_kernels.h"

namespace estimator {
namespace {

// A 4 x 4 pattern by columns; `with_diagonal` false leaves out a_22.
SUNMatrix pattern_matrix(SUNContext context, bool with_diagonal) {
  // Column j occupies the entries from starts[j] up to starts[j + 1]. Without a_22 the third
  // column shrinks from two entries to one, which moves the last two bounds to 5 and 7.
  const std::vector<sunindextype> starts = {0, 2, 4, with_diagonal ? 6 : 5, with_diagonal ? 8 : 7};
  const std::vector<sunindextype> rows = with_diagonal ? std::vector<sunindextype>{0, 3, 1, 2, 0, 2, 1, 3}
                                                       : std::vector<sunindextype>{0, 3, 1, 2, 0, 1, 3};
  const std::vector<double> values = {0.3, -1.7e-3, 2.9e4, 0.11, -0.7, 1.3, 5.5e-7, -2.25};
  // Ten slots exceed the 8 or 7 entries stored, so there is room for the missing a_22 when the
  // identity is added.
  SUNMatrix m = SUNSparseMatrix(4, 4, 10, CSC_MAT, context);
  std::copy(starts.begin(), starts.end(), SUNSparseMatrix_IndexPointers(m));
  std::copy(rows.begin(), rows.end(), SUNSparseMatrix_IndexValues(m));
  // Values go by position, not by place in the matrix: 1.3 is a_22 in the full pattern but a_13 in
  // the other, where the last value is left out.
  std::copy(values.begin(), values.begin() + static_cast<long>(rows.size()), SUNSparseMatrix_Data(m));
  return m;
}

bool same_matrices(SUNMatrix a, SUNMatrix b) {
  // The fifth column bound is the number of entries. It is compared first, so that the lengths
  // below fit both matrices; memcmp then tells even 0.0 from -0.0.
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
    // Cloned before the identity is added, so the later copy must also carry a pattern that has
    // grown from 7 to 8 entries.
    SUNMatrix library_copy = SUNMatClone(library), ours_copy = SUNMatClone(ours);
    EXPECT_EQ(ours_copy->ops->scaleaddi, ours->ops->scaleaddi) << "a clone keeps the kernels";
    // Forms I - 0.37 A in place: a_22 becomes 1 - 0.37 * 1.3 = 0.519, or 1 where it was missing.
    for (SUNMatrix m : {library, ours}) EXPECT_EQ(SUNMatScaleAddI(-0.37, m), 0);
    EXPECT_TRUE(same_matrices(library, ours)) << (with_diagonal ? "every diagonal" : "a diagonal missing");
    EXPECT_EQ(SUNMatCopy(library, library_copy), 0);
    EXPECT_EQ(SUNMatCopy(ours, ours_copy), 0);
    EXPECT_TRUE(same_matrices(library_copy, ours_copy));
    for (SUNMatrix m : {library, ours}) EXPECT_EQ(SUNMatZero(m), 0);
    EXPECT_TRUE(same_matrices(library, ours));
    // The matrices were made in the context, so they go before it is freed.
    for (SUNMatrix m : {library, ours, library_copy, ours_copy}) SUNMatDestroy(m);
  }
  SUNContext_Free(&context);
}

}  // namespace
}  // namespace estimator
