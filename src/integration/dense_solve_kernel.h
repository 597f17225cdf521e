#pragma once

#include <sundials/sundials_linearsolver.h>

namespace estimator {

// Replaces the factorisation and the solve of SUNDIALS' dense LU solver
// `solver` (the factors at each Newton matrix update, the substitutions
// once per Newton iteration and per sensitivity) by loops of ours with the
// same arithmetic in the same order, bit for bit the module's; ours are
// compiled with the project's optimisation, Debian's SUNDIALS 6.4 without.
// For serial vectors only (CVODES hands the solver clones of the state
// vector). Returns false, changing nothing, when `solver` is not that
// dense solver.
// Thread safety: call before the solver is shared.
bool use_compiled_dense_solve(SUNLinearSolver solver);

}  // namespace estimator
