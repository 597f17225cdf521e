#include "integration/sparse_matrix_kernels.h"

#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>

namespace estimator {

namespace {

SUNMatrix sparse_kernel_clone(SUNMatrix a);

int sparse_kernel_zero(SUNMatrix a) {
  std::fill(SM_DATA_S(a), SM_DATA_S(a) + SM_NNZ_S(a), 0.0);
  std::fill(SM_INDEXVALS_S(a), SM_INDEXVALS_S(a) + SM_NNZ_S(a), 0);
  std::fill(SM_INDEXPTRS_S(a), SM_INDEXPTRS_S(a) + SM_NP_S(a) + 1, 0);
  return 0;
}

// b = a: b zeroed, then a's nonzeros, rows and column starts.
int sparse_kernel_copy(SUNMatrix a, SUNMatrix b) {
  const sunindextype nonzeros = SM_INDEXPTRS_S(a)[SM_NP_S(a)];
  if (SUNMatGetID(b) != SUNMATRIX_SPARSE || SM_NP_S(b) != SM_NP_S(a) || SM_NNZ_S(b) < nonzeros) {
    return SUNMatCopy_Sparse(a, b);
  }
  sparse_kernel_zero(b);
  std::copy(SM_DATA_S(a), SM_DATA_S(a) + nonzeros, SM_DATA_S(b));
  std::copy(SM_INDEXVALS_S(a), SM_INDEXVALS_S(a) + nonzeros, SM_INDEXVALS_S(b));
  std::copy(SM_INDEXPTRS_S(a), SM_INDEXPTRS_S(a) + SM_NP_S(a) + 1, SM_INDEXPTRS_S(b));
  return 0;
}

// a = I + c a, when every column holds its diagonal (CVODES's Newton matrix).
int sparse_kernel_scale_add_identity(double c, SUNMatrix a) {
  const sunindextype columns = SM_NP_S(a);
  const sunindextype* starts = SM_INDEXPTRS_S(a);
  const sunindextype* rows = SM_INDEXVALS_S(a);
  double* values = SM_DATA_S(a);
  // 1. Every diagonal present, or the module's operation (it makes room).
  for (sunindextype j = 0; j < columns; ++j) {
    if (std::find(rows + starts[j], rows + starts[j + 1], j) == rows + starts[j + 1]) return SUNMatScaleAddI_Sparse(c, a);
  }
  // 2. The diagonal 1 + c a_jj, the others c a_ij.
  for (sunindextype j = 0; j < columns; ++j) {
    for (sunindextype k = starts[j]; k < starts[j + 1]; ++k) values[k] = rows[k] == j ? 1.0 + c * values[k] : c * values[k];
  }
  return 0;
}

// A clone (CVODES keeps one of df/dx between Jacobian updates) with these kernels too.
SUNMatrix sparse_kernel_clone(SUNMatrix a) {
  SUNMatrix copy = SUNMatClone_Sparse(a);
  if (copy != nullptr) use_compiled_sparse_kernels(copy);
  return copy;
}

}  // namespace

bool use_compiled_sparse_kernels(SUNMatrix m) {
  if (m == nullptr || SUNMatGetID(m) != SUNMATRIX_SPARSE || SM_SPARSETYPE_S(m) != CSC_MAT || SM_ROWS_S(m) != SM_COLUMNS_S(m)) {
    return false;
  }
  m->ops->clone = sparse_kernel_clone;
  m->ops->zero = sparse_kernel_zero;
  m->ops->copy = sparse_kernel_copy;
  m->ops->scaleaddi = sparse_kernel_scale_add_identity;
  return true;
}

}  // namespace estimator
