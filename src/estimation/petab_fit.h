#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "petab/petab_gradient.h"

namespace estimator {

// How a PEtab problem is fitted: `starts` bounded local fits from a Latin
// hypercube on the estimated parameters' scales drawn with `seed`, on
// `threads` threads, each fit ending at the Ceres tolerances below or
// after `max_iterations` accepted steps.
struct PetabFitOptions {
  int starts = 100;
  std::uint64_t seed = 1;
  int threads = 1;
  int max_iterations = 200;
  // Relative to a cost that carries about 1000 per log-sigma term.
  double function_tolerance = 1e-15;
  double gradient_tolerance = 1e-10;
  double parameter_tolerance = 1e-12;
  // Integrator steps between two output times before a simulation fails
  // (and the step that asked for it is refused, or the start drawn
  // again): a fiftieth of evaluate's limit and twice what any shared
  // benchmark problem needs at its nominal values, so that a start in a
  // corner of the box where the model turns extremely stiff fails in a
  // fraction of a second instead of integrating for tens.
  long max_integrator_steps = 10000;
  // A start's fit begins again from where it ended, at most max_restarts
  // times, while its objective falls by more than restart_decrease.
  int max_restarts = 20;
  double restart_decrease = 1e-2;
  // Draws of a multistart's start, the first from the hypercube and then
  // uniform in the box, until one evaluates.
  int max_start_draws = 10;
  // "" when usable, else what is wrong (no start, no thread, no iteration,
  // no integrator step, a negative restart count or decrease, no draw).
  std::string validate() const;
};

// One start's local fit: where it began (after any redraw) and ended (on
// the scales), its final negative log-posterior (NaN when it never
// evaluated), iterations over all its rounds, wall seconds and why it
// stopped.
struct PetabStart {
  std::vector<double> start, end;
  double objective = 0.0;
  int iterations = 0;
  double seconds = 0.0;
  std::string exit_reason;
};

// Every start in drawing order, and the best one's position (-1: none
// evaluated).
struct PetabFit {
  std::vector<PetabStart> starts;
  int best = -1;
};

// The Latin hypercube of `count` starts on the box [low, high] drawn with
// `seed`: each coordinate takes each of `count` equal strata once, at a
// uniform place inside it. Pure; never fails.
std::vector<std::vector<double>> latin_hypercube_starts(const std::vector<double>& low, const std::vector<double>& high,
                                                        int count, std::uint64_t seed);

// The box of the parameters at table rows `estimated` on their scales:
// each one's bounds taken to its parameterScale. Pure; never fails.
void petab_scaled_box(const PetabProblem& problem, const std::vector<int>& estimated, std::vector<double>& low,
                      std::vector<double>& high);

// One bounded local fit of `problem` through `function` from `start` (on
// the estimated parameters' scales, inside their box) with `options`'
// tolerances and limits, in rounds as the multistart's starts are; the
// objective is re-evaluated exactly at its end. A start or end that does
// not evaluate is a result with NaN objective and its reason; never fails
// otherwise.
PetabStart fit_petab_start(const PetabProblem& problem, PetabObjectiveFunction& function, const std::vector<double>& start,
                           const PetabFitOptions& options);

// The same inside [low, high] on the scales, the parameters marked in
// `held` kept at their start values (a profile's re-fit; a held noise
// scale is fixed like any other parameter, not projected).
PetabStart fit_petab_start(const PetabProblem& problem, PetabObjectiveFunction& function, const std::vector<double>& start,
                           const std::vector<double>& low, const std::vector<double>& high, const std::vector<bool>& held,
                           const PetabFitOptions& options);

// Minimises the negative log-posterior of `problem` (bound to `bound`)
// over its estimated parameters on their scales inside their bounds, from
// each start, by bounded Levenberg-Marquardt on its residual form with the
// exact Jacobian, the noise scales (NoiseScale) projected out at their
// closed-form optimum (see docs/petab.md, "Fitting"). `progress` (may be empty)
// hears each finished start's count, on a worker thread, one at a time.
// Returns false with the fault when the objective cannot be set up or
// `options` are invalid; a start that fails is a row with its reason.
bool fit_petab_problem(const PetabProblem& problem, const PetabModel& bound, const PetabFitOptions& options,
                       const std::function<void(int finished)>& progress, PetabFit& fit, PetabError& error);

// As fit_petab_problem, with `finished_start` (may be empty) hearing each
// finished start's count, its position in drawing order and its result, on
// a worker thread, one at a time: what a caller needs to report a run that
// is stopped before its end.
bool fit_petab_problem_reporting(const PetabProblem& problem, const PetabModel& bound, const PetabFitOptions& options,
                                 const std::function<void(int finished, int start, const PetabStart& result)>& finished_start,
                                 PetabFit& fit, PetabError& error);

}  // namespace estimator
