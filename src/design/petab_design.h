#pragma once

#include <functional>
#include <string>
#include <vector>

#include "design/design_criterion.h"
#include "design/exchange_search.h"
#include "petab/petab_information.h"

namespace estimator {

// New measurement times for one condition and observable of a PEtab
// problem, chosen to minimise a design criterion of the fit's covariance:
// the inverse of the expected information of the problem's own
// measurements (with its priors' curvature) plus the new points'. The
// candidates are even times over the condition's measured span (from its
// first finite measurement time to its last; from 0 when it is measured at
// one time only); a new point's sigma is the observable's noise formula
// filled as the first measurement of that observable in that condition
// fills it, and it is pre-equilibrated as that one is. Standard errors and
// the criterion are on the estimated parameters' scales. Pure apart from
// `progress`; the problem and bound model are only read.

inline constexpr int default_petab_design_candidates = 100;
inline constexpr int max_petab_design_candidates = 100000;

struct PetabDesignRequest {
  std::string condition, observable;  // ids
  int points = 1;
  int candidates = default_petab_design_candidates;
  DesignCriterion criterion;
  int restarts = ExchangeSettings{}.restarts;
  int32_t seed = default_design_seed;
  // "" when usable, else what is wrong with which option.
  std::string validate() const;
};

// A plan: the problem's measurements and `times` added.
struct PetabDesignPlan {
  std::string name;           // "existing" (none added), "designed" or "even"
  std::vector<double> times;  // the added times, ascending
  double log_det = 0.0;       // log det of the information; -infinity when singular
  double criterion = 0.0;     // criterion_value; its worst when singular
  std::vector<double> standard_errors;  // per estimated parameter, on its scale; infinity when singular
};

struct PetabDesign {
  std::vector<std::string> names;  // the estimated parameters' ids
  int condition = 0, observable = 0;
  PetabMeasurement pattern;  // what a new point copies: ids, pre-equilibration, placeholders
  std::vector<double> candidate_times, candidate_simulations, candidate_sigmas;
  std::vector<size_t> measured;  // the problem's measurements of this condition and observable
  std::vector<double> measured_simulations;
  std::vector<int> designed, even;  // candidate positions, ascending
  ExchangeResult found;
  std::vector<PetabDesignPlan> plans;  // existing, designed, even
};

// The design at `scaled` (the estimated parameters on their scales).
// False with one line in `error`: no estimated parameter, an unknown
// condition or observable, an
// observable with placeholders never measured in that condition (nothing
// says how to fill them), no positive span, a failed integration or a
// point whose sigma or log-scale simulation is out of range, or no plan of
// the candidates that determines the parameters (their information with
// every candidate added is singular, the line naming its weakest
// direction, or every start of the search ends so).
bool design_petab_measurements(const PetabProblem& problem, const PetabModel& bound, const std::vector<double>& scaled,
                               const PetabDesignRequest& request,
                               const std::function<void(int, const ExchangeResult&)>& progress, PetabDesign& design,
                               PetabError& error);

}  // namespace estimator
