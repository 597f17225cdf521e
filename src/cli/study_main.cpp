// estimator-study: Monte Carlo studies of the experiment over a grid of
// noise levels and measurement counts, stored in SQLite; see the README.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <new>

#include "cli/command_support.h"
#include "cli/design_command.h"
#include "cli/inspect_command.h"
#include "cli/profile_command.h"
#include "cli/report_command.h"
#include "cli/petab_commands.h"
#include "cli/petab_design_command.h"
#include "cli/petab_profile_command.h"
#include "cli/simulate_command.h"
#include "cli/study_commands.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "profile/profile_likelihood.h"
#include "study/study_store.h"

using namespace estimator;

namespace {

// Lets the help texts below build their ranges from the same constants the commands use, so a
// changed limit shows up in --help without editing a string.
std::string text(int value) { return std::to_string(value); }

// The --threads help and check, from the range the commands accept.
void add_threads_option(CLI::App* command, int& threads, const std::string& what) {
  // The range starts at 1, so a typed 0 is refused. A command's own default is kept only by
  // leaving the option out; in RunCommandOptions that default is 0, which stands for one thread
  // per available processor.
  command->add_option("--threads", threads, what + " (1 to " + text(max_requested_threads) + "; default: one per processor)")
      ->check(CLI::Range(1, max_requested_threads));
}

}  // namespace

