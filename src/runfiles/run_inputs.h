#pragma once

#include <filesystem>
#include <functional>

#include "experiment/experiment.h"
#include "runfiles/input_files.h"

namespace estimator {

// The six inputs of a run directory, read into an experiment's inputs.
struct RunInputs {
  ExperimentInputs experiment;
  int noise_level = 0;  // selects the noise file and nothing else
};

// Opens all six inputs of `directory`, calls `after_open` (the run starts
// its clock there), then reads them all. On failure returns false with the
// file and what is wrong in `error`; nothing is written either way.
bool read_run_inputs(const std::filesystem::path& directory, RunInputs& inputs, InputError& error,
                     const std::function<void()>& after_open = {});

}  // namespace estimator
