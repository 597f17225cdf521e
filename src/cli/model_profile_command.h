#pragma once

#include "cli/profile_command.h"

namespace estimator {

// estimator-study profile --model FILE: the run directory's experiment on a
// model file's model (genetic, refined or multistart), then one profile per
// model parameter by the least-squares continuation, the Fisher information
// at the estimate, and the files, picture and lines of the built-in
// profile, named by the model's parameters. `options` must be valid. A bad
// model file, run directory or plan, a failed estimate or a failed first
// fit is one line on stderr and status 1, with nothing written.
int model_profile_command(const ProfileCommandOptions& options);

}  // namespace estimator
