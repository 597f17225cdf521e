#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "estimation/model_estimation.h"
#include "study/petab_study_problem.h"
#include "study/study_plan.h"
#include "study/study_row.h"

namespace estimator {

// The fit of one replicate of a study on a PEtab problem, as a row takes
// it: one value per estimated parameter (NaN, all of them, when the fit
// failed); a PEtab fit estimates no variances (none: the row has NaN).
struct PetabReplicateResult {
  std::vector<double> estimate;
  ModelErrors errors;
  double functional = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> variance_estimates;
  std::array<int, ols_iteration_limit> generations{};  // each start's solver iterations
  double search_gap = std::numeric_limits<double>::quiet_NaN();
  std::string failure_reason;  // empty unless the fit is not meaningful
  bool failed() const { return !failure_reason.empty(); }
};

// The replicates of a study on a PEtab problem. Each key's data are the
// problem's own design (its plan's measurements) simulated at the exact
// parameters, with noise drawn from each observable's own model (normal or
// Laplace on its transformation, sigma from its noise formula at the exact
// parameters times the key's noise scale); the key's problem is then the
// problem with those data and every sigma times the scale, and its fit is
// `estimator-study fit`'s with the study's starts and the replicate's seed.
// Thread safety: const members may be called from any number of threads.
class PetabReplicates {
 public:
  // Simulates the problem at the exact parameters; throws std::runtime_error
  // naming the problem when it is not at hand or the simulation fails.
  explicit PetabReplicates(const StudyDefinition& definition);

  // The problem of `key`: the plan's measurements with the replicate's data,
  // every noise formula times the key's noise scale.
  PetabProblem key_problem(const StudyKey& key) const;

  // The fit of a key's `problem` as `fit` makes it, with the study's
  // starts and the search seed `seed`: its best start's estimate and
  // relative errors on the linear scale, or a failure with its reason (data
  // drawn beyond what an observable can take, no start evaluated). Throws
  // ReplicateStopped once `stop` is set (between starts), std::runtime_error
  // naming the problem when the fit cannot be set up.
  PetabReplicateResult fit_key_problem(const PetabProblem& problem, int32_t seed, const std::atomic<bool>& stop) const;

  // The files of a PEtab problem whose `estimator-study fit` with the
  // study's starts and the replicate's seed repeats `key`'s row: the YAML
  // (problem.yaml), the parameter table, SBML model and condition tables as
  // they are, the measurement tables holding the plan's rows with the
  // replicate's data (full precision), and the observable tables with every
  // noise formula times the noise scale. As (file name, content); throws
  // std::runtime_error naming a problem file that no longer reads.
  std::vector<std::pair<std::string, std::string>> replicate_files(const StudyKey& key) const;

  // Every parameter-table row's linear value with the estimated ones at
  // `estimated` (one per estimated parameter, linear).
  std::vector<double> parameter_values(const std::vector<double>& estimated) const;

 private:
  const StudyDefinition& definition_;
  const PetabStudyProblem& loaded_;
  std::vector<double> simulations_, sigmas_;  // per measurement of the whole design, at the exact parameters
};

// The standard errors on the linear scale of the estimated parameters at
// `estimate` (linear, one per estimated parameter, whose scales are
// `scales`): the expected information of `problem`'s own noise models with
// its priors' curvature, inverted on the scales and carried to the linear
// scale by d value / d scaled value. Infinite where the information is
// singular; NaN, all of them, when it cannot be computed (an integration
// failing there). Thread safety: safe on any thread.
std::vector<double> petab_linear_standard_errors(const PetabProblem& problem, const PetabModel& bound,
                                                 const std::vector<ParameterScale>& scales,
                                                 const std::vector<double>& estimate);

// The predicted relative errors of the setting (noise scale, plan) of a
// study on a PEtab problem: the standard errors above at the exact
// parameters over |exact|; NaN when the problem is not at hand.
ParameterValues petab_predicted_relative_errors(const StudyDefinition& definition, double noise_scale, int plan_code);

// The PEtab problem of `definition` as a study's key sees it: its plan's
// measurements and every noise formula times `noise_scale`, the data as
// the problem has them. Pure.
PetabProblem petab_setting_problem(const StudyDefinition& definition, double noise_scale, int plan_code);

}  // namespace estimator
