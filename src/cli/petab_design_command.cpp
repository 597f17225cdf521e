/*
 * Chooses new measurement times for one observable in one condition of a PEtab problem, writes the
 * result as tables and a picture, and can check it by a simulated study. petab_design_main fills
 * the options from the command line and petab_design_command does the work: it loads the problem,
 * holds the --fix parameters, settles the parameter values, runs the search and only then writes.
 * The helpers change the loaded problem in place, so their order matters: names, criterion and
 * parameter vectors count the parameters still estimated after --fix. Progress and errors go to
 * stderr, the designed times to stdout.
 */
#include "cli/petab_design_command.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string_view>

#include "cli/command_support.h"
#include "cli/suite_command_line.h"
#include "cli/error_axis.h"
#include "cli/petab_design_verification.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "design/design_options.h"
#include "design/petab_design_output.h"
#include "petab/petab_evaluation.h"
#include "petab/petab_likelihood.h"
#include "pictures/petab_design_figures.h"

namespace estimator {

namespace {

// The size test comes first because the subtraction is unsigned: without it a text shorter than
// the ending would wrap round and substr would throw.
bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// --fix: each id an estimated parameter, then held (estimate 0); "" or why not.
std::string fix_parameters(const std::vector<std::string>& fixed, PetabProblem& problem) {
  // The flag is cleared as the ids are read, so an id given twice is refused the second time: by
  // then it is no longer estimated. An error can leave earlier ids already held, and the caller
  // then gives up on the problem.
  for (const std::string& id : fixed) {
    const int row = problem.parameter_index(id);
    if (row < 0 || !problem.parameters[static_cast<size_t>(row)].estimate) {
      return "design: --fix '" + one_line(id) + "' is not an estimated parameter of the problem";
    }
    problem.parameters[static_cast<size_t>(row)].estimate = false;
  }
  return "";
}

// The design's parameter values: nominal, or from --parameters, which then
// become the problem's nominal values (what a parameter held keeps); the
// estimated ones on their scales and linear.
bool design_point(const PetabDesignOptions& options, PetabProblem& problem, std::vector<double>& scaled,
                  std::vector<double>& linear, PetabError& error) {
  // The evaluation reads the problem again from its path, so it does not see what --fix changed.
  // Its values are taken over by row, for held parameters too, which is how a held parameter gets
  // its value from --parameters.
  if (!options.parameters.empty()) {
    PetabEvaluation evaluation;
    if (!evaluate_petab_problem(options.problem, options.parameters, evaluation, error)) return false;
    for (size_t row = 0; row < problem.parameters.size(); ++row) problem.parameters[row].nominal = evaluation.parameter_values[row];
  }
  std::vector<double> values;
  for (const PetabParameter& parameter : problem.parameters) values.push_back(parameter.nominal);
  // Held rows are skipped, so scaled and linear are indexed by position among the estimated
  // parameters, not by table row. With three rows and the second held, entry 1 belongs to the
  // third row. A value of 100 on a log10 scale gives 2 in scaled and 100 in linear.
  for (size_t row = 0; row < problem.parameters.size(); ++row) {
    if (!problem.parameters[row].estimate) continue;
    scaled.push_back(to_parameter_scale(problem.parameters[row].scale, values[row]));
    linear.push_back(values[row]);
  }
  return true;
}

// One line per plan on stderr. names and plan.standard_errors run in parallel, one entry per
// estimated parameter, with the errors on the parameters' own scales.
void print_plan(const PetabDesignPlan& plan, const std::vector<std::string>& names) {
  std::fprintf(stderr, "design: %-8s %3zu added  log det %-10s SE", plan.name.c_str(), plan.times.size(),
               format_number("%.4g", plan.log_det).c_str());
  for (size_t j = 0; j < names.size(); ++j) {
    std::fprintf(stderr, " %s %s", names[j].c_str(), format_number("%.3g", plan.standard_errors[j]).c_str());
  }
  std::fprintf(stderr, "\n");
}

// The errors here are relative to the linear values, unlike those of print_plan, so that
// prediction and observation can be compared whatever scale a parameter is estimated on.
void print_verified(const PetabVerifiedPlan& plan, const std::vector<std::string>& names) {
  std::fprintf(stderr, "design: %-8s %d replicates (%d failed)  relative error predicted / observed RMS", plan.plan.c_str(),
               plan.done, plan.failed);
  for (size_t j = 0; j < names.size(); ++j) {
    std::fprintf(stderr, " %s %s / %s", names[j].c_str(), format_number("%.3g", plan.predicted_relative_se[j]).c_str(),
                 format_number("%.3g", plan.observed_rms_relative_error[j]).c_str());
  }
  std::fprintf(stderr, "\n");
}

// Gathers what the picture needs from the request and the finished design. candidate_times must
// not be empty, since its first and last entries give the time span, and observable must be a
// valid row.
PetabDesignCaption design_caption(const PetabDesignOptions& options, const PetabProblem& problem, const PetabDesign& design) {
  PetabDesignCaption caption;
  caption.observable = options.request.observable;
  caption.condition = options.request.condition;
  caption.criterion = options.request.criterion.name();
  caption.points = options.request.points;
  caption.parameters = design.names;
  caption.first_time = design.candidate_times.front();
  caption.last_time = design.candidate_times.back();
  caption.log_scale = problem.observables[static_cast<size_t>(design.observable)].transformation != ObservableTransformation::lin;
  // The range starts inside out, infinity below and 0 above, so that the first error can replace
  // both ends. The three plans share one range, and it is closed only after the last of them has
  // been taken in.
  caption.smallest_error = std::numeric_limits<double>::infinity();
  caption.largest_error = 0.0;
  for (const PetabDesignPlan& plan : design.plans) {
    widen_error_axis(plan.standard_errors, caption.smallest_error, caption.largest_error);
  }
  close_error_axis(caption.smallest_error, caption.largest_error);
  return caption;
}

}  // namespace

// Looks at every argument after the subcommand, option values included, and the case of the ending
// counts: model.yaml matches, model.YAML does not.
bool is_petab_design_call(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "design") return false;
  for (int k = 2; k < argc; ++k) {
    if (ends_with(argv[k], ".yaml") || ends_with(argv[k], ".yml")) return true;
  }
  return false;
}

