#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "petab/petab_simulation.h"
#include "study/study_definition.h"

namespace estimator {

class StudyFileParser;

// A PEtab problem as a study uses it: its tables and SBML model read and
// bound, and the table rows of its estimated parameters. Read-only once
// made, so that every replicate thread shares it.
struct PetabStudyProblem {
  PetabProblem problem;
  PetabModel bound;
  std::vector<int> estimated;  // parameter-table rows with estimate = 1, in table order
};

// Reads the problem at `yaml` and binds its model into `loaded`, and
// writes the digest of each of its files' contents into `digests` as an
// inline TOML table: a changed table is a different study. False with
// the fault (a bad file, table or model, an unreadable file) in `error`.
bool load_petab_study_problem(const std::filesystem::path& yaml, PetabStudyProblem& loaded, std::string& digests,
                              PetabError& error);

// The measurements (indices in the problem's order) of a plan: those of
// the conditions named (all when `conditions` is empty) and, within each
// observable and (pre-equilibration, simulation) condition pair, the
// measurements at `time_scale` x n of its n distinct times, at least one,
// spread evenly from the first to the last (every replicate of a time
// kept). Pure; the condition ids must be the problem's.
std::vector<size_t> petab_plan_measurements(const PetabProblem& problem, const std::vector<std::string>& conditions,
                                            double time_scale);

// A plan's name: the subset's ("all" for the whole design) and, for a
// time scale other than 1, ":" and the scale (as "all:0.5"; ":" means nothing to a shell or gnuplot's text).
std::string petab_plan_name(const std::string& subset, double time_scale);

// A parameter scale's name as the parameter table writes it.
const char* parameter_scale_name(ParameterScale scale);

// Reads a study's PEtab keys from `p` (a study file's, or with `normalised`
// a stored study's text, whose problem is looked for at `stored_problem`:
// with `check_files` it must be there as it was, otherwise a changed or
// missing problem leaves `d.petab` null) and fills `d`, its normalised text
// and digest included. False with the study file's key at fault.
bool parse_petab_study(StudyFileParser& p, const std::filesystem::path& file, bool normalised, bool check_files,
                       const std::filesystem::path& stored_problem, StudyDefinition& d);

}  // namespace estimator
