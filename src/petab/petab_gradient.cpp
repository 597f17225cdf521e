/*
 * Computes a negative log-likelihood plus priors, and its gradient by forward sensitivities, over
 * groups of measurements that share a pre-equilibration and a simulation condition. create traces
 * which parameter-table row feeds each model parameter and state, derives sensitivity directions
 * from that and builds the integrators once. Each evaluation turns the scaled input into linear
 * values, advances a counter that invalidates cached steady states, and lets run_pair integrate
 * and add up every group. Slopes are gathered by linear value, with the parameter scales applied
 * only at the end. The runs hold mutable buffers and caches, so an evaluation changes the object.
 */
#include "petab/petab_gradient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "integration/cvodes_integrator.h"
#include "petab/petab_likelihood.h"
#include "petab/petab_objective.h"

namespace estimator {

using SensitiveRun = PetabObjectiveFunction::SensitiveRun;

// One condition's run: where its model parameters and initial states come
// from, its sensitivity directions (each owned by an estimated parameter)
// and its integrators, with and without sensitivities.
struct PetabObjectiveFunction::SensitiveRun {
  AppliedCondition applied;
  std::vector<int> parameter_source;  // per model parameter: its parameter-table row, or -1
  std::vector<int> state_source;      // per state: a row, state_kept or state_by_number
  SensitivityDirections directions;
  std::vector<int> owner;             // per direction: its estimated parameter
  std::vector<int> first_direction;   // per estimated parameter: its first direction, or -1
  // plain exists after a successful set-up; sensitive stays null when the run has no directions,
  // so users of it need a fallback to plain.
  std::unique_ptr<CvodesIntegrator> plain, sensitive;
  // s0 is stored direction by direction: the sensitivity of state i in direction d is s0[d * n +
  // i], with n states.
  std::vector<double> p, x0, s0, scratch;
  // A pre-equilibration's steady state (and its sensitivities summed per
  // estimated parameter), computed once per evaluation for every pair
  // that shares it.
  long computed_for = -1;
  // A steady state computed without sensitivities cannot serve a later request for a gradient
  // within the same evaluation, so this is checked along with computed_for.
  bool computed_with_gradient = false;
  // steady_sums is indexed by estimated parameter, e * n + i, not by direction, because the runs
  // that continue from it number their directions differently.
  std::vector<double> steady_x, steady_sums;
  std::string steady_failure;
};

namespace {

// Both markers are negative, so a test for source >= 0 is enough to recognise a parameter-table
// row.
constexpr int state_kept = -2;      // a condition leaves the state's initial value alone
constexpr int state_by_number = -1;  // it sets a number


// Gives 0 at zero, which serves as the slope of |z| at its kink.
double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

// A point's negative log-likelihood by its simulation s and its sigma.
struct LikelihoodSlopes {
  double by_simulation = 0.0;
  double by_sigma = 0.0;
};

// Differentiates the point's negative log-likelihood, with z the residual already divided by
// sigma. For z = 2, sigma = 0.5 and a transformation slope of 1, the normal case gives 2 / 0.5 = 4
// by simulation and (1 - 4) / 0.5 = -6 by sigma; the other case, linear in |z|, gives 2 and (1 -
// 2) / 0.5 = -2.
LikelihoodSlopes likelihood_slopes(double m, double s, double sigma, ObservableTransformation transformation,
                                   NoiseDistribution distribution) {
  const PointLikelihood point = point_likelihood(m, s, sigma, transformation, distribution);
  const double z = point.residual;
  const double transformed_by_s = transformed_slope(transformation, s);
  if (distribution == NoiseDistribution::normal) return {z / sigma * transformed_by_s, (1.0 - z * z) / sigma};
  return {sign_of(z) / sigma * transformed_by_s, (1.0 - std::fabs(z)) / sigma};
}

}  // namespace

// The runs of one (pre-equilibration, simulation) pair and its points.
struct PetabObjectiveFunction::ConditionPair {
  int preequilibration = -1;
  int simulation = 0;
  std::shared_ptr<SensitiveRun> before;  // null without pre-equilibration; shared by the pairs it starts
  SensitiveRun run;
  // Indices into the problem's measurements. A pair is created only together with its first point,
  // so front() is valid wherever it is used for error positions.
  std::vector<size_t> points;
  std::vector<double> times;  // the finite ones, ascending, unique
  bool any_steady = false;
  // Result buffers kept between evaluations. State i at time index a is states[a * n + i], and its
  // sensitivity in direction d is sensitivities[(a * directions + d) * n + i].
  std::vector<double> states, sensitivities, steady, steady_sensitivities;
};

namespace {

// The row found may belong to a parameter that is not estimated; callers that need a slope or
// direction still have to look it up in estimated_of_row. A plain number gives -1.
int estimated_row(const PetabProblem& problem, const NumberOrId& value) {
  return value.is_id() ? problem.parameter_index(value.id) : -1;
}

bool same_cell(const NumberOrId& a, const NumberOrId& b) {
  if (a.is_id() || b.is_id()) return a.id == b.id;
  // Numbers are compared by their bits, so 0.0 and -0.0 count as different, while two NaN cells
  // match whatever their bits are.
  return (std::isnan(a.number) && std::isnan(b.number)) || std::memcmp(&a.number, &b.number, sizeof a.number) == 0;
}

// Per condition: the first condition with the same values in every column,
// whose runs it shares (conditions differing only in their ids simulate
// alike).
std::vector<int> first_alike(const PetabProblem& problem) {
  // The search runs from the front and stops at the first match, so the smallest index represents
  // its group: conditions with the values A, B, A give {0, 1, 0}.
  std::vector<int> alike(problem.conditions.size());
  for (size_t c = 0; c < problem.conditions.size(); ++c) {
    const std::vector<NumberOrId>& values = problem.conditions[c].values;
    alike[c] = static_cast<int>(c);
    for (size_t earlier = 0; earlier < c; ++earlier) {
      const std::vector<NumberOrId>& other = problem.conditions[earlier].values;
      if (std::equal(values.begin(), values.end(), other.begin(), other.end(), same_cell)) {
        alike[c] = static_cast<int>(earlier);
        break;
      }
    }
  }
  return alike;
}

// 1. Where the condition's parameters and states come from.
void trace_sources(const PetabProblem& problem, const PetabModel& bound, int condition, SensitiveRun& run) {
  // The parameter table is applied first and the condition second, so a condition's cell replaces
  // the table's source. A cell holding a number resets a parameter's source to -1, which makes
  // start_run keep the value already in applied.parameters.
  run.parameter_source.assign(bound.parameter_values.size(), -1);
  for (size_t row = 0; row < problem.parameters.size(); ++row) {
    if (bound.model_parameter_of[row] >= 0) run.parameter_source[static_cast<size_t>(bound.model_parameter_of[row])] = static_cast<int>(row);
  }
  run.state_source.assign(bound.model.states.size(), state_kept);
  const PetabCondition& values = problem.conditions[static_cast<size_t>(condition)];
  for (size_t k = 0; k < bound.targets.size(); ++k) {
    const NumberOrId& value = values.values[k];
    // A NaN cell means the condition does not touch this target, so the source found before stays.
    if (!value.is_id() && std::isnan(value.number)) continue;
    const ConditionTarget& target = bound.targets[k];
    const size_t at = static_cast<size_t>(target.index);
    if (target.kind == ConditionTarget::Kind::parameter) run.parameter_source[at] = estimated_row(problem, value);
    if (target.kind == ConditionTarget::Kind::state) {
      const int row = estimated_row(problem, value);
      run.state_source[at] = row >= 0 ? row : state_by_number;
    }
  }
}

// The estimated parameters that move the run's states.
std::vector<bool> moving(const SensitiveRun& run, const std::vector<int>& estimated_of_row, size_t estimated) {
  // A parameter that appears only in the observable or noise formulas is not marked: it needs no
  // sensitivity equations, since its slope comes from the formulas alone.
  std::vector<bool> moves(estimated, false);
  for (const int row : run.parameter_source) {
    if (row >= 0 && estimated_of_row[static_cast<size_t>(row)] >= 0) moves[static_cast<size_t>(estimated_of_row[static_cast<size_t>(row)])] = true;
  }
  for (const int row : run.state_source) {
    if (row >= 0 && estimated_of_row[static_cast<size_t>(row)] >= 0) moves[static_cast<size_t>(estimated_of_row[static_cast<size_t>(row)])] = true;
  }
  return moves;
}

// 2. One direction per model parameter an estimated parameter sets, or one
//    without forcing (its initial value only) where it sets none.
void choose_directions(SensitiveRun& run, const std::vector<bool>& moves, const std::vector<int>& estimated,
                       const std::vector<int>& estimated_of_row) {
  // Directions with a model parameter are numbered first and those for initial values only after
  // them; start_run relies on this order. If estimated parameter 0 sets model parameters 1 and 3,
  // and parameter 1 sets just an initial state, the result is parameters {1, 3}, owner {0, 0, 1}
  // and first_direction {0, 2}.
  run.first_direction.assign(estimated.size(), -1);
  std::vector<int> initial_owners;
  for (size_t j = 0; j < run.parameter_source.size(); ++j) {
    const int row = run.parameter_source[j];
    const int e = row >= 0 ? estimated_of_row[static_cast<size_t>(row)] : -1;
    if (e < 0 || !moves[static_cast<size_t>(e)]) continue;
    if (run.first_direction[static_cast<size_t>(e)] < 0) run.first_direction[static_cast<size_t>(e)] = static_cast<int>(run.owner.size());
    run.directions.parameters.push_back(static_cast<int>(j));
    run.owner.push_back(e);
  }
  for (size_t e = 0; e < moves.size(); ++e) {
    if (!moves[e] || run.first_direction[e] >= 0) continue;
    run.first_direction[e] = static_cast<int>(run.owner.size());
    // The state index 0 only holds the place: start_run clears the initial sensitivities of these
    // directions, and the real ones come from override_start or from the pre-equilibration.
    run.directions.initial_states.push_back(0);
    run.owner.push_back(static_cast<int>(e));
  }
}

// Prepares one run for a condition and returns "" or the reason for failure. The nominal values
// passed on here only fill in the applied condition; entries that have a source row are replaced
// in start_run at each evaluation.
std::string set_up_run(const PetabProblem& problem, const PetabModel& bound, int condition, const std::vector<bool>& moves,
                       const std::vector<int>& estimated, const std::vector<int>& estimated_of_row, const CvodesSettings& settings,
                       SensitiveRun& run) {
  std::vector<double> nominal;
  for (const PetabParameter& parameter : problem.parameters) nominal.push_back(parameter.nominal);
  run.applied = apply_petab_condition(problem, bound, condition, nominal);
  trace_sources(problem, bound, condition, run);
  choose_directions(run, moves, estimated, estimated_of_row);
  std::string why;
  const ModelEvaluator evaluator(run.applied.expressions);
  run.plain = CvodesIntegrator::create(evaluator, settings, {}, why);
  // Without directions there is nothing to integrate besides the states, so the second integrator
  // is left out.
  if (run.plain && run.directions.count() > 0) run.sensitive = CvodesIntegrator::create(evaluator, settings, run.directions, why);
  const size_t n = bound.model.states.size();
  run.x0.resize(n);
  run.s0.resize(n * static_cast<size_t>(run.directions.count()));
  return why;
}

// The run's parameters and start at `values`; with sensitivities, the
// model's own initial sensitivities with the condition's states set.
void start_run(SensitiveRun& run, const std::vector<double>& values, bool with_gradient) {
  // Starts again from the condition's parameters at each call, so nothing from a previous
  // evaluation remains. The parameters have to be complete before initial_state is called, because
  // the model's initial values are computed from them.
  run.p = run.applied.parameters;
  for (size_t j = 0; j < run.p.size(); ++j) {
    if (run.parameter_source[j] >= 0) run.p[j] = values[static_cast<size_t>(run.parameter_source[j])];
  }
  ModelEvaluator& evaluator = run.plain->evaluator();
  evaluator.initial_state(run.p.data(), run.x0.data());
  const size_t n = run.x0.size();
  for (size_t i = 0; i < n; ++i) {
    if (run.state_source[i] >= 0) run.x0[i] = values[static_cast<size_t>(run.state_source[i])];
    if (run.state_source[i] == state_by_number) run.x0[i] = run.applied.state_overrides[i];
  }
  // A state set by the condition still has the model's own sensitivities after this function;
  // override_start must follow to correct them.
  if (!with_gradient || run.directions.count() == 0) return;
  initial_sensitivities(evaluator, run.p.data(), run.directions, run.scratch, run.s0.data());
  const size_t first_initial = run.directions.parameters.size();
  // These directions force no model parameter, so they begin at zero and receive their values
  // later.
  for (size_t d = first_initial; d < run.owner.size(); ++d) std::fill_n(run.s0.begin() + static_cast<std::ptrdiff_t>(d * n), n, 0.0);
}

// The condition's state overrides applied to a start and its sensitivities.
void override_start(const SensitiveRun& run, const std::vector<double>& values, const std::vector<int>& estimated_of_row,
                    bool with_gradient, double* x, double* s) {
  // Writes to x and s rather than to the run's own start, so it works equally on a
  // pre-equilibrated state. An s that is not allocated is allowed only with with_gradient false.
  const size_t n = run.x0.size();
  for (size_t i = 0; i < n; ++i) {
    const int source = run.state_source[i];
    if (source == state_kept) continue;
    x[i] = source >= 0 ? values[static_cast<size_t>(source)] : run.applied.state_overrides[i];
    if (!with_gradient) continue;
    // A state set by the condition no longer depends on what came before, so its old sensitivity
    // is cleared in every direction, also when the new value is a fixed number.
    for (size_t d = 0; d < run.owner.size(); ++d) s[d * n + i] = 0.0;
    const int e = source >= 0 ? estimated_of_row[static_cast<size_t>(source)] : -1;
    // Only the owner's first direction gets the 1, because owned_sums adds up all its directions.
    // An owner with directions 2 and 3 then has 1 + 0 = 1, whereas a 1 in both would count the
    // initial value twice. The direction exists, since moving marks the sources of states too.
    if (e >= 0) s[static_cast<size_t>(run.first_direction[static_cast<size_t>(e)]) * n + i] = 1.0;
  }
}

// Simulates from x (and s) until steady state; "" or why not.
std::string to_steady_state(SensitiveRun& run, bool with_gradient, std::vector<double>& x, std::vector<double>& s) {
  // Without a sensitive integrator the plain one is used and s is left as it was. x is the start
  // on entry and is replaced by the steady state.
  const bool sensitive = with_gradient && run.sensitive;
  return simulate_to_steady_state(sensitive ? *run.sensitive : *run.plain, run.p, x, sensitive ? &s : nullptr);
}

// Per estimated parameter e: the sum of its directions' sensitivities.
void owned_sums(const SensitiveRun& run, const double* s, size_t estimated, std::vector<double>& sums) {
  // An estimated parameter that sets several model parameters moves them all together, so by the
  // chain rule its total sensitivity is the sum over its directions. Parameters without a
  // direction in this run keep zeros.
  const size_t n = run.x0.size();
  sums.assign(estimated * n, 0.0);
  for (size_t d = 0; d < run.owner.size(); ++d) {
    const size_t e = static_cast<size_t>(run.owner[d]);
    for (size_t i = 0; i < n; ++i) sums[e * n + i] += s[d * n + i];
  }
}

}  // namespace

PetabObjectiveFunction::PetabObjectiveFunction(const PetabProblem& problem, const PetabModel& bound)
    : problem_(problem), bound_(bound) {}

PetabObjectiveFunction::~PetabObjectiveFunction() = default;

// Builds everything that does not depend on the parameter values. On failure it returns null with
// error filled in.
std::unique_ptr<PetabObjectiveFunction> PetabObjectiveFunction::create(const PetabProblem& problem, const PetabModel& bound,
                                                                       PetabError& error, double relative, double absolute,
                                                                       long max_steps) {
  std::unique_ptr<PetabObjectiveFunction> function(new PetabObjectiveFunction(problem, bound));
  PetabObjectiveFunction& f = *function;
  // 1. The estimated parameters; a compartment set by one is refused.
  f.estimated_of_row_.assign(problem.parameters.size(), -1);
  for (size_t row = 0; row < problem.parameters.size(); ++row) {
    if (!problem.parameters[row].estimate) continue;
    // The two tables are inverse to each other: with rows 0 and 2 of three estimated, estimated_
    // is {0, 2} and estimated_of_row_ is {0, -1, 1}.
    f.estimated_of_row_[row] = static_cast<int>(f.estimated_.size());
    f.estimated_.push_back(static_cast<int>(row));
  }
  for (const PetabCondition& condition : problem.conditions) {
    for (size_t k = 0; k < bound.targets.size(); ++k) {
      const int row = estimated_row(problem, condition.values[k]);
      // trace_sources records no source for a compartment, so no direction could carry this
      // dependence into the gradient. A parameter that is not estimated may still set one.
      if (bound.targets[k].kind == ConditionTarget::Kind::compartment && row >= 0 && problem.parameters[static_cast<size_t>(row)].estimate) {
        error = {problem.condition_target_files[k], 0, problem.condition_targets[k],
                 "condition '" + condition.id + "' sets a compartment size by the estimated parameter '" +
                     problem.parameters[static_cast<size_t>(row)].id + "': its gradient is not available"};
        return nullptr;
      }
    }
  }
  f.noise_scales_ = find_noise_scales(problem, bound, f.estimated_);
  // 2. The formulas compiled once.
  const int symbols = static_cast<int>(problem.formula_symbols.size());
  for (const PetabObservable& observable : problem.observables) {
    // Observable and noise placeholders alternate, and both formulas get the same number of slots
    // so that one vector serves both. With 1 observable and 3 noise placeholders there are 2 * 3 =
    // 6 slots, and slot 5 is noise placeholder 2.
    const int placeholders = 2 * std::max(observable.formula_placeholders, observable.noise_placeholders);
    f.formulas_.emplace_back(observable.formula, placeholders, symbols);
    f.noises_.emplace_back(observable.noise, placeholders, symbols);
  }
  // 3. One pair of runs per (pre-equilibration, simulation) condition
  //    pair, alike conditions sharing theirs.
  const std::vector<int> alike = first_alike(problem);
  // A negative index, meaning no pre-equilibration, passes through unchanged and so forms a key of
  // its own.
  const auto representative = [&alike](int condition) { return condition < 0 ? condition : alike[static_cast<size_t>(condition)]; };
  std::map<std::pair<int, int>, size_t> pair_of;
  for (size_t k = 0; k < problem.measurements.size(); ++k) {
    const PetabMeasurement& point = problem.measurements[k];
    const auto key = std::make_pair(representative(point.preequilibration_condition), representative(point.simulation_condition));
    if (!pair_of.count(key)) {
      pair_of[key] = f.pairs_.size();
      f.pairs_.push_back(std::make_unique<ConditionPair>());
      // The first point's own conditions are kept rather than their representatives, so error
      // messages name an id that the measurement uses; the values are the same.
      f.pairs_.back()->preequilibration = point.preequilibration_condition;
      f.pairs_.back()->simulation = point.simulation_condition;
    }
    ConditionPair& pair = *f.pairs_[pair_of[key]];
    pair.points.push_back(k);
    if (std::isfinite(point.time)) pair.times.push_back(point.time);
    else pair.any_steady = true;
  }
  const size_t estimated = f.estimated_.size();
  CvodesSettings settings;
  settings.relative_tolerance = relative;
  settings.absolute_tolerance = absolute;
  settings.max_steps_per_output = max_steps;
  std::map<int, std::shared_ptr<SensitiveRun>> preequilibrations;
  for (const std::unique_ptr<ConditionPair>& pair : f.pairs_) {
    // The integration runs through the times in ascending order, and run_pair finds each point by
    // binary search, so the list has to be sorted; replicates at one time share a single output.
    std::sort(pair->times.begin(), pair->times.end());
    pair->times.erase(std::unique(pair->times.begin(), pair->times.end()), pair->times.end());
    // The sources of both phases are traced before any integrator is built, because the directions
    // of the simulation depend on the pre-equilibration as well.
    SensitiveRun probe_sim, probe_before;
    trace_sources(problem, bound, pair->simulation, probe_sim);
    std::vector<bool> moves = moving(probe_sim, f.estimated_of_row_, estimated), moves_before(estimated, false);
    if (pair->preequilibration >= 0) {
      trace_sources(problem, bound, pair->preequilibration, probe_before);
      moves_before = moving(probe_before, f.estimated_of_row_, estimated);
      // A parameter that acts only during pre-equilibration still changes the state the simulation
      // starts from, so the simulation needs a direction for it. The reverse does not hold: the
      // pre-equilibration gets only its own moves_before.
      for (size_t e = 0; e < estimated; ++e) moves[e] = moves[e] || moves_before[e];
    }
    const PetabMeasurement& first = problem.measurements[pair->points.front()];
    const auto fail = [&](const std::string& why) {
      error = {first.file, first.row, "simulationConditionId", "condition '" + problem.conditions[static_cast<size_t>(pair->simulation)].id + "': " + why};
      return nullptr;
    };
    if (const std::string why = set_up_run(problem, bound, pair->simulation, moves, f.estimated_, f.estimated_of_row_, settings, pair->run); !why.empty()) return fail(why);
    if (pair->preequilibration >= 0) {
      // Keyed by the representative condition, so pairs that differ only in their simulation
      // condition hold the same run and its steady state is computed once per evaluation.
      std::shared_ptr<SensitiveRun>& shared = preequilibrations[representative(pair->preequilibration)];
      if (!shared) {
        shared = std::make_shared<SensitiveRun>();
        if (const std::string why = set_up_run(problem, bound, pair->preequilibration, moves_before, f.estimated_, f.estimated_of_row_, settings, *shared);
            !why.empty()) {
          return fail(why);
        }
      }
      pair->before = shared;
    }
  }
  return function;
}

// Returns one linear value per row of the parameter table, not per estimated parameter: rows that
// are not estimated keep their nominal value, and the others are converted from their scale.
std::vector<double> PetabObjectiveFunction::linear_values(const double* scaled) const {
  std::vector<double> values;
  for (const PetabParameter& parameter : problem_.parameters) values.push_back(parameter.nominal);
  for (size_t e = 0; e < estimated_.size(); ++e) {
    const size_t row = static_cast<size_t>(estimated_[e]);
    values[row] = from_parameter_scale(problem_.parameters[row].scale, scaled[e]);
  }
  return values;
}

bool PetabObjectiveFunction::preequilibrate(SensitiveRun& before, const std::vector<double>& values, bool with_gradient) {
  // A failure is cached like a success, so a second pair sharing this run gets the same reason
  // without integrating again.
  if (before.computed_for == evaluations_ && (before.computed_with_gradient || !with_gradient)) return before.steady_failure.empty();
  before.computed_for = evaluations_;
  before.computed_with_gradient = with_gradient;
  start_run(before, values, with_gradient);
  override_start(before, values, estimated_of_row_, with_gradient && before.sensitive, before.x0.data(), before.s0.data());
  before.steady_x = before.x0;
  // The steady state is computed on copies, since to_steady_state overwrites its arguments.
  std::vector<double> s = before.s0;
  before.steady_failure = to_steady_state(before, with_gradient, before.steady_x, s);
  // Sums per parameter let each following simulation place them in its own numbering of
  // directions. Without a sensitive integrator steady_sums is not written, which is why run_pair
  // checks for the integrator before reading it.
  if (with_gradient && before.sensitive) owned_sums(before, s.data(), estimated_.size(), before.steady_sums);
  return before.steady_failure.empty();
}

// Simulates one pair and adds its points to negative_llh and gradient, which the caller must have
// set to zero before the first pair. On false, error is set and the sums may already contain part
// of the points. With points given, simulations and sigmas are stored, and the checks on sigma and
// on a positive simulation are skipped.
bool PetabObjectiveFunction::run_pair(ConditionPair& pair, const std::vector<double>& values, bool with_gradient,
                                      std::vector<double>& gradient, double& negative_llh, PetabPointValues* points,
                                      PetabError& error) {
  const PetabMeasurement& first = problem_.measurements[pair.points.front()];
  const auto fail = [&](const std::string& why) {
    error = {first.file, first.row, "simulationConditionId",
             "condition '" + problem_.conditions[static_cast<size_t>(pair.simulation)].id + "': " + why};
    return false;
  };
  SensitiveRun& run = pair.run;
  const size_t n = run.x0.size(), estimated = estimated_.size();
  // With no directions the states do not depend on any estimated parameter, but the gradient is
  // still collected below, because formulas and observables can depend on parameters directly.
  const bool sensitive = with_gradient && run.sensitive != nullptr;
  const size_t directions = sensitive ? run.owner.size() : 0;
  // 1. The start: the condition's own, or the pre-equilibrated state (and
  //    its sensitivities) with the condition's states set.
  start_run(run, values, sensitive);
  std::vector<double> x0 = run.x0, s0 = sensitive ? run.s0 : std::vector<double>();
  if (pair.before) {
    SensitiveRun& before = *pair.before;
    if (!preequilibrate(before, values, sensitive)) {
      return fail("pre-equilibration '" + problem_.conditions[static_cast<size_t>(pair.preequilibration)].id + "' " +
                  before.steady_failure);
    }
    x0 = before.steady_x;
    if (sensitive) {
      // The model's own initial sensitivities belong to a start that is not used here; the steady
      // state replaces it, so they are cleared first.
      std::fill(s0.begin(), s0.end(), 0.0);
      if (before.sensitive) {
        for (size_t e = 0; e < estimated; ++e) {
          if (run.first_direction[e] < 0) continue;
          // The whole sum goes into the parameter's first direction and its other directions start
          // at zero. The sensitivity equations are linear, so the directions still add up to the
          // right total in owned_sums.
          std::copy_n(before.steady_sums.begin() + static_cast<std::ptrdiff_t>(e * n), n,
                      s0.begin() + run.first_direction[e] * static_cast<std::ptrdiff_t>(n));
        }
      }
    }
  }
  // Comes after the pre-equilibration is copied in, so states set by the simulation condition win
  // over the steady values. Without pre-equilibration the states are already set and this step
  // mainly corrects their sensitivities.
  override_start(run, values, estimated_of_row_, sensitive, x0.data(), s0.data());
  // 2. The finite times in one integration, time = inf at steady state.
  CvodesIntegrator& integrator = sensitive ? *run.sensitive : *run.plain;
  pair.states.resize(pair.times.size() * n);
  pair.sensitivities.resize(pair.times.size() * directions * n);
  if (!pair.times.empty()) {
    const IntegrationOutcome outcome = integrator.integrate(run.p.data(), x0.data(), sensitive ? s0.data() : nullptr, pair.times,
                                                            pair.states.data(), sensitive ? pair.sensitivities.data() : nullptr);
    if (!outcome.succeeded) return fail(outcome.failure);
  }
  // The steady state is sought from the pair's start, not from the last finite time, so it works
  // for a pair without finite times too.
  pair.steady = x0;
  pair.steady_sensitivities = s0;
  if (pair.any_steady) {
    if (const std::string why = to_steady_state(run, sensitive, pair.steady, pair.steady_sensitivities); !why.empty()) return fail(why);
  }
  // 3. Each point: symbols, observable and sigma with their derivatives,
  //    its likelihood and the chain rule down to the estimated parameters.
  ModelEvaluator& evaluator = integrator.evaluator();
  const size_t symbols = problem_.formula_symbols.size();
  std::vector<double> h(symbols), by_state(static_cast<size_t>(evaluator.observable_state_pattern().nonzeros())),
      by_parameter(static_cast<size_t>(evaluator.observable_parameter_pattern().nonzeros())), sums, symbol_slopes, out, noise_out;
  for (const size_t k : pair.points) {
    const PetabMeasurement& point = problem_.measurements[k];
    const double t = point.time;
    // The time was put in the list from this same measurement, so the search finds it exactly:
    // with times {0, 5, 10}, t = 5 gives index 1 and its states begin at offset 1 * n.
    const size_t at = std::isinf(t) ? 0 : static_cast<size_t>(std::lower_bound(pair.times.begin(), pair.times.end(), t) - pair.times.begin());
    const double* x = std::isinf(t) ? pair.steady.data() : pair.states.data() + at * n;
    evaluator.observables(t, x, run.p.data(), h.data());
    for (size_t s = 0; s < symbols; ++s) {
      // A symbol bound to a row of the parameter table takes its linear value from there,
      // replacing what the evaluator wrote.
      if (bound_.symbol_parameter[s] >= 0) h[s] = values[static_cast<size_t>(bound_.symbol_parameter[s])];
    }
    const PetabObservable& observable = problem_.observables[static_cast<size_t>(point.observable)];
    FormulaProgram& formula = formulas_[static_cast<size_t>(point.observable)];
    FormulaProgram& noise = noises_[static_cast<size_t>(point.observable)];
    std::vector<double> placeholders = placeholder_values(problem_, point, values);
    // Slots for which the row gives no value are filled with NaN, so a formula that uses one
    // yields NaN instead of a plausible number.
    placeholders.resize(static_cast<size_t>(formula.placeholders()), NAN);
    out.resize(static_cast<size_t>(formula.output_count()));
    noise_out.resize(static_cast<size_t>(noise.output_count()));
    formula.run(t, placeholders.data(), h.data(), out.data());
    noise.run(t, placeholders.data(), h.data(), noise_out.data());
    const double simulation = out[0], sigma = noise_out[0];
    if (points != nullptr) {
      points->simulations[k] = simulation;
      points->sigmas[k] = sigma;
    }
    // The comparison is negated so that a NaN sigma is refused as well, since any comparison with
    // NaN is false.
    if (points == nullptr && (!(sigma > 0.0) || !std::isfinite(sigma))) {
      error = {point.file, point.row, point.noise_parameters.empty() ? "noiseFormula" : "noiseParameters",
               "sigma of the observable '" + observable.id + "' is " + std::to_string(sigma) + ": it must be positive and finite"};
      return false;
    }
    if (points == nullptr && observable.transformation != ObservableTransformation::lin && !(simulation > 0.0)) {
      error = {point.file, point.row, "measurement",
               "the simulation of the observable '" + observable.id + "' is not positive on its log scale"};
      return false;
    }
    negative_llh += point_likelihood(point.measurement, simulation, sigma, observable.transformation, observable.distribution)
                        .negative_log_likelihood;
    if (!with_gradient) continue;
    // The symbols' slopes by each estimated parameter: d h / d x . s + d h / d p.
    symbol_slopes.assign(symbols * estimated, 0.0);
    if (sensitive) {
      const double* s = std::isinf(t) ? pair.steady_sensitivities.data() : pair.sensitivities.data() + at * directions * n;
      owned_sums(run, s, estimated, sums);
      evaluator.observable_state_jacobian(t, x, run.p.data(), by_state.data());
      const SparsityPattern& states = evaluator.observable_state_pattern();
      // The Jacobian is stored by columns, with states as columns and symbols as rows. Each
      // nonzero adds d h / d x times the state's summed sensitivity: an entry of 2 with a
      // sensitivity of 0.5 adds 1 to that symbol's slope.
      for (int i = 0; i < states.columns; ++i) {
        for (int q = states.column_starts[static_cast<size_t>(i)]; q < states.column_starts[static_cast<size_t>(i) + 1]; ++q) {
          const size_t row = static_cast<size_t>(states.row_indices[static_cast<size_t>(q)]);
          for (size_t e = 0; e < estimated; ++e) symbol_slopes[row * estimated + e] += by_state[static_cast<size_t>(q)] * sums[e * n + static_cast<size_t>(i)];
        }
      }
    }
    // The direct dependence on model parameters is added even without sensitivities. A model
    // parameter equals the linear value of its source row, so the inner derivative is 1, and
    // several model parameters with one source add up.
    evaluator.observable_parameter_jacobian(t, x, run.p.data(), by_parameter.data());
    const SparsityPattern& parameters = evaluator.observable_parameter_pattern();
    for (int j = 0; j < parameters.columns; ++j) {
      const int source = run.parameter_source[static_cast<size_t>(j)];
      const int e = source >= 0 ? estimated_of_row_[static_cast<size_t>(source)] : -1;
      if (e < 0) continue;
      for (int q = parameters.column_starts[static_cast<size_t>(j)]; q < parameters.column_starts[static_cast<size_t>(j) + 1]; ++q) {
        symbol_slopes[static_cast<size_t>(parameters.row_indices[static_cast<size_t>(q)]) * estimated + static_cast<size_t>(e)] += by_parameter[static_cast<size_t>(q)];
      }
    }
    for (size_t s = 0; s < symbols; ++s) {
      const int row = bound_.symbol_parameter[s];
      const int e = row >= 0 ? estimated_of_row_[static_cast<size_t>(row)] : -1;
      // Assigned, not added: the symbol's value was replaced by the parameter itself, so its slope
      // by that parameter is exactly 1.
      if (e >= 0) symbol_slopes[s * estimated + static_cast<size_t>(e)] = 1.0;
    }
    // The point's slope by s and sigma, then through both formulas.
    const LikelihoodSlopes slopes = likelihood_slopes(point.measurement, simulation, sigma, observable.transformation, observable.distribution);
    const size_t slots = static_cast<size_t>(formula.placeholders());
    for (size_t l = 0; l < slots; ++l) {
      // Undoes the alternating layout: even slots are observable parameters and odd ones noise
      // parameters, so slot 3 is noise parameter 1. A slot beyond the row's list, or one given as
      // a number, contributes nothing.
      const std::vector<NumberOrId>& list = l % 2 == 0 ? point.observable_parameters : point.noise_parameters;
      if (l / 2 >= list.size()) continue;
      const int row = estimated_row(problem_, list[l / 2]);
      const int e = row >= 0 ? estimated_of_row_[static_cast<size_t>(row)] : -1;
      // One placeholder can enter both formulas, so both paths are added: the simulation's slope
      // through out and sigma's through noise_out, where index 0 is the value and placeholder l is
      // at 1 + l.
      if (e >= 0) gradient[static_cast<size_t>(e)] += slopes.by_simulation * out[1 + l] + slopes.by_sigma * noise_out[1 + l];
    }
    for (size_t s = 0; s < symbols; ++s) {
      const double by_s = slopes.by_simulation * out[1 + slots + s] + slopes.by_sigma * noise_out[1 + slots + s];
      // Besides saving work, this keeps an infinite or NaN slope of a symbol that has no influence
      // from turning the gradient into NaN, as 0 times infinity would.
      if (by_s == 0.0) continue;
      for (size_t e = 0; e < estimated; ++e) gradient[e] += by_s * symbol_slopes[s * estimated + e];
    }
    if (points != nullptr) store_point_slopes(point, k, out, noise_out, slots, symbol_slopes, *points);
  }
  return true;
}

// Follows the same chain as the gradient in run_pair but keeps simulation and sigma apart and
// leaves out the likelihood. It adds to the row of point k, so the slope arrays must have been
// sized and zeroed before, as evaluate_points does when slopes are requested.
void PetabObjectiveFunction::store_point_slopes(const PetabMeasurement& point, size_t k, const std::vector<double>& out,
                                                const std::vector<double>& noise_out, size_t slots,
                                                const std::vector<double>& symbol_slopes, PetabPointValues& points) const {
  const size_t estimated = estimated_.size(), symbols = problem_.formula_symbols.size();
  double* by_simulation = points.simulation_slopes.data() + k * estimated;
  double* by_sigma = points.sigma_slopes.data() + k * estimated;
  for (size_t l = 0; l < slots; ++l) {
    const std::vector<NumberOrId>& list = l % 2 == 0 ? point.observable_parameters : point.noise_parameters;
    if (l / 2 >= list.size()) continue;
    const int row = estimated_row(problem_, list[l / 2]);
    const int e = row >= 0 ? estimated_of_row_[static_cast<size_t>(row)] : -1;
    if (e < 0) continue;
    by_simulation[e] += out[1 + l];
    by_sigma[e] += noise_out[1 + l];
  }
  for (size_t s = 0; s < symbols; ++s) {
    const double simulation_by_symbol = out[1 + slots + s], sigma_by_symbol = noise_out[1 + slots + s];
    // Skipped only if both slopes are zero, since a symbol may act on sigma alone.
    if (simulation_by_symbol == 0.0 && sigma_by_symbol == 0.0) continue;
    for (size_t e = 0; e < estimated; ++e) {
      by_simulation[e] += simulation_by_symbol * symbol_slopes[s * estimated + e];
      by_sigma[e] += sigma_by_symbol * symbol_slopes[s * estimated + e];
    }
  }
}

// Gives simulations and sigmas per measurement, in the order of the measurement table, with
// optional slopes stored as k * estimated + e. After a failure, points not yet reached still hold
// NaN, and slopes already stored are by linear value.
bool PetabObjectiveFunction::evaluate_points(const double* scaled, bool with_slopes, PetabPointValues& points,
                                             PetabError& error) {
  // 1. Every pair, slopes by linear value.
  const std::vector<double> values = linear_values(scaled);
  const size_t estimated = estimated_.size(), count = problem_.measurements.size();
  points.simulations.assign(count, NAN);
  points.sigmas.assign(count, NAN);
  points.simulation_slopes.assign(with_slopes ? count * estimated : 0, 0.0);
  points.sigma_slopes.assign(with_slopes ? count * estimated : 0, 0.0);
  // run_pair needs these two sums as arguments; they are dropped here, because only the values per
  // point are wanted.
  std::vector<double> by_linear(estimated, 0.0);
  double negative_llh = 0.0;
  // Has to happen before the pairs run: a steady state cached for the previous parameter values
  // would otherwise be taken as current.
  ++evaluations_;
  for (const std::unique_ptr<ConditionPair>& pair : pairs_) {
    if (!run_pair(*pair, values, with_slopes, by_linear, negative_llh, &points, error)) return false;
  }
  // 2. The chain through the scales.
  if (!with_slopes) return true;
  for (size_t e = 0; e < estimated; ++e) {
    const PetabParameter& parameter = problem_.parameters[static_cast<size_t>(estimated_[e])];
    // The slope by the scaled value is the slope by the linear value times d linear / d scaled,
    // taken at the current linear value. On a natural logarithmic scale that factor is the linear
    // value itself.
    const double by_scaled = linear_by_scaled(parameter.scale, values[static_cast<size_t>(estimated_[e])]);
    for (size_t k = 0; k < count; ++k) {
      points.simulation_slopes[k * estimated + e] *= by_scaled;
      points.sigma_slopes[k * estimated + e] *= by_scaled;
    }
  }
  return true;
}

// A null gradient asks for the value alone and avoids the sensitivity integration. objective and
// gradient are written only after every pair has succeeded, so a failed call leaves both
// untouched.
bool PetabObjectiveFunction::evaluate(const double* scaled, double& objective, double* gradient, PetabError& error) {
  // 1. The likelihood of every pair, gradient by linear value.
  const std::vector<double> values = linear_values(scaled);
  const size_t estimated = estimated_.size();
  std::vector<double> by_linear(estimated, 0.0);
  double negative_llh = 0.0;
  ++evaluations_;
  for (const std::unique_ptr<ConditionPair>& pair : pairs_) {
    if (!run_pair(*pair, values, gradient != nullptr, by_linear, negative_llh, nullptr, error)) return false;
  }
  // 2. The priors, and the chain through the scales.
  double prior = 0.0;
  for (size_t e = 0; e < estimated; ++e) {
    const PetabParameter& parameter = problem_.parameters[static_cast<size_t>(estimated_[e])];
    const double linear = values[static_cast<size_t>(estimated_[e])];
    prior += negative_log_prior(parameter, linear);
    // Only the likelihood part is multiplied by the scale factor; the prior's slope is added as it
    // is returned, so it has to be by the scaled value already.
    if (gradient != nullptr) gradient[e] = by_linear[e] * linear_by_scaled(parameter.scale, linear) + negative_log_prior_slope(parameter, linear);
  }
  objective = negative_llh + prior;
  return true;
}

}  // namespace estimator
