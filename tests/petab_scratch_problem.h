#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "petab/petab_evaluation.h"
#include "petab_decay_model.h"
#include "test_support.h"

namespace test_support {

// A PEtab problem written from scratch on the decay model, read and bound.
struct ScratchProblem {
  estimator::PetabProblem problem;
  estimator::PetabModel bound;
};

inline constexpr const char* scratch_problem_yaml =
    "format_version: 1\nparameter_file: parameters.tsv\nproblems:\n- condition_files: [conditions.tsv]\n"
    "  measurement_files: [measurements.tsv]\n  observable_files: [observables.tsv]\n  sbml_files: [model.xml]\n";

// Writes `files` (name to text) with the decay model and problem.yaml into
// `folder`, then reads and binds them.
inline void load_scratch_problem(const std::filesystem::path& folder, const std::map<std::string, std::string>& files,
                                 ScratchProblem& loaded) {
  for (const auto& [name, text] : files) write_file(folder / name, text);
  write_file(folder / "model.xml", decay_model(""));
  write_file(folder / "problem.yaml", scratch_problem_yaml);
  estimator::PetabError error;
  estimator::SbmlImport sbml;
  estimator::SbmlError sbml_error;
  ASSERT_TRUE(estimator::read_petab_problem(folder / "problem.yaml", loaded.problem, error)) << error.message();
  ASSERT_TRUE(estimator::import_sbml_file(loaded.problem.files.sbml_file, sbml, sbml_error)) << sbml_error.message();
  ASSERT_TRUE(estimator::bind_petab_model(loaded.problem, sbml, loaded.bound, error)) << error.message();
}

}  // namespace test_support