// Chooses one command and returns its exit status. The two PEtab forms are recognised from the raw
// arguments first and parse their own command lines. Otherwise each subcommand binds its options
// to locals of this function, and its callback passes them to the command function and stores the
// result in status. The callbacks run inside app.parse and capture by reference, so these locals
// must stay at function scope, declared before the parse.
int main(int argc, char** argv) {
  // A design of a PEtab problem has options of its own.
  if (is_petab_design_call(argc, argv)) return petab_design_main(argc, argv);
  // `profile` of a PEtab problem has options of its own.
  if (is_petab_profile_call(argc, argv)) return petab_profile_main(argc, argv);
  // Built only once both PEtab checks have declined. Their option sets differ from those
  // registered here under the same subcommand names, so this parser would reject such a call.
  CLI::App app{"Monte Carlo identifiability studies of the parameter estimator"};
  // CLI11 reports a --version request by throwing from parse, so the text is printed by app.exit
  // in the ParseError handler at the end.
  app.set_version_flag("--version", program_version());
  // Exactly one subcommand per call, and so one callback that sets status. Without this a bare
  // call would parse without complaint and exit with 0, having done nothing.
  app.require_subcommand(1);
  // Written by the chosen subcommand's callback and returned at the end. The error handlers return
  // 1 directly and do not use it.
  int status = 0;

  // CLI11 writes only the options that were given, so everything else keeps the initial value from
  // the struct. The same holds for the option structs below.
  RunCommandOptions run;
  auto* run_command = app.add_subcommand("run", "run (or resume) the replicates of a study, or of one shard of it");
  run_command->add_option("study", run.study_file, "the study file (TOML)")->required();
  run_command->add_option("--db", run.database, "the results database (created if missing)")->required();
  // Taken as plain text; the parser does not check its form. The default 0/1 selects every key,
  // since i mod 1 is 0 for each i, while 1/3 would select keys 1, 4, 7 and so on. default_str only
  // sets what --help shows, and reading it from a fresh struct keeps it equal to the real default.
  run_command->add_option("--shard", run.shard, "K/N: run key i when i mod N == K; slurm: K and N from the array job")
      ->default_str(RunCommandOptions{}.shard);
  add_threads_option(run_command, run.threads, "replicates run side by side");
  // Runs after the whole command line has been read and the required options have been found, so
  // the command sees complete options. An exception it throws leaves through app.parse and meets
  // the handlers at the end.
  run_command->callback([&] { status = run_study_command(run); });

  std::filesystem::path merged;
  std::vector<std::filesystem::path> shards;
  auto* merge = app.add_subcommand("merge", "merge shard databases of one study into one");
  merge->add_option("--db", merged, "the merged database (created if missing)")->required();
  // A vector positional takes any number of paths, and required makes that at least one. They
  // reach merge_command in the order typed.
  merge->add_option("shards", shards, "shard databases")->required();
  merge->callback([&] { status = merge_command(merged, shards); });

  // The paths for convert are bound separately from those of the other subcommands. Sharing one
  // variable between subcommands would work only as long as one of them runs per call.
  std::filesystem::path convert_model, convert_out;
  auto* convert = app.add_subcommand("convert", "write the model file a model (an SBML file among them) amounts to");
  convert->add_option("model", convert_model, "an SBML file or a model file")->required();
  convert->add_option("--out", convert_out, "the model file to write (TOML)")->required();
  convert->callback([&] { status = convert_command(convert_model, convert_out); });

  std::filesystem::path summary_database;
  bool csv = false;
  auto* summary = app.add_subcommand("summary", "average relative errors and more, per setting");
  summary->add_option("database", summary_database, "a study database")->required();
  summary->add_flag("--csv", csv, "CSV instead of an aligned table");
  summary->callback([&] { status = summary_command(summary_database, csv); });

  std::filesystem::path export_database;
  bool timing = false;
  auto* export_rows = app.add_subcommand("export", "every row as CSV on stdout");
  export_rows->add_option("database", export_database, "a study database")->required();
  export_rows->add_flag("--timing", timing, "add each replicate's elapsed seconds");
  export_rows->callback([&] { status = export_command(export_database, timing); });

  ReproduceOptions reproduce;
  // The trailing underscore keeps this local from hiding the function reproduce_command, which the
  // callback has to call by name. The other locals with a trailing underscore have it for the same
  // reason.
  auto* reproduce_command_ = app.add_subcommand("reproduce", "write the run directory of one replicate and print its seed");
  reproduce_command_->add_option("database", reproduce.database, "a study database")->required();
  reproduce_command_->add_option("--level", reproduce.level, "noise level (percent)")->required();
  // Not marked required, because --plan can stand in its place. The exclusion set on --plan makes
  // giving both a command line error. Giving neither passes the parser and arrives as count 0 with
  // an empty plan.
  auto* reproduce_count = reproduce_command_->add_option("--count", reproduce.count, "measurement count");
  reproduce_command_->add_option("--plan", reproduce.plan, "a named plan's name, in place of --count")
      ->excludes(reproduce_count);
  reproduce_command_->add_option("--replicate", reproduce.replicate, "replicate number (from 0)")->required();
  reproduce_command_->add_option("--estimator", reproduce.estimator, "genetic (default), refined, multistart or weighted (a PEtab problem's study: multistart)");
  reproduce_command_->add_option("--dir", reproduce.directory, "the run directory to write")->required();
  reproduce_command_->callback([&] { status = reproduce_command(reproduce); });

  ProfileCommandOptions profile;
  // Holds the number until the callback copies it. The separate variable lets --seed 0 be told
  // apart from no --seed, which means the calendar time. A value that does not fit in 32 bits
  // fails to convert and ends as a command line error.
  int32_t profile_seed = 0;
  auto* profile_command_ = app.add_subcommand("profile", "profile likelihoods and 95 % intervals of one experiment");
  profile_command_->add_option("directory", profile.directory, "a run directory with the six input files (or a PEtab problem's YAML: see docs/petab.md)")->required();
  auto* seed_option = profile_command_->add_option("--seed", profile_seed, "the run's seed (default: the calendar time)");
  profile_command_->add_option("--estimator", profile.estimator, "the estimate profiled: genetic, refined, multistart (default) or weighted");
  profile_command_->add_option("--refit", profile.refit,
                               "least-squares (default: continuation with adaptive steps) or genetic (a fixed grid)");
  // Kept apart from profile.points for the same reason as the seed: the callback needs to know
  // whether --points was given at all, since it applies to the genetic re-fit only.
  int profile_points = 0;
  // The range and the default appear in the help text only; the parser accepts any integer here
  // and hands it on. The default is read from a fresh ProfileSettings, so the help follows the
  // setting.
  auto* points_option = profile_command_->add_option(
      "--points", profile_points,
      "genetic re-fit only: values per parameter (" + text(min_profile_points) + " to " + text(max_profile_points) +
          "; default " + text(ProfileSettings{}.points) + ")");
  add_threads_option(profile_command_, profile.threads, "processors to integrate on");
  profile_command_->add_option("--out", profile.out, "the output directory")->required();
  profile_command_->add_option("--plan", profile.plan_file,
                               "a sampling plan: one grid index per line, or a design.csv (default: the run's measurement count)");
  profile_command_->add_option("--model", profile.model_file, "a model file (default: the built-in model)");
  profile_command_->add_flag("--bounds", profile.bounds,
                             "with --model: the search box, and so the profiles' range, from the run directory's "
                             "lower_bounds.txt and upper_bounds.txt (default: 0.5 to 1.5 times exact)");
  profile_command_->callback([&] {
    // count() is the number of times the option appeared on the command line. At 0 the field is
    // left untouched, so the command can still see that nothing was asked for.
    if (seed_option->count() > 0) profile.seed = profile_seed;
    if (points_option->count() > 0) profile.points = profile_points;
    status = profile_command(profile);
  });

  InspectOptions inspect;
  // As for profile, a holding variable that the callback copies only when --seed was given.
  int32_t inspect_seed = 0;
  auto* inspect_command_ = app.add_subcommand("inspect", "run one experiment and draw its fit and its searches' convergence");
  inspect_command_->add_option("directory", inspect.directory, "a run directory with the six inputs")->required();
  auto* inspect_seed_option = inspect_command_->add_option("--seed", inspect_seed, "the seed (default: the calendar time, as the estimator takes it)");
  inspect_command_->add_option("--out", inspect.out, "the directory for the CSVs and pictures (created if missing)")->required();
  inspect_command_->add_option("--estimator", inspect.estimator, "genetic (default), refined, multistart or weighted (a PEtab problem's study: multistart)");
  inspect_command_->add_option("--plan", inspect.plan_file,
                               "a sampling plan: one grid index per line, or a design.csv (default: the run's measurement count)");
  inspect_command_->add_option("--model", inspect.model_file, "a model file (default: the built-in model)");
  inspect_command_->add_flag("--bounds", inspect.bounds,
                             "with --model: the search box from the run directory's lower_bounds.txt and "
                             "upper_bounds.txt (default: 0.5 to 1.5 times exact)");
  // Taken as text, so the parser does not test whether it is a number. The callback copies it only
  // when --starts was given, since the option belongs to multistart and weighted alone.
  std::string inspect_starts;
  auto* starts_option = inspect_command_->add_option(
      "--starts", inspect_starts,
      "multistart and weighted only: the first iteration's starts, " + text(min_start_count) + " to " +
          text(max_start_count) + " (default " + text(default_start_count) + ")");
  add_threads_option(inspect_command_, inspect.threads, "processors to split the searches' batches over");
  inspect_command_->callback([&] {
    if (inspect_seed_option->count() > 0) inspect.seed = inspect_seed;
    if (starts_option->count() > 0) inspect.starts = inspect_starts;
    status = inspect_command(inspect);
  });

  ReportOptions report;
  auto* report_command_ = app.add_subcommand("report", "draw a study's pictures and write its report page");
  report_command_->add_option("database", report.database, "a study database")->required();
  report_command_->add_option("--out", report.out, "the directory for the page, pictures and CSVs (created if missing)")->required();
  report_command_->callback([&] { status = report_command(report); });

  DesignOptions design;
  auto* design_command_ = app.add_subcommand("design", "choose measurement times by the Fisher information of the log-parameters");
  design_command_->add_option("directory", design.directory, "a directory with initial_data.txt and exact_parameters.txt")->required();
  design_command_->add_option("--level", design.level,
                              "noise level: standard deviation in per cent of |y|, above 0 and at most " +
                                  exact_number(max_design_level))
      ->required();
  design_command_->add_option("--points", design.points,
                              "the number of measurement times, " + text(min_design_points) + " to " +
                                  text(max_design_points))
      ->required();
  design_command_->add_option("--criterion", design.criterion, "d (default: log det), a (trace of the inverse), e (smallest eigenvalue) or se:NAME");
  // An untouched copy, read only for the help texts below. Its seed, restarts and verify are
  // joined to the strings directly because they are held as text, so the parser does not convert
  // them or check their ranges.
  const DesignOptions design_defaults;
  design_command_->add_option("--candidates", design.candidates,
                              "every K-th grid index from 2 is a candidate, K from 1 to " + text(max_candidate_step) +
                                  " (default " + text(default_candidate_step) + "); a cvodes model: K even times (default " +
                                  text(default_adaptive_candidates) + ")");
  design_command_->add_option("--seed", design.seed, "the random starts' seed (default " + design_defaults.seed + ")");
  design_command_->add_option("--restarts", design.restarts,
                              "starts in all, the first greedy, 1 to " + text(max_design_restarts) + " (default " +
                                  design_defaults.restarts + ")");
  design_command_->add_option("--verify", design.verify,
                              "then a study of R replicates by the --for estimator, seeded from --seed, beside the even "
                              "plan, R from 0 to " + text(max_verify_replicates) + " (default " +
                                  design_defaults.verify + ": none)");
  design_command_->add_option("--for", design.for_estimator,
                              "the estimator whose predicted covariance is optimised: genetic, refined, multistart (default) or weighted");
  design_command_->add_option("--out", design.out, "the output directory (created if missing)")->required();
  design_command_->add_option("--model", design.model_file, "a model file (default: the built-in model)");
  // These threads serve the --verify study, which by default is not run.
  add_threads_option(design_command_, design.threads, "replicates of the --verify study run side by side");
  design_command_->callback([&] { status = design_command(design); });

  // One field has no option: path_variable, where gnuplot is looked for, is filled from
  // current_path_variable() when this object is made.
  SimulateOptions simulate;
  auto* simulate_command_ = app.add_subcommand("simulate", "integrate a model file at chosen times, with its sensitivities");
  simulate_command_->add_option("model", simulate.model_file, "a model file")->required();
  // Left out, the path stays empty, which is how simulate_command is told to take the model's own
  // initial and parameter values.
  simulate_command_->add_option("directory", simulate.directory,
                                "a directory with initial_data.txt and exact_parameters.txt (default: the model's own values)");
  simulate_command_->add_option("--times", simulate.times_file,
                                "a file of one time per line, increasing, from 0 to the final time (on the grid for rk4)")
      ->required();
  simulate_command_->add_flag("--sensitivities", simulate.sensitivities,
                              "also write sensitivities.csv: each state's derivative by each parameter");
  simulate_command_->add_option("--out", simulate.out, "the output directory (created if missing)")->required();
  simulate_command_->callback([&] { status = simulate_command(simulate); });

  EvaluateOptions evaluate;
  auto* evaluate_command_ = app.add_subcommand("evaluate", "simulate a PEtab problem and print its llh and chi2");
  evaluate_command_->add_option("problem", evaluate.problem, "the PEtab problem's YAML file (format version 1)")->required();
  evaluate_command_->add_option("--parameters", evaluate.parameters,
                                "a table of parameterId and value, linear scale (default: the nominal values)");
  evaluate_command_->add_option("--out", evaluate.out, "the output directory (created if missing)")->required();
  evaluate_command_->callback([&] { status = evaluate_command(evaluate); });

  FitOptions fit;
  auto* fit_command_ = app.add_subcommand("fit", "fit a PEtab problem by multistart and write the best parameters");
  fit_command_->add_option("problem", fit.problem, "the PEtab problem's YAML file (format version 1)")->required();
  // The check refuses 0 and negative values, so a fit that gets past the parser has at least one
  // start. With the option left out, the default in FitOptions applies without being checked.
  fit_command_->add_option("--starts", fit.starts, "local fits from a Latin hypercube on the parameters' scales")
      ->check(CLI::PositiveNumber);
  // Bound directly, with no holding variable: a run without --seed uses the fixed default of
  // FitOptions and cannot be told apart from one that typed the same number.
  fit_command_->add_option("--seed", fit.seed, "the seed of the starts");
  // Has its own check, above zero, in place of the range that add_threads_option applies to the
  // other commands.
  fit_command_->add_option("--threads", fit.threads, "threads, one start each at a time")->check(CLI::PositiveNumber);
  fit_command_->add_option("--out", fit.out, "the output directory (created if missing)")->required();
  fit_command_->callback([&] { status = fit_command(fit); });

  try {
    // Parses and, through the callback, also runs the chosen command, so the handlers below catch
    // failures of both. Their order matters: ParseError and bad_alloc both derive from
    // std::exception, and a general handler placed first would take them too, turning --help into
    // a failure.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version print and succeed; any other mistake on the
    // command line (a value that does not convert, a missing option) is
    // one line and status 1, as every other bad input is.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // The message can quote what the user typed, line breaks included; one_line escapes them so
    // that the report stays on a single line.
    std::fprintf(stderr, "estimator-study: %s (see --help)\n", one_line(e.what()).c_str());
    return 1;
  } catch (const std::bad_alloc&) {
    // A fixed text, with no string built for it, because another allocation could fail here as
    // well.
    std::fprintf(stderr, "estimator-study: out of memory\n");
    return 1;
  } catch (const std::exception& e) {
    // Reached by exceptions that a command function lets out, as well as by those thrown while its
    // options are prepared.
    std::fprintf(stderr, "estimator-study: %s\n", e.what());
    return 1;
  }
  return status;
}
