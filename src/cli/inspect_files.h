#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/model_run_setup.h"
#include "pictures/inspect_figures.h"

namespace estimator {

// What `inspect` writes that the built-in model and a model file format
// differently, one overload per run type (see model_run_setup.h); the
// command makes the same calls in the same order for both.

// The observables' labels in trace.csv and fit.csv.
std::vector<std::string> observable_labels(const BuiltinRun& run);
std::vector<std::string> observable_labels(const ModelRun& run);

// estimated_parameters.txt and relative_error.txt: the built-in model's as
// the estimator writes them, a model's one number a line at full
// precision. False when they cannot be formatted.
bool estimate_texts(const BuiltinRun& run, const ExperimentBuffers& buffers, const ExperimentResult& result,
                    std::string& estimate, std::string& errors);
bool estimate_texts(const ModelRun& run, const ModelExperimentBuffers& buffers, const ModelExperimentResult& result,
                    std::string& estimate, std::string& errors);

// fit.csv: per row of the model's grid (a cvodes model: t = 0 and the
// plan's times) the exact, the estimate's and the measured observables.
// "" or, when a model's solver fails on the exact trajectory, one line
// naming the model file.
std::string fit_table(const BuiltinRun& run, const MeasurementContext& context, const ExperimentBuffers& buffers,
                      std::string& text);
std::string fit_table(const ModelRun& run, const ModelContext& context, const ModelExperimentBuffers& buffers,
                      std::string& text);

// The run's report on `out`: the built-in model's as the estimator prints
// it, a model's named by its parameters. False when it cannot be written.
bool print_inspect_report(std::FILE* out, const BuiltinRun& run, const ExperimentResult& result);
bool print_inspect_report(std::FILE* out, const ModelRun& run, const ModelExperimentResult& result);

// The fit picture's model-specific words: the labels, the time axis and
// which side of the search box each estimate lies on.
FitCaption fit_caption_of(const BuiltinRun& run, const MeasurementContext& context, const ExperimentResult& result);
FitCaption fit_caption_of(const ModelRun& run, const ModelContext& context, const ModelExperimentResult& result);

}  // namespace estimator
