#pragma once

#include <string>
#include <vector>

#include "pictures/picture_files.h"

namespace estimator {

// simulation.png/.svg from simulation.csv (time, then `states` columns,
// then one per observable): one panel per observable, titled by its label,
// over a logarithmic time axis when the positive times span more than
// three decades.
Picture simulation_picture(const std::string& model_name, int states, const std::vector<std::string>& observables,
                           const std::vector<double>& times);

// True when the positive times span more than three decades.
bool wants_logarithmic_time(const std::vector<double>& times);

}  // namespace estimator
