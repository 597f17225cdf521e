/*
 * Runs a multistart fit of a PEtab problem and turns the result into tables, pictures and a short
 * summary. Control runs straight down fit_command: load, fit, write the three tables, evaluate at
 * the best fit, print, draw. The order matters because later steps read files that earlier ones
 * wrote: evaluate_command is given best_parameters.tsv, and the waterfall script names
 * waterfall.tsv. A step that fails ends the command with its status, and the files already written
 * stay.
 */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli/petab_commands.h"
#include "common/number_text.h"
#include "estimation/petab_fit.h"
#include "petab/petab_evaluation.h"
#include "petab/petab_likelihood.h"
#include "pictures/picture_files.h"
#include "pictures/picture_style.h"
#include "study/petab_study_problem.h"

namespace estimator {

namespace {

// Every start gets a row in its stored order, failed ones too, so the exit reason of a start
// without a finite objective can still be looked up. Numbers begin at 1.
std::string starts_text(const PetabFit& fit) {
  std::string text = "start\tobjective\titerations\tseconds\texitReason\n";
  for (size_t k = 0; k < fit.starts.size(); ++k) {
    const PetabStart& start = fit.starts[k];
    text += std::to_string(k + 1) + "\t" + exact_number(start.objective) + "\t" + std::to_string(start.iterations) + "\t" +
            exact_number(start.seconds) + "\t" + start.exit_reason + "\n";
  }
  return text;
}

// The finite final objectives, sorted: the waterfall's data.
std::string waterfall_text(const PetabFit& fit) {
  std::vector<double> objectives;
  for (const PetabStart& start : fit.starts) {
    // A NaN would break the strict ordering that std::sort needs, and an infinite value has no
    // place on the log axis.
    if (std::isfinite(start.objective)) objectives.push_back(start.objective);
  }
  std::sort(objectives.begin(), objectives.end());
  std::string text = "rank\tobjective\n";
  // The rank is the place after sorting, not the start's number in starts.tsv: objectives 5, NaN,
  // 3 give rank 1 = 3 and rank 2 = 5.
  for (size_t k = 0; k < objectives.size(); ++k) text += std::to_string(k + 1) + "\t" + exact_number(objectives[k]) + "\n";
  return text;
}

// The sorted objectives above the best, plus 1, on a log axis: on a
// linear one a single start stuck far away flattened every other start
// onto the best's line. The starts that reached the best (within 0.1)
// lie below the dashed line.
Picture waterfall_picture() {
  std::string body = "set datafile separator tab\n";
  // Sets objective_min, which the title and the plot below use, so it has to come first; skip 1
  // passes over the header row.
  body += "stats 'waterfall.tsv' skip 1 using 2 nooutput name 'objective'\n";
  body += "set title sprintf('Multistart: final objective of each start, best first (best %.6g)', objective_min) "
          "font ',15'\n";
  body += grid_line;
  // The best start is drawn at 0 + 1 = 1, so a lower end of 0.8 keeps it clear of the axis. A
  // start 10 above the best is drawn at 11.
  body += "set logscale y\nset format y '10^{%T}'\nset yrange [0.8:*]\nset offsets 0.3, 0.3, 0, 0\n";
  body += "set xlabel 'start (sorted)'\nset ylabel 'objective − best + 1 (negative log-posterior)'\n";
  body += "set key top left opaque box\nset arrow from graph 0, first 1.1 to graph 1, first 1.1 nohead back dt (8,5) lw 1.5 " +
          line_colour(reference_grey) + "\n";
  // The dashed line itself is the arrow at 0.1 + 1 = 1.1; the NaN plot draws nothing and only
  // gives that line its entry in the key.
  body += "plot 'waterfall.tsv' skip 1 using 1:($2 - objective_min + 1) with linespoints pt 7 ps 0.8 lw 2 " +
          line_colour(series_colours[0]) + " title 'a start',\\\n"
          "     NaN with lines dt (8,5) lw 1.5 " + line_colour(reference_grey) + " title 'within 0.1 of the best'\n";
  return {"waterfall", body, picture_height};
}

}  // namespace

// The two vectors run in parallel: estimated[e] is a row of problem.parameters and scaled[e] is
// that parameter's value on its own scale. On a log10 scale, a scaled value of 2 is written with
// the linear value 100.
std::string best_parameters_text(const PetabProblem& problem, const std::vector<int>& estimated,
                                 const std::vector<double>& scaled) {
  std::string text = "parameterId\tvalue\tscaledValue\tparameterScale\n";
  for (size_t e = 0; e < estimated.size(); ++e) {
    const PetabParameter& parameter = problem.parameters[static_cast<size_t>(estimated[e])];
    text += parameter.id + "\t" + exact_number(from_parameter_scale(parameter.scale, scaled[e])) + "\t" +
            exact_number(scaled[e]) + "\t" + parameter_scale_name(parameter.scale) + "\n";
  }
  return text;
}

int fit_command(const FitOptions& options) {
  const auto began = std::chrono::steady_clock::now();
  // 1. The problem read and bound, the fit run with progress on stderr.
  PetabProblem problem;
  PetabModel bound;
  PetabError error;
  if (!load_petab_problem(options.problem, problem, bound, error)) return report_failure(error.message());
  PetabFitOptions fit_options;
  fit_options.starts = options.starts;
  fit_options.seed = options.seed;
  fit_options.threads = options.threads;
  if (const std::string why = fit_options.validate(); !why.empty()) return report_failure("fit: " + why);
  PetabFit fit;
  // Each line names the start's own result, so that a run stopped early
  // still shows what its finished starts reached.
  const auto progress = [&](int finished, int start, const PetabStart& result) {
    std::fprintf(stderr, "fit: %d of %d starts done (start %d: objective %s, %d iterations, %.1f s, %s)\n", finished,
                 options.starts, start + 1, exact_number(result.objective).c_str(), result.iterations, result.seconds,
                 result.exit_reason.c_str());
  };
  if (!fit_petab_problem_reporting(problem, bound, fit_options, progress, fit, error)) return report_failure(error.message());
  // A negative index means no start is usable, so this test must stay ahead of the lookup
  // fit.starts[fit.best] below.
  if (fit.best < 0) return report_failure("fit: no start of " + options.problem.string() + " could be evaluated: " +
                                          fit.starts.front().exit_reason);
  // 2. The tables, then evaluate's tables and pictures at the best fit.
  if (const std::string why = prepare_output_directory(options.out); !why.empty()) return report_failure(why);
  // Needed for its bookkeeping, not for another fit: estimated() gives the rows behind best.end,
  // and linear_values() gives the values for the priors.
  std::unique_ptr<PetabObjectiveFunction> function = PetabObjectiveFunction::create(problem, bound, error);
  if (!function) return report_failure(error.message());
  const PetabStart& best = fit.starts[static_cast<size_t>(fit.best)];
  const std::pair<const char*, std::string> files[] = {
      {"best_parameters.tsv", best_parameters_text(problem, function->estimated(), best.end)},
      {"starts.tsv", starts_text(fit)},
      {"waterfall.tsv", waterfall_text(fit)}};
  for (const auto& [name, content] : files) {
    if (const std::string why = write_file_atomically(options.out / name, content); !why.empty()) {
      return report_failure((options.out / name).string() + ": " + why);
    }
  }
  EvaluateOptions evaluate{options.problem, options.out / "best_parameters.tsv", options.out, options.path_variable};
  if (const int status = evaluate_command(evaluate); status != 0) return status;
  // 3. The summary: llh (the priors taken out) and the starts near it.
  double prior = 0.0;
  // Indexed by the problem's parameter row, not by position among the estimated ones, hence
  // values[row] in the loop.
  const std::vector<double> values = function->linear_values(best.end.data());
  for (const int row : function->estimated()) {
    prior += negative_log_prior(problem.parameters[static_cast<size_t>(row)], values[static_cast<size_t>(row)]);
  }
  int near = 0;
  // The best start counts itself. The tolerance is the same 0.1 as the waterfall's dashed line, so
  // change both together.
  for (const PetabStart& start : fit.starts) near += std::isfinite(start.objective) && start.objective <= best.objective + 0.1;
  // Taken before the waterfall is drawn, so the printed time covers the fit and the evaluation but
  // not that picture.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("best llh = %s\n%d of %d starts within 0.1 of the best\ntime = %.2f s\n",
              exact_number(-(best.objective - prior)).c_str(), near, options.starts, seconds);
  const GnuplotOutcome drawn = draw_pictures({waterfall_picture()}, options.out, options.path_variable);
  if (drawn.status != GnuplotOutcome::Status::ok) return report_failure(drawn.message + " (the tables are written)");
  return 0;
}

}  // namespace estimator
