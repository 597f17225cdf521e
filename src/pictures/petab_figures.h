#pragma once

#include <string>
#include <vector>

#include "pictures/picture_files.h"

namespace estimator {

// The most conditions one observable's picture draws (one colour each).
inline constexpr size_t max_petab_picture_conditions = 10;

// Picture names are lower-case letters: observable k (from 0, in the
// observable table's order) is drawn as observable_<k in letters>, a, b,
// ..., z, ba, bb, ...
std::string petab_observable_picture_name(size_t k);

// The picture `name` of observable `observable` from residuals.tsv (observableId, the two
// condition ids, time, measurement, simulation, ...): the measurements as
// points and the simulation as a line, one colour per simulation
// condition (the first max_petab_picture_conditions of `conditions`, the
// ones the observable is measured in; the title says how many of how many
// when that leaves some out), over a logarithmic time axis when
// the times span more than three decades, and a logarithmic value axis
// for an observable on a log scale (`logarithmic`). Steady-state points
// (time = inf) are not drawn.
Picture petab_observable_picture(const std::string& name, const std::string& observable, const std::vector<std::string>& conditions,
                                 const std::vector<double>& times, bool logarithmic);

}  // namespace estimator
