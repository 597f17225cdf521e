/*
 * Makes synthetic data for the replicates of a PEtab study, fits them, and predicts the errors
 * such fits should show. Constructing PetabReplicates simulates the whole design once at the exact
 * parameters and keeps each measurement's simulation and sigma. key_problem then adds a
 * replicate's scaled noise to the measurements of its plan, and fit_key_problem fits the problem
 * it is given. The predicted errors need no drawn data: they come from the Fisher information of
 * the same scaled and reduced problem.
 */
#include "study/petab_replicate.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "estimation/model_estimation.h"
#include "estimation/petab_fit.h"
#include "petab/petab_likelihood.h"
#include "petab/petab_objective.h"
#include "profile/petab_fisher.h"
#include "common/number_text.h"
#include "random/normal_deviates.h"
#include "study/study_runner.h"

namespace estimator {

namespace {

const PetabStudyProblem& problem_at_hand(const StudyDefinition& definition) {
  if (!definition.petab) {
    throw std::runtime_error(definition.problem_file.string() +
                             ": the study's PEtab problem is not there as the study was run with it");
  }
  return *definition.petab;
}

// Plans are coded as negative numbers: -1 is entry 0 of sampling_plans, -2 is entry 1. A code of 0
// or more turns into a huge index, for which at() throws std::out_of_range.
const NamedPlan& plan_of(const StudyDefinition& definition, int code) {
  return definition.sampling_plans.at(static_cast<size_t>(-1 - static_cast<int64_t>(code)));
}

// A standard normal deviate z as a standard Laplace deviate (density
// exp(-|x|) / 2) of the same probability: -sign(z) log(2 (1 - Phi(|z|)))
// with 2 (1 - Phi(|z|)) = erfc(|z| / sqrt 2), exact far into both tails.
double laplace_of_normal(double z) {
  // The sign is put back afterwards because the tail is worked out from |z|. For z = 1.96 erfc
  // gives about 0.05, so the deviate is about 3.0; for z = 0 it is 0.
  const double tail = -std::log(std::erfc(std::fabs(z) / std::sqrt(2.0)));
  return z < 0.0 ? -tail : tail;
}

// The inverse of the observable's transformation, taking a noisy value back to the units of the
// measurement table. On the log scales a large y can overflow to infinity and a very small one can
// underflow to 0; unusable_data looks for both before a fit.
double untransformed(ObservableTransformation transformation, double y) {
  switch (transformation) {
    case ObservableTransformation::lin: return y;
    case ObservableTransformation::log: return std::exp(y);
    case ObservableTransformation::log10: return std::pow(10.0, y);
  }
  return y;
}

// The tree `c * (noise)`.
ExpressionNode scaled_tree(const ExpressionNode& noise, double c) {
  ExpressionNode factor;
  factor.kind = ExpressionNode::Kind::number;
  factor.value = c;
  ExpressionNode product;
  product.kind = ExpressionNode::Kind::multiply;
  // The product stands at the formula's own column and is one level higher than it, as the formula
  // becomes its operand.
  product.column = noise.column;
  product.height = noise.height + 1;
  product.operands = {factor, noise};
  return product;
}

}  // namespace

PetabProblem petab_setting_problem(const StudyDefinition& definition, double noise_scale, int plan_code) {
  const PetabStudyProblem& loaded = problem_at_hand(definition);
  PetabProblem problem = loaded.problem;
  // At scale 1 the formulas stay as they were loaded, without an extra multiplication by 1.
  if (noise_scale != 1.0) {
    for (PetabObservable& observable : problem.observables) observable.noise = scaled_tree(observable.noise, noise_scale);
  }
  problem.measurements.clear();
  // Measurements are added in the order of the plan's list. key_problem relies on this: entry i
  // here is measurement kept[i] of the whole design.
  for (const size_t k : plan_of(definition, plan_code).measurements) problem.measurements.push_back(loaded.problem.measurements[k]);
  return problem;
}

std::vector<double> petab_linear_standard_errors(const PetabProblem& problem, const PetabModel& bound,
                                                 const std::vector<ParameterScale>& scales,
                                                 const std::vector<double>& estimate) {
  // NaN is what the caller gets from either early return, so "could not be computed" stays
  // distinct from the infinity that marks a singular information matrix.
  std::vector<double> errors(estimate.size(), std::numeric_limits<double>::quiet_NaN());
  PetabError error;
  const std::unique_ptr<PetabObjectiveFunction> function = PetabObjectiveFunction::create(problem, bound, error);
  if (!function) return errors;
  std::vector<double> scaled;
  for (size_t j = 0; j < estimate.size(); ++j) scaled.push_back(to_parameter_scale(scales[j], estimate[j]));
  PetabFisher fisher;
  if (!petab_fisher_information(problem, *function, scaled, true, fisher, error)) return errors;
  for (size_t j = 0; j < estimate.size(); ++j) {
    const double on_scale = fisher.summary.regular ? fisher.summary.standard_errors[j] : HUGE_VAL;
    // The standard error is carried over to first order by the slope of the scale. For a log10
    // parameter at 2 the slope is 2 ln 10, about 4.6, so 0.1 on the scale becomes about 0.46. A
    // non-finite error is set to infinity before the product, so it cannot turn into NaN there.
    errors[j] = std::isfinite(on_scale) ? on_scale * std::fabs(linear_by_scaled(scales[j], estimate[j])) : HUGE_VAL;
  }
  return errors;
}

ParameterValues petab_predicted_relative_errors(const StudyDefinition& definition, double noise_scale, int plan_code) {
  ParameterValues relative;
  const std::vector<double>& exact = definition.model_exact_parameters;
  relative.assign(exact.size(), std::numeric_limits<double>::quiet_NaN());
  // Both checks come before petab_setting_problem, which would throw for an absent problem or an
  // unknown plan code; here the answer is NaN for every parameter instead.
  if (!definition.petab || !has_plan_code(definition, plan_code)) return relative;
  const std::vector<double> errors =
      petab_linear_standard_errors(petab_setting_problem(definition, noise_scale, plan_code), definition.petab->bound,
                                   definition.parameter_scales, exact);
  for (size_t j = 0; j < exact.size(); ++j) relative[j] = errors[j] / std::fabs(exact[j]);
  return relative;
}

// Only references to the definition and its PEtab problem are kept, so both must outlive this
// object. problem_at_hand throws in the initialiser list, before anything is simulated.
PetabReplicates::PetabReplicates(const StudyDefinition& definition)
    : definition_(definition), loaded_(problem_at_hand(definition)) {
  // The whole design at the exact parameters: each measurement's
  // simulation and sigma (noise scale 1).
  const std::vector<double> values = parameter_values(definition.model_exact_parameters);
  PetabSimulation simulation;
  PetabObjective objective;
  PetabError error;
  // The objective is evaluated here for its sigmas. It needs the simulation's values and symbols,
  // so the simulation must succeed first; the short circuit ensures that.
  if (!simulate_petab(loaded_.problem, loaded_.bound, values, simulation, error) ||
      !petab_objective(loaded_.problem, values, simulation.simulations,
                       [&simulation](size_t k) -> const std::vector<double>& { return simulation.symbols[k]; },
                       objective, error)) {
    throw std::runtime_error(definition.problem_file.string() + ": at the exact parameters: " + error.message());
  }
  simulations_ = std::move(simulation.simulations);
  sigmas_ = std::move(objective.sigmas);
}

std::vector<double> PetabReplicates::parameter_values(const std::vector<double>& estimated) const {
  std::vector<double> values;
  // Every row starts at its nominal value, then the estimated rows are overwritten through their
  // row indices. `estimated` must hold a value for each entry of loaded_.estimated, in that order.
  for (const PetabParameter& parameter : loaded_.problem.parameters) values.push_back(parameter.nominal);
  for (size_t e = 0; e < loaded_.estimated.size(); ++e) values[static_cast<size_t>(loaded_.estimated[e])] = estimated[e];
  return values;
}

PetabProblem PetabReplicates::key_problem(const StudyKey& key) const {
  // 1. One standard deviate per measurement of the whole design, from the
  //    replicate's noise seed: every scale and plan of a replicate sees
  //    the same realisation (common random numbers).
  const std::vector<PetabMeasurement>& all = loaded_.problem.measurements;
  // Deviates are drawn for the whole design even when the plan keeps a few measurements. Drawing
  // only for the kept ones would give measurement k a different deviate under each plan.
  NormalDeviates deviates(noise_seed(definition_, key.replicate));
  std::vector<double> standard(all.size());
  for (double& z : standard) z = deviates.next();
  // 2. The plan's measurements: each simulation on its observable's
  //    transformation, plus scale x sigma x the deviate of its distribution.
  PetabProblem problem = petab_setting_problem(definition_, key.noise_level, key.measurement_count);
  const std::vector<size_t>& kept = plan_of(definition_, key.measurement_count).measurements;
  for (size_t i = 0; i < kept.size(); ++i) {
    const size_t k = kept[i];
    const PetabObservable& observable = loaded_.problem.observables[static_cast<size_t>(all[k].observable)];
    const double deviate =
        observable.distribution == NoiseDistribution::laplace ? laplace_of_normal(standard[k]) : standard[k];
    // Noise is added on the transformed scale. For a log10 observable with simulation 100, sigma
    // 0.1, noise scale 2 and deviate 1, y is 2 + 0.2 and the measurement becomes 10^2.2, about
    // 158.
    const double y = transformed(observable.transformation, simulations_[k]) + key.noise_level * sigmas_[k] * deviate;
    problem.measurements[i].measurement = untransformed(observable.transformation, y);
  }
  return problem;
}

namespace {

// Why the data drawn for `problem` cannot be fitted: a value that is not a
// finite number, or not positive on a log scale (a sigma of many decades
// there); empty when there is none.
std::string unusable_data(const PetabProblem& problem) {
  for (const PetabMeasurement& point : problem.measurements) {
    const ObservableTransformation transformation =
        problem.observables[static_cast<size_t>(point.observable)].transformation;
    // Zero and negative values pass only on the linear scale, as the others need a logarithm. The
    // first value that fails is the one reported.
    if (std::isfinite(point.measurement) && (transformation == ObservableTransformation::lin || point.measurement > 0.0)) {
      continue;
    }
    return "the value drawn for " + point.file + " row " + std::to_string(point.row) + " is " +
           exact_number(point.measurement) + ", not a value its observable can take (its sigma spans more than "
           "a double holds on the observable's log scale)";
  }
  return "";
}

}  // namespace

PetabReplicateResult PetabReplicates::fit_key_problem(const PetabProblem& problem, int32_t seed,
                                                      const std::atomic<bool>& stop) const {
  PetabReplicateResult result;
  const size_t estimated = static_cast<size_t>(definition_.shape.parameter_count());
  // Filled with NaN up front, so the failure returns below hand back vectors of full length with
  // no estimate in them.
  result.estimate.assign(estimated, std::numeric_limits<double>::quiet_NaN());
  result.errors.relative_errors.assign(estimated, std::numeric_limits<double>::quiet_NaN());
  result.errors.common_relative_error = std::numeric_limits<double>::quiet_NaN();
  // 1. The fit, as `fit` makes it, of data it can fit; a stop request ends
  //    it between starts.
  if (std::string why = unusable_data(problem); !why.empty()) {
    result.failure_reason = std::move(why);
    return result;
  }
  PetabFitOptions options;
  options.starts = definition_.starts;
  // The conversion extends the sign, so a negative seed becomes a large unsigned one: -1 becomes
  // 2^64 - 1. It is the same each time, which keeps the fit repeatable.
  options.seed = static_cast<std::uint64_t>(seed);
  options.threads = 1;  // the study runs replicates side by side instead
  PetabFit fit;
  PetabError error;
  // The exception is how a stop leaves the fit: it passes out through fit_petab_problem, and no
  // partial result is returned. Relaxed order is enough because only the flag itself is read.
  const auto heard = [&stop](int) {
    if (stop.load(std::memory_order_relaxed)) throw ReplicateStopped{};
  };
  if (!fit_petab_problem(problem, loaded_.bound, options, heard, fit, error)) {
    throw std::runtime_error(definition_.problem_file.string() + ": " + error.message());
  }
  // 2. The best start's estimate on the linear scale.
  for (size_t i = 0; i < fit.starts.size() && i < result.generations.size(); ++i) {
    // The generations array has a fixed length, so iterations of starts beyond it are not
    // recorded. This runs before the check for a best start, so a failed fit reports its
    // iterations too.
    result.generations[i] = fit.starts[i].iterations;
  }
  // A negative index means no start gave a usable objective; the first start's exit reason stands
  // for them all.
  if (fit.best < 0) {
    result.failure_reason = "no start could be evaluated: " + fit.starts.front().exit_reason;
    return result;
  }
  const PetabStart& best = fit.starts[static_cast<size_t>(fit.best)];
  for (size_t j = 0; j < best.end.size(); ++j) {
    // The fit works on each parameter's own scale, so its end point is converted before it is
    // compared with the exact parameters, which are linear.
    result.estimate[j] = from_parameter_scale(definition_.parameter_scales[j], best.end[j]);
  }
  result.errors = model_error_measures(definition_.model_exact_parameters, result.estimate);
  result.functional = best.objective;
  return result;
}

}  // namespace estimator
