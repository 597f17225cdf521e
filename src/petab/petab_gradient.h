#pragma once

#include <memory>
#include <vector>

#include "integration/cvodes_integrator.h"
#include "petab/petab_formula_program.h"
#include "petab/petab_noise_scales.h"
#include "petab/petab_simulation.h"

namespace estimator {

// A PEtab problem's simulated observables and sigmas, per measurement, and
// their slopes by the estimated parameters (on their scale):
// simulation_slopes[k * E + e].
struct PetabPointValues {
  std::vector<double> simulations, sigmas, simulation_slopes, sigma_slopes;
};

// The negative log-posterior of a PEtab problem, -llh plus the estimated
// parameters' negative log priors, as a function of the estimated
// parameters (estimate = 1, in table order) on their parameterScale, and
// its exact gradient from forward sensitivities: through the model's
// parameters, the initial values they and the conditions set, the
// pre-equilibration and steady states, and the observable and noise
// formulas' symbolic derivatives, chained through the observables'
// transformations and the parameters' scales.
//
// The solvers and compiled formulas are set up once; each evaluation only
// integrates. The problem and the bound model must outlive the function.
// Thread safety: one instance per thread.
class PetabObjectiveFunction {
 public:
  // Sets up; null with the fault in `error` when a solver cannot be set up
  // or a condition sets a compartment size by an estimated parameter
  // (whose sensitivity is not available).
  // `relative` and `absolute` are the integration tolerances, `max_steps`
  // the integrator's steps between two output times before it gives up.
  static std::unique_ptr<PetabObjectiveFunction> create(const PetabProblem& problem, const PetabModel& bound,
                                                        PetabError& error, double relative = petab_relative_tolerance,
                                                        double absolute = petab_absolute_tolerance,
                                                        long max_steps = CvodesSettings{}.max_steps_per_output);
  ~PetabObjectiveFunction();

  // The parameter-table rows of the estimated parameters.
  const std::vector<int>& estimated() const { return estimated_; }
  // The estimated parameters that only scale sigmas (see NoiseScale).
  const std::vector<NoiseScale>& noise_scales() const { return noise_scales_; }
  // Every parameter's linear value: nominal, the estimated ones from
  // `scaled` (on their scale).
  std::vector<double> linear_values(const double* scaled) const;

  // The objective at `scaled` and, when `gradient` is not null, its
  // gradient there (one per estimated parameter, on its scale). Returns
  // false with the fault (a failed integration or steady state, a sigma
  // not positive and finite, a simulation not positive on a log scale).
  bool evaluate(const double* scaled, double& objective, double* gradient, PetabError& error);

  // Per measurement at `scaled`: its simulation and sigma and, when
  // `with_slopes`, their derivatives by each estimated parameter on its
  // scale. Faults as evaluate, except that a sigma or a log-scale
  // simulation out of range is stored as it is, for the caller to judge.
  bool evaluate_points(const double* scaled, bool with_slopes, PetabPointValues& points, PetabError& error);

  struct SensitiveRun;   // one condition's setup and scratch
  struct ConditionPair;  // a (pre-equilibration, simulation) pair's runs

 private:
  PetabObjectiveFunction(const PetabProblem& problem, const PetabModel& bound);
  bool preequilibrate(SensitiveRun& before, const std::vector<double>& values, bool with_gradient);
  bool run_pair(ConditionPair& pair, const std::vector<double>& values, bool with_gradient, std::vector<double>& gradient,
                double& negative_llh, PetabPointValues* points, PetabError& error);
  void store_point_slopes(const PetabMeasurement& point, size_t k, const std::vector<double>& out,
                          const std::vector<double>& noise_out, size_t slots, const std::vector<double>& symbol_slopes,
                          PetabPointValues& points) const;
  const PetabProblem& problem_;
  const PetabModel& bound_;
  std::vector<int> estimated_;
  std::vector<int> estimated_of_row_;  // per table row: its position in estimated_, or -1
  std::vector<NoiseScale> noise_scales_;
  std::vector<FormulaProgram> formulas_, noises_;  // per observable
  std::vector<std::unique_ptr<ConditionPair>> pairs_;
  long evaluations_ = 0;  // stamps the pre-equilibrations computed in the current evaluation
};

}  // namespace estimator
