#pragma once

#include <sundials/sundials_matrix.h>

namespace estimator {

// Replaces the zeroing, copying and I + cA operations of the compressed
// sparse matrix `m` (square, by columns) by loops of ours with the same
// arithmetic, bit for bit the sparse module's; ours are compiled with the
// project's optimisation, Debian's SUNDIALS 6.4 module without. A case the
// loops do not cover (a column without its diagonal, a copy into a matrix
// with less room) goes to the module's own operation. Returns false,
// changing nothing, when `m` is not such a matrix. Its clones inherit them.
// Thread safety: call before the matrix is shared.
bool use_compiled_sparse_kernels(SUNMatrix m);

}  // namespace estimator
