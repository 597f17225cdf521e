#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "usermodel/model_evaluator.h"

namespace estimator {

// How CVODES integrates: BDF with Newton iterations and a direct linear
// solver (dense, or sparse KLU), error control on the states and the
// sensitivities to these tolerances.
struct CvodesSettings {
  double relative_tolerance = 1e-8;
  double absolute_tolerance = 1e-12;
  long max_steps_per_output = 500000;  // steps between two output times before "too much work"
  enum class LinearSolver { automatic, dense, sparse };
  LinearSolver linear_solver = LinearSolver::automatic;
  // `automatic` takes the sparse solver from this many states on. Measured
  // (bench/integration_bench): KLU ties with dense LU at 2 and 3 states and
  // is faster from 10 on (1.15x at 10 states of a stiff chain, 9.5x at 320).
  int sparse_from_states = 8;
  // Staggered measured 3 to 8 % faster than simultaneous on Robertson and
  // Van der Pol with sensitivities.
  enum class SensitivityMethod { staggered, simultaneous };
  SensitivityMethod sensitivity_method = SensitivityMethod::staggered;
  // "" when usable, else what is wrong (a tolerance not positive and finite,
  // a step limit below one).
  std::string problem() const;
};

// What the sensitivities differentiate by: model parameters, and the
// initial values of states (an estimated initial value), by index.
struct SensitivityDirections {
  std::vector<int> parameters;
  std::vector<int> initial_states;
  int count() const { return static_cast<int>(parameters.size() + initial_states.size()); }
};

// Work done by one integration, as CVODES counts it.
struct IntegrationStatistics {
  long steps = 0;
  long right_hand_side_evaluations = 0;   // for the states, the Newton iterations included
  long jacobian_evaluations = 0;
  long sensitivity_evaluations = 0;       // calls of the sensitivity right-hand side
  long error_test_failures = 0;
  long convergence_failures = 0;
};

// An integration's end: success, or the solver's reason in one line (too
// much work, repeated error-test or convergence failures, a right-hand side
// that stays non-finite) and the time it reached.
struct IntegrationOutcome {
  bool succeeded = false;
  std::string failure;
  double reached_time = 0.0;
  IntegrationStatistics statistics;
};

// The model's initial sensitivities for `directions` under parameters `p`:
// d x0 / d p_j from the initial values' expressions for a parameter, the
// unit vector for an initial state. s0[s * states + i]. Allocates nothing.
void initial_sensitivities(ModelEvaluator& evaluator, const double* p, const SensitivityDirections& directions,
                           std::vector<double>& scratch, double* s0);

// CVODES set up once for one model, then reinitialised per integration.
// Thread safety: one instance per thread.
class CvodesIntegrator {
 public:
  // Sets the solver up; null with one line in `problem` when the settings
  // are unusable or SUNDIALS refuses a step of the setup.
  static std::unique_ptr<CvodesIntegrator> create(const ModelEvaluator& evaluator, const CvodesSettings& settings,
                                                  const SensitivityDirections& directions, std::string& problem);
  ~CvodesIntegrator();
  CvodesIntegrator(const CvodesIntegrator&) = delete;
  CvodesIntegrator& operator=(const CvodesIntegrator&) = delete;

  ModelEvaluator& evaluator() { return evaluator_; }
  bool sparse() const { return sparse_; }
  int sensitivity_count() const { return directions_.count(); }

  // Integrates from t = 0 at `x0` (with initial sensitivities `s0`,
  // s0[s * n + i], when there are directions) under parameters `p`, and
  // writes the state at each of `times` (ascending, from 0) into
  // states[k * n + i] and, when there are directions, the sensitivities
  // into sensitivities[(k * S + s) * n + i]. A failure is the outcome, never
  // an exception; rows from the failure on are left as they were.
  IntegrationOutcome integrate(const double* p, const double* x0, const double* s0, const std::vector<double>& times,
                               double* states, double* sensitivities);

  // Integrates as integrate() does through `times`, in one integration,
  // but stops after the first time t at which `reached(t, x)` holds;
  // `stopped_at` is that time's index (times.size() when it never held),
  // and x (and s, n per direction) hold the state (and sensitivities) at
  // the last time integrated to. A failure is the outcome.
  using Reached = std::function<bool(double t, const double* x)>;
  IntegrationOutcome integrate_until(const double* p, const double* x0, const double* s0, const std::vector<double>& times,
                                     const Reached& reached, double* x, double* s, size_t& stopped_at);

  struct Solver;  // the SUNDIALS objects and callbacks' scratch

 private:
  // integrate() with every row written to row 0 when `reached` is set, stopping once it holds.
  IntegrationOutcome run(const double* p, const double* x0, const double* s0, const std::vector<double>& times,
                         double* states, double* sensitivities, const Reached* reached, size_t* stopped_at);
  CvodesIntegrator(const ModelEvaluator& evaluator, const SensitivityDirections& directions);
  ModelEvaluator evaluator_;
  SensitivityDirections directions_;
  bool sparse_ = false;
  std::unique_ptr<Solver> solver_;
};

}  // namespace estimator
