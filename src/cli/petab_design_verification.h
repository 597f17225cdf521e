#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "design/petab_design.h"

namespace estimator {

// What a study of a PEtab design showed per plan (existing, designed,
// even): the replicates done and failed, and per estimated parameter the
// design's predicted relative standard error on the linear scale beside the
// observed root mean square relative error, and that on the parameter's
// scale as the prediction is converted (to first order: times 1 / ln 10
// on log10, 1 on log, |value| on lin).
struct PetabVerifiedPlan {
  std::string plan;
  int done = 0, failed = 0;
  std::vector<double> predicted_relative_se, observed_rms_relative_error, observed_rms_error_on_scale;
};

// The problem with the new points: OUT/verify_problem/ holds problem.yaml
// (naming the problem's own observable and SBML files and measurement
// tables where they are), parameters.tsv (the problem's table with its
// estimate and nominal values as `problem` has them: held parameters not
// estimated, the design's values nominal), conditions.tsv (the problem's
// conditions and two copies of the designed condition, ID__designed and
// ID__even) and measurements_added.tsv (the designed and the even points
// in those copies). OUT/verify.toml is its study: the three plans as
// condition subsets, noise scale 1, `replicates` from `seed`, the exact
// parameters `exact` (the estimated ones' linear values where the design
// was made). It is run into OUT/verify.db as
// `estimator-study run` runs it (resumed when it is there, another study's
// database refused). Returns 0 with `verified` filled, or the exit status
// with one line on stderr.
int verify_petab_design(const std::filesystem::path& out, const PetabProblem& problem, const PetabDesign& design,
                        const std::vector<double>& exact, int replicates, int32_t seed, int threads,
                        std::vector<PetabVerifiedPlan>& verified);

// verify_summary.csv: plan, replicates, failed, then predicted_relative_se_ID
// and observed_rms_relative_error_ID per estimated parameter.
std::string petab_verify_summary_csv(const std::vector<PetabVerifiedPlan>& verified, const std::vector<std::string>& names);

}  // namespace estimator
