#pragma once

#include <sundials/sundials_nvector.h>

namespace estimator {

// Replaces the arithmetic operations of the serial vector `v` (and so of
// every vector later cloned from it) by loops of ours that compute the same
// operations in the same order, special cases included, so their results
// are bit for bit the serial module's; ours are compiled with the
// project's optimisation, while Debian's SUNDIALS 6.4 serial vector is
// built without any (each element goes through memory several times).
// Returns false, changing nothing, when `v` is not a serial vector.
// Thread safety: call before the vector is shared; the operations
// themselves touch only the vectors they are given.
bool use_compiled_serial_kernels(N_Vector v);

}  // namespace estimator
