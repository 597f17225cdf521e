#pragma once

#include <string>
#include <vector>

#include "petab/petab_information.h"
#include "profile/fisher_information.h"

namespace estimator {

// The Fisher information of a PEtab problem at given parameters, on the
// estimated parameters' scales, and what it says: standard errors (in the
// scales' units), correlations, eigenvalues and the weakest direction. The
// decomposition is in units of each parameter's natural size: 1 on a log
// or log10 scale (already relative), |value| on the linear scale (1 at 0),
// so that the condition number compares parameters of any size.
struct PetabFisher {
  std::vector<std::string> names;   // the estimated parameters' ids, in table order
  std::vector<double> scaled;       // where it was computed, on the scales
  std::vector<double> information;  // E x E, row-major, on the scales
  std::vector<double> units;        // the decomposition's unit per parameter
  ModelFisher summary;
};

// The expected information of the problem's own noise model at `scaled`
// (the estimated parameters on their scales; with the priors' curvature
// when `with_priors`) and its summary. False with the fault when an
// integration fails or a measurement's sigma or log-scale simulation is
// out of range; a singular information is a summary status, not a fault.
bool petab_fisher_information(const PetabProblem& problem, PetabObjectiveFunction& function,
                              const std::vector<double>& scaled, bool with_priors, PetabFisher& fisher,
                              PetabError& error);

// The summary of an information already computed (row-major E x E at
// `scaled`), in the same units.
ModelFisher petab_fisher_summary(const PetabProblem& problem, const PetabObjectiveFunction& function,
                                 const std::vector<double>& scaled, const std::vector<double>& information);

}  // namespace estimator
