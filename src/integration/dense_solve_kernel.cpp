#include "integration/dense_solve_kernel.h"

#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

#include <algorithm>
#include <cmath>
#include <utility>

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

// A's LU factors in place with partial pivoting by rows (pivots[k] the row
// exchanged with k), column by column; SUNLS_LUFACT_FAIL at a zero pivot.
int dense_kernel_setup(SUNLinearSolver solver, SUNMatrix a) {
  auto* content = static_cast<SUNLinearSolverContent_Dense>(solver->content);
  if (a == nullptr) return content->last_flag = SUNLS_MEM_NULL;
  const sunindextype m = SM_ROWS_D(a), n = SM_COLUMNS_D(a);
  double** columns = SM_COLS_D(a);
  sunindextype* pivots = content->pivots;
  if (columns == nullptr || pivots == nullptr) return content->last_flag = SUNLS_MEM_FAIL;
  for (sunindextype k = 0; k < n; ++k) {
    double* column_k = columns[k];
    // 1. The pivot: the first largest magnitude on or below the diagonal.
    sunindextype l = k;
    for (sunindextype i = k + 1; i < m; ++i) {
      if (std::fabs(column_k[i]) > std::fabs(column_k[l])) l = i;
    }
    pivots[k] = l;
    if (column_k[l] == 0.0) {
      content->last_flag = k + 1;
      return SUNLS_LUFACT_FAIL;
    }
    // 2. Rows k and l exchanged across every column.
    if (l != k) {
      for (sunindextype i = 0; i < n; ++i) std::swap(columns[i][l], columns[i][k]);
    }
    // 3. The multipliers below the diagonal, then the remaining columns updated.
    const double multiplier = 1.0 / column_k[k];
    for (sunindextype i = k + 1; i < m; ++i) column_k[i] *= multiplier;
    for (sunindextype j = k + 1; j < n; ++j) {
      double* column_j = columns[j];
      const double a_kj = column_j[k];
      if (a_kj != 0.0) {
        for (sunindextype i = k + 1; i < m; ++i) column_j[i] -= a_kj * column_k[i];
      }
    }
  }
  content->last_flag = 0;
  return SUNLS_SUCCESS;
}

}  // namespace

bool use_compiled_dense_solve(SUNLinearSolver solver) {
  if (solver == nullptr || solver->ops == nullptr || solver->ops->solve != SUNLinSolSolve_Dense) return false;
  solver->ops->solve = dense_kernel_solve;
  solver->ops->setup = dense_kernel_setup;
  return true;
}

}  // namespace estimator
