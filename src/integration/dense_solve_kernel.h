#pragma once

#include <sundials/sundials_linearsolver.h>

namespace estimator {

// Replaces the solve of SUNDIALS' dense LU solver `solver` (the
// substitutions with its factors, once per Newton iteration and per
// sensitivity) by a loop of ours with the same arithmetic in the same
// order, bit for bit the module's; ours is compiled with the project's
// optimisation, Debian's SUNDIALS 6.4 without. The factorisation stays the
// module's. For serial vectors only (CVODES hands the solver clones of the
// state vector). Returns false, changing nothing, when `solver` is not that
// dense solver.
// Thread safety: call before the solver is shared.
bool use_compiled_dense_solve(SUNLinearSolver solver);

}  // namespace estimator
