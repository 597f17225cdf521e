#pragma once

#include <cmath>
#include <filesystem>
#include <string>

#include "petab_decay_model.h"
#include "test_support.h"

namespace test_support {

// A small PEtab problem for studies: the decay A' = -k A (k = 0.5) from
// A(0) = 4 or 8 (conditions "low" and "high"), measured at t = 1 .. 8 as
// `scale` A (scale = 2; normal noise, sigma 0.1) and as log A (Laplace on
// the log scale, scale 0.05, or `log_noise`); k and scale estimated on
// log10, inside 0.01 .. 10 and 0.1 .. 10. Its measurements are noise-free.
inline void write_decay_study_problem(const std::filesystem::path& folder, const std::string& log_noise = "laplace") {
  std::filesystem::create_directories(folder);
  write_file(folder / "model.xml", decay_model(""));
  write_file(folder / "problem.yaml",
             "format_version: 1\nparameter_file: parameters.tsv\nproblems:\n- condition_files: [conditions.tsv]\n"
             "  measurement_files: [measurements.tsv]\n  observable_files: [observables.tsv]\n  sbml_files: [model.xml]\n");
  write_file(folder / "parameters.tsv",
             "parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
             "k\tlog10\t0.01\t10\t0.5\t1\nscale\tlog10\t0.1\t10\t2\t1\nsd\tlin\t0\t1\t0.1\t0\n");
  write_file(folder / "conditions.tsv", "conditionId\tA\nlow\t4\nhigh\t8\n");
  write_file(folder / "observables.tsv",
             "observableId\tobservableFormula\tnoiseFormula\tobservableTransformation\tnoiseDistribution\n"
             "obs\tscale * A\tsd\tlin\tnormal\nlogobs\tA\t0.05\tlog\t" + log_noise + "\n");
  std::string rows = "observableId\tsimulationConditionId\ttime\tmeasurement\n";
  for (const auto& [condition, start] : {std::pair{"low", 4.0}, std::pair{"high", 8.0}}) {
    for (int t = 1; t <= 8; ++t) {
      const double a = start * std::exp(-0.5 * t);
      rows += std::string("obs\t") + condition + "\t" + std::to_string(t) + "\t" + std::to_string(2.0 * a) + "\n";
      rows += std::string("logobs\t") + condition + "\t" + std::to_string(t) + "\t" + std::to_string(a) + "\n";
    }
  }
  write_file(folder / "measurements.tsv", rows);
}

}  // namespace test_support
