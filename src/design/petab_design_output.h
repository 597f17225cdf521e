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
// With `observed` (per plan in that order, per parameter: a checking
// study's root mean square error on the parameter's scale), the columns
// observed_rms_error_ID follow.
std::string petab_design_summary_csv(const PetabDesign& design,
                                     const std::vector<std::vector<double>>* observed = nullptr);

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

// Its header line, and the rows of the candidates at `positions` measured
// in the condition `condition_id` (the design's own or a copy of it).
std::string petab_added_measurements_header();
std::string petab_added_measurement_rows(const PetabProblem& problem, const PetabDesign& design,
                                         const std::string& condition_id, const std::vector<int>& positions);

// A cell of a PEtab table: the id, or the number at full precision (NaN
// as "NaN").
std::string petab_cell_text(const NumberOrId& value);

}  // namespace estimator
