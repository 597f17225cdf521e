#pragma once

#include <string>

#include "design/petab_design.h"

namespace estimator {

// The text files that carry a PEtab design. Pure and thread-safe.

// design.csv: "time", the designed times ascending, full precision.
std::string petab_design_csv(const PetabDesign& design);

// design_summary.csv: plan, added_points, log_det_information, criterion
// and se_ID per estimated parameter (on its scale), one row per plan:
// existing (the problem's measurements alone), designed, even.
std::string petab_design_summary_csv(const PetabDesign& design);

// design_trajectory.csv: t, simulation, sigma at every candidate time,
// then 1 or 0 for "in the design" and "in the even plan".
std::string petab_design_trajectory_csv(const PetabDesign& design);

// design_measured.csv: t, measurement, simulation of the problem's own
// measurements of the condition and observable, in table order.
std::string petab_design_measured_csv(const PetabProblem& problem, const PetabDesign& design);

// measurements_added.tsv: the designed points as rows of a PEtab
// measurement table (observableId, preequilibrationConditionId,
// simulationConditionId, time, measurement, observableParameters,
// noiseParameters), the measurement being the simulation there: appended
// to the problem's table they make the problem with the new points.
std::string petab_added_measurements_tsv(const PetabProblem& problem, const PetabDesign& design);

}  // namespace estimator
