/*
 * Turns a request for new measurement times into an exchange search over candidate times. The
 * requested condition and observable give a pattern row, which is copied to each candidate time
 * and appended to a copy of the problem. One evaluation then yields the information factors of old
 * and new points alike. The old points, with the prior curvature, become the fixed base; the new
 * ones become the candidates. The search runs on top of that base, and three plans are assessed in
 * the same way for comparison. Steps fill the design as they go, and later ones read what earlier
 * ones stored.
 */
#include "design/petab_design.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "common/number_text.h"
#include "common/numeric_constants.h"
#include "profile/petab_fisher.h"

namespace estimator {

// Reports the first failing check only. The lower limit of 2 candidates matters to
// candidate_times, which divides by the count less one.
std::string PetabDesignRequest::validate() const {
  if (points < 1) return "--points must be at least 1, not " + std::to_string(points);
  if (candidates < 2 || candidates > max_petab_design_candidates) {
    return "--candidates must be from 2 to " + std::to_string(max_petab_design_candidates) + ", not " +
           std::to_string(candidates);
  }
  if (points > candidates) {
    return "--points " + std::to_string(points) + " is more than the " + std::to_string(candidates) + " candidates";
  }
  if (restarts < 1 || restarts > max_design_restarts) {
    return "--restarts must be from 1 to " + std::to_string(max_design_restarts) + ", not " + std::to_string(restarts);
  }
  return "";
}

namespace {

using DynamicPoint = PointInformationOf<dynamic_size>;
using DynamicTerms = PlanTermsOf<dynamic_size>;

// Row 0 and an empty column: the message concerns the problem as a whole, not one table cell.
PetabError problem_fault(const PetabProblem& problem, const std::string& what) {
  return {problem.files.yaml.string(), 0, "", what};
}

// 1. The condition and observable by id, the row a new point copies and
//    the problem's measurements of both.
bool find_pattern(const PetabProblem& problem, const PetabDesignRequest& request, PetabDesign& design, PetabError& error) {
  const auto condition = std::find_if(problem.conditions.begin(), problem.conditions.end(),
                                      [&](const PetabCondition& c) { return c.id == request.condition; });
  if (condition == problem.conditions.end()) {
    error = problem_fault(problem, "--condition '" + request.condition + "' is not a condition of the problem");
    return false;
  }
  const auto observable = std::find_if(problem.observables.begin(), problem.observables.end(),
                                       [&](const PetabObservable& o) { return o.id == request.observable; });
  if (observable == problem.observables.end()) {
    error = problem_fault(problem, "--observable '" + request.observable + "' is not an observable of the problem");
    return false;
  }
  design.condition = static_cast<int>(condition - problem.conditions.begin());
  design.observable = static_cast<int>(observable - problem.observables.begin());
  // Two levels of match: `pattern` is the first row of this observable in this condition,
  // `in_condition` the first row there of any observable. The second stands in when the observable
  // has not been measured in the condition.
  const PetabMeasurement* in_condition = nullptr;
  const PetabMeasurement* pattern = nullptr;
  for (size_t k = 0; k < problem.measurements.size(); ++k) {
    const PetabMeasurement& point = problem.measurements[k];
    if (point.simulation_condition != design.condition) continue;
    if (in_condition == nullptr) in_condition = &point;
    if (point.observable != design.observable) continue;
    if (pattern == nullptr) pattern = &point;
    // Indices in the problem's own order, used again after the evaluation to look up their
    // simulations.
    design.measured.push_back(k);
  }
  if (in_condition == nullptr) {
    error = problem_fault(problem, "the condition '" + request.condition + "' has no measurements: no span for new times");
    return false;
  }
  if (pattern == nullptr && (observable->formula_placeholders > 0 || observable->noise_placeholders > 0)) {
    error = problem_fault(problem, "the observable '" + request.observable + "' is never measured in the condition '" +
                                       request.condition + "': nothing fills its placeholders at a new point");
    return false;
  }
  design.pattern = pattern != nullptr ? *pattern : *in_condition;
  design.pattern.observable = design.observable;
  if (pattern == nullptr) {  // the observable has no placeholders to fill
    design.pattern.observable_parameters.clear();
    design.pattern.noise_parameters.clear();
  }
  return true;
}

// 2. Even times over the condition's measured span.
bool candidate_times(const PetabProblem& problem, const PetabDesignRequest& request, PetabDesign& design,
                     PetabError& error) {
  double low = infinity, high = -infinity;
  for (const PetabMeasurement& point : problem.measurements) {
    // An infinite time marks a steady-state point; it would stretch the span without limit.
    if (point.simulation_condition != design.condition || !std::isfinite(point.time)) continue;
    low = std::min(low, point.time);
    high = std::max(high, point.time);
  }
  // Covers a single time and none at all. Measured only at 10, the span becomes 0 to 10. With no
  // finite time `high` is still -infinity, and with time 0 alone both ends are 0, so the next
  // check refuses both.
  if (high <= low) low = 0.0;
  if (!(high > low)) {
    error = problem_fault(problem, "the condition '" + request.condition +
                                       "' has no measured span of positive length (only steady-state or time-0 points)");
    return false;
  }
  const int count = request.candidates;
  for (int i = 0; i < count; ++i) {
    // From 0 to 10 with 5 candidates: 0, 2.5, 5, 7.5, 10. The last is set to `high` itself, so
    // rounding cannot push it past the measured span.
    design.candidate_times.push_back(i == count - 1 ? high : low + (high - low) * i / (count - 1));
  }
  return true;
}

// The K of `count` candidates closest to even times over the span.
std::vector<int> even_positions(int points, int count) {
  std::vector<int> even;
  // One point goes to the middle, position 49 of 100; the formula below would divide by zero.
  if (points == 1) return {(count - 1) / 2};
  for (int i = 0; i < points; ++i) {
    // For 3 points among 10 the exact positions are 0, 4.5 and 9, rounded to 0, 5 and 9. With
    // `points` at most `count` the steps are at least 1, so no position comes up twice.
    even.push_back(static_cast<int>(std::lround(static_cast<double>(i) * (count - 1) / (points - 1))));
  }
  return even;
}

// Scores a plan from the base plus its points, through the same inverse-information covariance
// that the search minimises over, so the plans can be compared. `positions` index the usable
// candidates, and `design` must already hold their times and the parameter names.
PetabDesignPlan assess(const std::string& name, const std::vector<int>& positions, const DynamicTerms& base,
                       const std::vector<DynamicPoint>& candidates, const DesignCriterion& criterion,
                       const PetabDesign& design) {
  PetabDesignPlan plan;
  plan.name = name;
  information_matrix_of<dynamic_size> information = base.information;
  for (const int c : positions) {
    information += candidates[static_cast<size_t>(c)].matrix();
    plan.times.push_back(design.candidate_times[static_cast<size_t>(c)]);
  }
  const CovariancePredictionOf<dynamic_size> prediction = inverse_information_covariance<dynamic_size>(information);
  plan.log_det = prediction.log_det_inverse;
  plan.criterion = criterion_value(criterion, covariance_loss<dynamic_size>(criterion, prediction));
  plan.standard_errors = relative_standard_errors<dynamic_size>(prediction, static_cast<int>(design.names.size()));
  return plan;
}

}  // namespace

// Expects a fresh `design`: the steps append to its lists, so leftovers from an earlier call would
// shift the positions. After a false return it may be partly filled.
bool design_petab_measurements(const PetabProblem& problem, const PetabModel& bound, const std::vector<double>& scaled,
                               const PetabDesignRequest& request,
                               const std::function<void(int, const ExchangeResult&)>& progress, PetabDesign& design,
                               PetabError& error) {
  if (const std::string bad = request.validate(); !bad.empty()) {
    error = {"", 0, "", bad};
    return false;
  }
  if (!find_pattern(problem, request, design, error) || !candidate_times(problem, request, design, error)) return false;
  // 3. The problem with a point at every candidate time after its own.
  PetabProblem extended = problem;
  // The offset between the two groups: below it lie the problem's own measurements, and candidate
  // c sits at `existing` + c.
  const size_t existing = problem.measurements.size();
  for (const double t : design.candidate_times) {
    PetabMeasurement point = design.pattern;
    point.time = t;
    point.measurement = 1.0;  // the information does not depend on it
    extended.measurements.push_back(point);
  }
  std::unique_ptr<PetabObjectiveFunction> function = PetabObjectiveFunction::create(extended, bound, error);
  if (!function) return false;
  for (const int row : function->estimated()) design.names.push_back(problem.parameters[static_cast<size_t>(row)].id);
  if (design.names.empty()) {
    error = problem_fault(problem, "the problem estimates no parameter (estimate = 1): there is nothing to design for");
    return false;
  }
  // 4. Every point's information factors at `scaled`: the problem's own
  //    (with the priors' curvature) are the base every plan keeps.
  PetabInformationFactors factors;
  PetabPointValues values;
  if (!petab_information_factors(extended, *function, scaled.data(), factors, error, &values, false)) return false;
  // An unusable point among the problem's own measurements is an error, as the base would be
  // incomplete without it. An unusable candidate is merely dropped further down.
  for (size_t k = 0; k < existing; ++k) {
    if (factors.usable[k]) continue;
    const PetabMeasurement& point = problem.measurements[k];
    error = {point.file, point.row, "measurement",
             "sigma " + exact_number(values.sigmas[k]) + " or simulation " + exact_number(values.simulations[k]) +
                 " is out of range (sigma must be positive and finite, a log-scale simulation positive)"};
    return false;
  }
  const size_t estimated = factors.estimated;
  // Restricts the sum to the problem's own rows; otherwise the candidates' information would
  // already be counted in the base.
  std::vector<size_t> own(existing);
  for (size_t k = 0; k < existing; ++k) own[k] = k;
  std::vector<double> base_information = information_of_points(factors, &own);
  add_prior_curvature(problem, *function, scaled.data(), base_information);
  DynamicTerms base;
  base.resize(0, static_cast<int>(estimated));
  // The flat array is viewed as a square matrix and copied by the assignment. Information is
  // symmetric, so row or column order makes no difference.
  base.information = Eigen::Map<const Eigen::MatrixXd>(base_information.data(), static_cast<Eigen::Index>(estimated),
                                                       static_cast<Eigen::Index>(estimated));
  std::vector<DynamicPoint> candidates;
  std::vector<double> times;
  for (size_t c = 0; c < design.candidate_times.size(); ++c) {
    const size_t k = existing + c;
    // A time where the observable cannot be measured (not positive on its log scale) is no candidate.
    if (!factors.usable[k]) continue;
    times.push_back(design.candidate_times[c]);
    DynamicPoint point;
    // The position among the usable candidates, not among the requested times.
    point.grid_index = static_cast<int>(times.size()) - 1;
    point.parameters = static_cast<int>(estimated);
    point.factor_count = 2;
    // Each point owns a run of `estimated` numbers in both arrays. With 20 existing measurements
    // and 5 parameters, candidate 3 is point 23 and its run starts at 115.
    point.factors = {Eigen::Map<const Eigen::VectorXd>(factors.location.data() + k * estimated, static_cast<Eigen::Index>(estimated)),
                     Eigen::Map<const Eigen::VectorXd>(factors.spread.data() + k * estimated, static_cast<Eigen::Index>(estimated))};
    candidates.push_back(std::move(point));
    design.candidate_simulations.push_back(values.simulations[k]);
    design.candidate_sigmas.push_back(values.sigmas[k]);
  }
  // Replaced only after the loop, which still reads the full list by c. From here on times,
  // simulations, sigmas and `candidates` share one index, and chosen positions refer to it.
  design.candidate_times = times;
  // validate compared the points with the requested candidates; some may have been dropped since.
  // The search needs at least as many candidates as points, or a random start would not end.
  if (static_cast<int>(times.size()) < request.points) {
    error = problem_fault(problem, "only " + std::to_string(times.size()) + " of the " + std::to_string(request.candidates) +
                                       " candidate times of '" + request.observable + "' in '" + request.condition +
                                       "' can be measured (the others have no positive sigma or log-scale simulation), fewer than --points");
    return false;
  }
  for (const size_t k : design.measured) design.measured_simulations.push_back(values.simulations[k]);
  // 5. Refused when even every candidate added leaves a direction undetermined.
  const information_matrix_of<dynamic_size> everything = base.information + plan_information<dynamic_size>(candidates);
  if (!information_regular<dynamic_size>(everything)) {
    const std::vector<double> entries(everything.data(), everything.data() + everything.size());
    const ModelFisher view = petab_fisher_summary(problem, *function, scaled, entries);
    error = problem_fault(problem, "no plan determines the parameters: the information of the problem's measurements with all " +
                                       std::to_string(candidates.size()) + " candidate times of '" + request.observable +
                                       "' in '" + request.condition + "' added is singular at these parameters; its weakest direction is " +
                                       view.weakest_direction + " (--fix ID holds one at its value, leaving the others to design for)");
    return false;
  }
  // 6. The exchange search beside the problem's measurements, then the
  //    plans without new points, with the designed and with even ones.
  ExchangeSettings settings;
  settings.points = request.points;
  settings.restarts = request.restarts;
  settings.seed = request.seed;
  // The base is passed as the fixed terms, so losses are those of the problem's measurements and
  // the added points together.
  design.found = search_design<dynamic_size>(candidates, request.criterion, PredictionKind::information, settings, progress, &base);
  // Regular with all candidates does not mean regular with few. A point brings two factors, so a
  // single one cannot fill a base that lacks three directions.
  if (!std::isfinite(design.found.loss)) {
    error = problem_fault(problem, "no plan of " + std::to_string(request.points) +
                                       " added points that the search found determines the parameters (every start ended singular)");
    return false;
  }
  design.designed = design.found.chosen;
  // Spaced by position in the usable list, so dropped times are passed over.
  design.even = even_positions(request.points, static_cast<int>(times.size()));
  // Built last, since assess needs the final times and names. The order is kept by the summary
  // table, which matches its extra columns to plans by index.
  design.plans = {assess("existing", {}, base, candidates, request.criterion, design),
                  assess("designed", design.designed, base, candidates, request.criterion, design),
                  assess("even", design.even, base, candidates, request.criterion, design)};
  return true;
}

}  // namespace estimator
