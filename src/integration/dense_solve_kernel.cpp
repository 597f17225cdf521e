#include "integration/dense_solve_kernel.h"

#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>

namespace estimator {

namespace {

// x = A^-1 b from A's LU factors (by columns) and the row pivots: b
// permuted, then L y = b forward, then U x = y backward.
int dense_kernel_solve(SUNLinearSolver solver, SUNMatrix a, N_Vector x, N_Vector b, double) {
  auto* content = static_cast<SUNLinearSolverContent_Dense>(solver->content);
  if (a == nullptr || x == nullptr || b == nullptr) return content->last_flag = SUNLS_MEM_NULL;
  // The contents read directly (the modules' accessors are calls of their
  // own), b copied into x.
  const sunindextype n = SM_ROWS_D(a);
  double* v = NV_DATA_S(x);
  const double* from = NV_DATA_S(b);
  double** columns = SM_COLS_D(a);
  const sunindextype* pivots = content->pivots;
  if (v == nullptr || from == nullptr || columns == nullptr || pivots == nullptr) return content->last_flag = SUNLS_MEM_FAIL;
  if (v != from) std::copy(from, from + n, v);
  // 1. The pivots' row exchanges.
  for (sunindextype k = 0; k < n; ++k) {
    const sunindextype pk = pivots[k];
    if (pk != k) {
      const double kept = v[k];
      v[k] = v[pk];
      v[pk] = kept;
    }
  }
  // 2. L y = b (unit diagonal), by columns.
  for (sunindextype k = 0; k + 1 < n; ++k) {
    const double* column = columns[k];
    const double vk = v[k];  // not written below: i > k
    for (sunindextype i = k + 1; i < n; ++i) v[i] -= column[i] * vk;
  }
  // 3. U x = y, by columns from the last.
  for (sunindextype k = n - 1; k > 0; --k) {
    const double* column = columns[k];
    v[k] /= column[k];
    const double vk = v[k];  // not written below: i < k
    for (sunindextype i = 0; i < k; ++i) v[i] -= column[i] * vk;
  }
  v[0] /= columns[0][0];
  return content->last_flag = SUNLS_SUCCESS;
}

}  // namespace

bool use_compiled_dense_solve(SUNLinearSolver solver) {
  if (solver == nullptr || solver->ops == nullptr || solver->ops->solve != SUNLinSolSolve_Dense) return false;
  solver->ops->solve = dense_kernel_solve;
  return true;
}

}  // namespace estimator