// Runs the whole command and gives its exit status. Everything that can be refused from the
// options or the problem is checked before the output directory is prepared, so a refusal leaves
// no files behind.
int petab_design_command(const PetabDesignOptions& given) {
  // 1. Options, the problem and the parameters, before anything is written.
  PetabDesignOptions options = given;
  // Checked before the seed, whose test below subtracts verify - 1 from the largest 32-bit integer
  // and relies on verify being in range.
  if (options.verify < 0 || options.verify > max_verify_replicates) {
    return report_failure("design: --verify must be from 0 to " + std::to_string(max_verify_replicates) + " replicates, not " +
                          std::to_string(options.verify));
  }
  // The checking study seeds replicate r with seed + r: a positive 32-bit seed.
  if (options.verify > 0 &&
      (options.request.seed < 1 || options.request.seed > std::numeric_limits<int32_t>::max() - (options.verify - 1))) {
    // With 100 replicates the largest base seed is 2147483647 - 99 = 2147483548, whose last
    // replicate then gets exactly 2147483647. Without --verify this limit is not applied.
    return report_failure("design: --seed " + std::to_string(options.request.seed) + " cannot be the base seed of " +
                          std::to_string(options.verify) + " replicates of --verify: seed .. seed + replicates - 1 must lie in 1 .. 2147483647");
  }
  if (const std::string bad = thread_count_problem(options.threads); !bad.empty()) return report_failure("design: " + bad);
  // std::clock counts processor time, not elapsed time; started here, it includes loading the
  // problem as well as the search.
  const std::clock_t began = std::clock();
  PetabProblem problem;
  PetabModel bound;
  PetabError error;
  if (!load_petab_problem(options.problem, problem, bound, error)) return report_failure(error.message());
  // Must come before the names are collected: a held parameter then has no column in the results
  // and cannot be named in se:ID.
  if (const std::string bad = fix_parameters(options.fixed, problem); !bad.empty()) return report_failure(bad);
  std::vector<std::string> names;
  for (const PetabParameter& parameter : problem.parameters) {
    if (parameter.estimate) names.push_back(parameter.id);
  }
  // The criterion is parsed only now because se:ID is checked against the estimated parameters,
  // which are known once the problem is loaded and --fix applied.
  const std::optional<DesignCriterion> criterion = parse_design_criterion(options.criterion, names);
  if (!criterion) {
    return report_failure("design: --criterion '" + one_line(options.criterion) +
                          "' is not d, a, e or se:ID with ID an estimated parameter");
  }
  options.request.criterion = *criterion;
  // Validated after the parsed criterion has been stored, so that the request is checked as the
  // search will use it.
  if (const std::string bad = options.request.validate(); !bad.empty()) return report_failure("design: " + bad);
  std::vector<double> scaled, linear;
  if (!design_point(options, problem, scaled, linear, error)) return report_failure(error.message());
  // 2. The design, each start reported (the search's first line waits
  //    for the first start, so that a refusal stays one line).
  PetabDesign design;
  // Called with the start's number from 0. Start 0 is the greedy one and also prints the heading;
  // a search refused before any start finishes therefore prints only its error line.
  const auto progress = [&](int r, const ExchangeResult& result) {
    if (r == 0) {
      std::fprintf(stderr, "design: %d new times of %s in %s among %d candidates, criterion %s, %d starts, seed %d\n",
                   options.request.points, options.request.observable.c_str(), options.request.condition.c_str(),
                   options.request.candidates, options.request.criterion.name().c_str(), options.request.restarts,
                   static_cast<int>(options.request.seed));
    }
    // The search works with a loss, which criterion_value turns back into the criterion's own
    // figure for the reader. Starts are printed from 1.
    std::fprintf(stderr, "design: start %d (%s): %d exchanges, criterion %s\n", r + 1, r == 0 ? "greedy" : "random",
                 result.exchanges, format_number("%.4g", criterion_value(options.request.criterion, result.loss)).c_str());
  };
  if (!design_petab_measurements(problem, bound, scaled, options.request, progress, design, error)) {
    return report_failure(error.message());
  }
  // Plans and names come from the same design, so each standard error is printed beside its own
  // parameter.
  for (const PetabDesignPlan& plan : design.plans) print_plan(plan, design.names);
  std::fprintf(stderr, "design: %.2f s of processor time (start %d won)\n",
               static_cast<double>(std::clock() - began) / CLOCKS_PER_SEC, design.found.start + 1);
  // 3. The files, each whole or not at all, then the picture.
  if (const std::string why = prepare_output_directory(options.out); !why.empty()) return report_failure(why);
  // All five texts are built before the first is written. A failed write stops the loop and leaves
  // the files already written in place.
  const std::pair<const char*, std::string> files[] = {
      {"design.csv", petab_design_csv(design)},
      {"design_summary.csv", petab_design_summary_csv(design)},
      {"design_trajectory.csv", petab_design_trajectory_csv(design)},
      {"design_measured.csv", petab_design_measured_csv(problem, design)},
      {"measurements_added.tsv", petab_added_measurements_tsv(problem, design)}};
  for (const auto& [name, content] : files) {
    if (const std::string why = write_file_atomically(options.out / name, content); !why.empty()) {
      return report_failure((options.out / name).string() + ": " + why);
    }
  }
  std::string times = "designed times = [";
  // plans[1] is the designed plan, in the order existing, designed, even that the verification
  // also relies on. Times 2 and 5 are joined as 2, 5 with no separator before the first.
  for (size_t k = 0; k < design.plans[1].times.size(); ++k) times += (k ? ", " : "") + exact_number(design.plans[1].times[k]);
  std::printf("%s]\n", times.c_str());
  // Flushed now because the drawing and the study may take long, and a reader at the other end of
  // a pipe would otherwise wait for the times.
  std::fflush(stdout);
  const PetabDesignCaption caption = design_caption(options, problem, design);
  // The outcome is kept rather than acted on, so that a failed drawing does not prevent the study;
  // it is reported at the very end.
  GnuplotOutcome drawn = draw_pictures({petab_design_picture(caption)}, options.out, options.path_variable);
  // 4. With --verify, the study of the three plans and its summary.
  if (options.verify > 0) {
    std::vector<PetabVerifiedPlan> verified;
    // linear holds the estimated parameters' values in the order of design.names; the study takes
    // them as the exact parameters.
    const int status = verify_petab_design(options.out, problem, design, linear, options.verify, options.request.seed,
                                           options.threads, verified);
    // The cause has already been printed by then, so the status is passed on without a second
    // message.
    if (status != 0) return status;
    for (const PetabVerifiedPlan& plan : verified) print_verified(plan, design.names);
    // The summary again with the observed errors, and the picture with them.
    std::vector<std::vector<double>> observed;
    // The errors on the parameters' scales are taken here, not the relative ones, because they
    // stand beside the design's standard errors, which are on those scales.
    for (const PetabVerifiedPlan& plan : verified) observed.push_back(plan.observed_rms_error_on_scale);
    // design_summary.csv replaces the file written before the study, now with the observed errors
    // added.
    const std::pair<const char*, std::string> summaries[] = {
        {"verify_summary.csv", petab_verify_summary_csv(verified, design.names)},
        {"design_summary.csv", petab_design_summary_csv(design, &observed)}};
    for (const auto& [name, content] : summaries) {
      if (const std::string why = write_file_atomically(options.out / name, content); !why.empty()) {
        return report_failure((options.out / name).string() + ": " + why);
      }
    }
    // Drawn again only if the first drawing worked; otherwise the first failure stays in drawn and
    // is the one reported.
    if (drawn.status == GnuplotOutcome::Status::ok) {
      PetabDesignCaption checked = caption;
      checked.observed_replicates = options.verify;
      for (const std::vector<double>& errors : observed) {
        for (const double e : errors) {
          // Widens the range so that the observed errors fit too. Values that are not finite, such
          // as those of a plan without results, are left out, and a zero cannot lower the bottom.
          // A range of 0.05 to 0.4 with errors 0, 0.02 and NaN becomes 0.02 to 0.4.
          if (std::isfinite(e) && e > 0.0) checked.smallest_error = std::min(checked.smallest_error, e);
          if (std::isfinite(e)) checked.largest_error = std::max(checked.largest_error, e);
        }
      }
      drawn = draw_pictures({petab_design_picture(checked)}, options.out, options.path_variable);
    }
  }
  // Tested after the study, so status 1 here still means that the tables and any study results are
  // complete.
  if (drawn.status != GnuplotOutcome::Status::ok) return report_failure(drawn.message + " (the files are written)");
  return 0;
}

