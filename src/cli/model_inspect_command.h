#pragma once

#include "cli/inspect_command.h"

namespace estimator {

// estimator-study inspect --model FILE: the experiment of a run directory on
// a model file's model with any estimator, on the even plan of the run's
// count or a plan file's plan (whose indices must lie within the model's
// steps). Prints the seed and the
// report with the model's parameter names and writes to OUT
// estimated_parameters.txt, relative_error.txt (one line per parameter,
// then the norm) and fit.csv (exact_*, estimate_* and measured_* per
// observable), fisher.csv, trace.csv and the fit and convergence pictures. A bad model file, run directory or option is one line on
// stderr and status 1, with nothing written.
int model_inspect_command(const InspectOptions& options);

}  // namespace estimator
