#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "design/design_output.h"
#include "experiment/estimator_choice.h"

namespace estimator {

// The study that checks a design: the designed plan beside the even plan of
// `compared_count` points, at the design's noise level, with generated
// noise and `estimator`, `replicates` replicates from `base_seed`. Pure.
std::string verification_study_text(const state_vector& initial_state, const parameter_set& exact, double level,
                                    const std::vector<int>& designed, int compared_count, int replicates,
                                    int32_t base_seed, Estimator estimator = Estimator::multistart);
// The same on a model file's model, which the study names as `model_name`
// (a file beside the study file; empty: the built-in model): one initial
// value per state and one exact value per parameter.
std::string verification_study_text(const std::string& model_name, const std::vector<double>& initial_state,
                                    const std::vector<double>& exact, double level, const std::vector<int>& designed,
                                    int compared_count, int replicates, int32_t base_seed, Estimator estimator);
// The same on a cvodes model's model: the designed plan as times, and with
// an empty `initial_state` none given, so that the model's own initial
// values serve (and follow the parameters each replicate tries).
std::string verification_study_times_text(const std::string& model_name, const std::vector<double>& initial_state,
                                          const std::vector<double>& exact, double level,
                                          const std::vector<double>& designed_times, int compared_count,
                                          int replicates, int32_t base_seed, Estimator estimator);

// Writes `study_text` to OUT/verify.toml, runs it into OUT/verify.db as
// `estimator-study run` does (so the same study resumes there, and a
// database of another study is refused, and so is a verify.db that is a
// symbolic link), then fills `observed` with `estimator`'s errors on the
// "designed" plan and on the even plan named by its count; a plan whose
// every replicate failed is left out, and one line on stderr says so.
// Returns 0, or the run's exit status with its failure already on stderr
// as one line.
int run_verification_study(const std::filesystem::path& out, const std::string& study_text, int compared_count, int threads,
                           Estimator estimator, std::vector<ObservedErrors>& observed);

}  // namespace estimator
