/*
 * Pairs each estimated parameter with a name and a unit, then has fisher_from_information
 * summarise an information matrix in those units; one entry point computes the matrix first, the
 * other is handed it.
 */
#include "profile/petab_fisher.h"

#include <cmath>

#include "petab/petab_likelihood.h"

namespace estimator {

namespace {

struct NamesAndUnits {
  std::vector<std::string> names;
  std::vector<double> units;
};

NamesAndUnits names_and_units(const PetabProblem& problem, const PetabObjectiveFunction& function,
                              const std::vector<double>& scaled) {
  NamesAndUnits out;
  for (size_t e = 0; e < function.estimated().size(); ++e) {
    // scaled is indexed by position e among the estimated parameters, problem.parameters by the
    // table row that position maps to.
    const PetabParameter& parameter = problem.parameters[static_cast<size_t>(function.estimated()[e])];
    out.names.push_back(parameter.id);
    const double size = std::fabs(scaled[e]);
    // The negated comparison also catches NaN: linear -250 gives 250, while linear 0 or NaN, and
    // log10 -3, give 1.
    out.units.push_back(parameter.scale != ParameterScale::lin || !(size > 0.0) || !std::isfinite(size) ? 1.0 : size);
  }
  return out;
}

}  // namespace

ModelFisher petab_fisher_summary(const PetabProblem& problem, const PetabObjectiveFunction& function,
                                 const std::vector<double>& scaled, const std::vector<double>& information) {
  const NamesAndUnits named = names_and_units(problem, function, scaled);
  return fisher_from_information(information, named.units, named.names);
}

bool petab_fisher_information(const PetabProblem& problem, PetabObjectiveFunction& function,
                              const std::vector<double>& scaled, bool with_priors, PetabFisher& fisher,
                              PetabError& error) {
  std::vector<double> information;
  // Returning here leaves fisher as the caller passed it.
  if (!petab_expected_information(problem, function, scaled.data(), with_priors, information, error)) return false;
  NamesAndUnits named = names_and_units(problem, function, scaled);
  fisher.summary = fisher_from_information(information, named.units, named.names);
  // Moved only now, since the summary above still reads the names, units and matrix.
  fisher.names = std::move(named.names);
  fisher.units = std::move(named.units);
  fisher.scaled = scaled;
  fisher.information = std::move(information);
  return true;
}

}  // namespace estimator
