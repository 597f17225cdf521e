/*
 * Writes a finished design as text: comma-separated tables of times, plans and curves, and
 * tab-separated measurement rows that can be appended to a PEtab table. Nothing is computed anew;
 * the functions look up the design's parallel lists by candidate position or measurement index.
 * They therefore need the problem the design was made from, with its rows in the same order.
 * Numbers go through exact_number, and the strings are returned for the caller to store.
 */
#include "design/petab_design_output.h"

#include <cmath>

#include "common/number_text.h"

namespace estimator {

namespace {

// Joins the values of one cell with semicolons; an empty list gives an empty cell.
std::string cell_list(const std::vector<NumberOrId>& values) {
  std::string text;
  // (Appended piece by piece: GCC 12 warns falsely about chains of string +.)
  for (size_t k = 0; k < values.size(); ++k) text.append(k > 0 ? ";" : "").append(petab_cell_text(values[k]));
  return text;
}

// Turns a list of positions into one flag per candidate, so a table row can look itself up. Each
// position must be below `count`.
std::vector<char> membership(const std::vector<int>& positions, size_t count) {
  std::vector<char> in(count, 0);
  for (const int c : positions) in[static_cast<size_t>(c)] = 1;
  return in;
}

}  // namespace

std::string petab_design_csv(const PetabDesign& design) {
  std::string csv = "time\n";
  for (const int c : design.designed) csv += exact_number(design.candidate_times[static_cast<size_t>(c)]) + "\n";
  return csv;
}

// `observed`, when given, needs one row per plan in the order of `design.plans`, each with one
// value per name. Otherwise the cells would not line up with the header.
std::string petab_design_summary_csv(const PetabDesign& design, const std::vector<std::vector<double>>* observed) {
  std::string csv = "plan,added_points,log_det_information,criterion";
  for (const std::string& name : design.names) csv.append(",se_").append(name);
  if (observed != nullptr) {
    for (const std::string& name : design.names) csv.append(",observed_rms_error_").append(name);
  }
  csv += "\n";
  for (size_t p = 0; p < design.plans.size(); ++p) {
    const PetabDesignPlan& plan = design.plans[p];
    csv.append(plan.name).append(",").append(std::to_string(plan.times.size())).append(",");
    csv.append(exact_number(plan.log_det)).append(",").append(exact_number(plan.criterion));
    for (const double se : plan.standard_errors) csv.append(",").append(exact_number(se));
    if (observed != nullptr) {
      for (const double error : (*observed)[p]) csv.append(",").append(exact_number(error));
    }
    csv += "\n";
  }
  return csv;
}

// One row per usable candidate, whether chosen or not; the last two columns mark membership with 1
// or 0, and a time can be in both plans.
std::string petab_design_trajectory_csv(const PetabDesign& design) {
  const size_t count = design.candidate_times.size();
  const std::vector<char> designed = membership(design.designed, count), even = membership(design.even, count);
  std::string csv = "t,simulation,sigma,designed,even\n";
  for (size_t c = 0; c < count; ++c) {
    csv.append(exact_number(design.candidate_times[c])).append(",").append(exact_number(design.candidate_simulations[c]));
    csv.append(",").append(exact_number(design.candidate_sigmas[c])).append(designed[c] ? ",1" : ",0");
    csv.append(even[c] ? ",1\n" : ",0\n");
  }
  return csv;
}

std::string petab_design_measured_csv(const PetabProblem& problem, const PetabDesign& design) {
  std::string csv = "t,measurement,simulation\n";
  for (size_t m = 0; m < design.measured.size(); ++m) {
    // `measured` holds indices into the problem's list, while `measured_simulations` runs parallel
    // to `measured` itself; hence the two different subscripts.
    const PetabMeasurement& point = problem.measurements[design.measured[m]];
    csv.append(exact_number(point.time)).append(",").append(exact_number(point.measurement)).append(",");
    csv.append(exact_number(design.measured_simulations[m])).append("\n");
  }
  return csv;
}

std::string petab_cell_text(const NumberOrId& value) {
  if (value.is_id()) return value.id;
  // NaN is tested first because its spelling in the cell is fixed here, not left to the number
  // formatter.
  return std::isnan(value.number) ? std::string("NaN") : exact_number(value.number);
}

// The column order must match the order in which petab_added_measurement_rows appends its cells.
std::string petab_added_measurements_header() {
  return "observableId\tpreequilibrationConditionId\tsimulationConditionId\ttime\tmeasurement\tobservableParameters\t"
         "noiseParameters\n";
}

std::string petab_added_measurement_rows(const PetabProblem& problem, const PetabDesign& design,
                                         const std::string& condition_id, const std::vector<int>& positions) {
  const PetabMeasurement& pattern = design.pattern;
  // A negative index means no pre-equilibration, which is written as an empty cell.
  const std::string before =
      pattern.preequilibration_condition >= 0 ? problem.conditions[static_cast<size_t>(pattern.preequilibration_condition)].id : "";
  std::string tsv;
  for (const int c : positions) {
    tsv.append(problem.observables[static_cast<size_t>(design.observable)].id).append("\t").append(before).append("\t");
    tsv.append(condition_id).append("\t");
    tsv.append(exact_number(design.candidate_times[static_cast<size_t>(c)])).append("\t");
    // The measurement column gets the simulated value at that time, so the row is complete before
    // anything has been measured there.
    tsv.append(exact_number(design.candidate_simulations[static_cast<size_t>(c)])).append("\t");
    tsv.append(cell_list(pattern.observable_parameters)).append("\t").append(cell_list(pattern.noise_parameters)).append("\n");
  }
  return tsv;
}

// Uses the design's own condition id; the row function takes the id separately, so rows can also
// be written under another one.
std::string petab_added_measurements_tsv(const PetabProblem& problem, const PetabDesign& design) {
  return petab_added_measurements_header() +
         petab_added_measurement_rows(problem, design, problem.conditions[static_cast<size_t>(design.condition)].id,
                                      design.designed);
}

}  // namespace estimator