// Binds each option to a field of PetabDesignOptions; an option not given leaves the field's
// default, so the defaults live in the structs and the help texts only quote them.
int petab_design_main(int argc, char** argv) {
  CLI::App app{"choose new measurement times of a PEtab problem by the fit's expected information",
               "estimator-study design"};
  PetabDesignOptions options;
  app.add_option("problem", options.problem, "the PEtab problem's YAML file (format version 1)")->required();
  app.add_option("--condition", options.request.condition, "the simulation condition to measure in")->required();
  app.add_option("--observable", options.request.observable, "the observable to measure")->required();
  app.add_option("--points", options.request.points, "the number of new measurement times, at least 1")->required();
  app.add_option("--candidates", options.request.candidates,
                 "even times over the condition's measured span, 2 to " + std::to_string(max_petab_design_candidates) +
                     " (default " + std::to_string(default_petab_design_candidates) + ")");
  app.add_option("--criterion", options.criterion, "d (default: log det), a (trace of the inverse), e (smallest eigenvalue) or se:ID");
  app.add_option("--seed", options.request.seed, "the random starts' seed (default " + std::to_string(default_design_seed) + ")");
  app.add_option("--restarts", options.request.restarts, "starts in all, the first greedy (default 5)");
  app.add_option("--parameters", options.parameters,
                 "a table of parameterId and value, linear scale, as evaluate reads (default: the nominal values)");
  // The delimiter splits one argument such as k1,k2 into two ids; whether they are estimated
  // parameters is checked later, against the loaded problem.
  app.add_option("--fix", options.fixed,
                 "estimated parameters held at their values (as with estimate 0), comma-separated: to design for the "
                 "others where these are not determined")
      ->delimiter(',');
  // The help quotes the same max_verify_replicates that petab_design_command tests against; the
  // range is not enforced while parsing.
  app.add_option("--verify", options.verify,
                 "then a study of R replicates of the problem without new points, with the designed and with the even "
                 "ones (0 to " + std::to_string(max_verify_replicates) + "; default 0: none)");
  app.add_option("--threads", options.threads, "replicates of the --verify study run side by side (default: one per processor)");
  app.add_option("--out", options.out, "the output directory (created if missing)")->required();
  // A status of 0 or more ends the program here with that status; a negative one means the line
  // was parsed and the command should run.
  if (const int status = subcommand_line_status(app, argc, argv, "design"); status >= 0) return status;
  return petab_design_command(options);
}

}  // namespace estimator
