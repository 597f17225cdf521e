#pragma once

#include "design/design_options.h"

namespace estimator {

// `estimator-study design`: the sampling plan of the given size that the
// chosen criterion prefers among the candidate grid indices, judged by the
// Fisher information of the log-parameters at the exact parameters of
// DIRECTORY (with --model, a model file's model on its own grid,
// observables and names). Writes design.csv, design_summary.csv (beside the
// even 15-, 8- and 4-point plans), design_trajectory.csv and the picture to
// OUT and prints the study file's [sampling_plans] lines. With --verify R it
// then runs a study of both plans on --threads processors (OUT/verify.toml
// into OUT/verify.db)
// and writes the summary again with their observed errors. Returns the exit
// status; a bad option or input is one line on stderr, status 1, with
// nothing written; a failed or stopped study keeps the design's files.
int design_command(const DesignOptions& options);

}  // namespace estimator
