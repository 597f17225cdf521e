/*
 * Computes profile likelihoods for a PEtab problem's estimated parameters and reports a 95 %
 * interval and a class for each. petab_profile_main parses the options; petab_profile_command then
 * finds a start, walks the profiles, takes a Fisher view at the estimate, and writes, prints and
 * draws. The start comes from a parameter table or from a multistart fit. The results are parallel
 * vectors indexed by the profiled parameter j, while walked.estimated[j] leads back to the row in
 * problem.parameters. Mixing up these two indices would label values with the wrong parameter.
 */
#include "cli/petab_profile_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/command_support.h"
#include "cli/suite_command_line.h"
#include "cli/petab_commands.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "petab/petab_evaluation.h"
#include "pictures/picture_files.h"
#include "pictures/profile_figures.h"
#include "profile/fisher_information.h"
#include "profile/petab_fisher.h"
#include "profile/petab_profile.h"
#include "study/petab_study_problem.h"

namespace estimator {

namespace {

// The start of the profiles, on the estimated parameters' scales: FILE's
// values (each estimated one inside its bounds, the others left at their
// nominal values), or the best of fit's multistart. "" or the one line.
std::string petab_profile_start(const PetabProfileCommandOptions& options, const PetabProblem& problem, const PetabModel& bound,
                          std::vector<double>& start) {
  PetabError error;
  std::unique_ptr<PetabObjectiveFunction> function = PetabObjectiveFunction::create(problem, bound, error);
  if (!function) return error.message();
  const std::vector<int>& estimated = function->estimated();
  // An empty start returned together with "" tells the caller that nothing is estimated, so no old
  // content may remain.
  start.clear();
  if (!options.parameters.empty()) {
    std::vector<double> values;
    // One value per problem row, filled with the nominal values first, so that the check on fixed
    // parameters below has something to compare with.
    for (const PetabParameter& parameter : problem.parameters) values.push_back(parameter.nominal);
    if (!read_petab_parameter_values(options.parameters, problem, values, error)) return error.message();
    for (size_t row = 0; row < values.size(); ++row) {
      const PetabParameter& parameter = problem.parameters[row];
      const bool is_estimated = std::find(estimated.begin(), estimated.end(), static_cast<int>(row)) != estimated.end();
      const std::string where = options.parameters.string() + ": '" + parameter.id + "' = " + exact_number(values[row]);
      // An exact comparison is meant: a table that also lists fixed parameters is accepted as long
      // as it repeats their nominal values.
      if (!is_estimated && values[row] != parameter.nominal) return where + " is not estimated (estimate = 0), so the profile cannot move it";
      // Written as a negated range so that NaN is refused too, since both comparisons with NaN are
      // false. The bounds themselves are allowed, and the test is on the linear value, before
      // scaling.
      if (is_estimated && !(values[row] >= parameter.lower && values[row] <= parameter.upper)) {
        return where + " lies outside its bounds " + exact_number(parameter.lower) + " .. " + exact_number(parameter.upper);
      }
      // Values are added in row order, so start lines up with estimated() only while that lists
      // its rows in ascending order.
      if (is_estimated) start.push_back(to_parameter_scale(parameter.scale, values[row]));
    }
    return "";
  }
  PetabFitOptions fit_options;
  fit_options.starts = options.starts;
  fit_options.seed = options.seed;
  fit_options.threads = options.threads;
  if (const std::string why = fit_options.validate(); !why.empty()) return "profile: " + why;
  PetabFit fit;
  const auto progress = [&](int finished) {
    std::fprintf(stderr, "profile: fit: %d of %d starts done\n", finished, options.starts);
  };
  if (!fit_petab_problem(problem, bound, fit_options, progress, fit, error)) return error.message();
  // No usable start: the first start's exit reason stands in as the explanation, and the index
  // below would be invalid.
  if (fit.best < 0) {
    return "profile: no start of " + options.problem.string() + " could be evaluated: " + fit.starts.front().exit_reason;
  }
  // Already on the parameters' scales, like the values converted from a table above, so both ways
  // give the caller the same kind of vector.
  start = fit.starts[static_cast<size_t>(fit.best)].end;
  return "";
}

// Appends one CSV line. (Built with append: GCC 12 warns falsely about
// chains of string +.)
void append_csv_line(std::string& csv, const std::vector<std::string>& fields) {
  // Fields are joined as they are, without quoting. Text that may hold a comma or a quote has to
  // go through csv_field first, as the partners and the note in intervals.csv do.
  for (size_t f = 0; f < fields.size(); ++f) {
    if (f > 0) csv.push_back(',');
    csv.append(fields[f]);
  }
  csv.push_back('\n');
}

// profile.csv: per profile point the parameter, its value on its scale and
// linear, the negative log-posterior there, Δ(−2 llh) from the profile's
// minimum, and every estimated parameter's re-fitted value on its scale.
std::string petab_profile_csv(const PetabProblem& problem, const PetabProfiles& walked) {
  std::string csv;
  std::vector<std::string> header{"parameter", "value", "linear_value", "neg_log_posterior", "delta_minus_2_llh"};
  // Five fixed columns, then one per estimated parameter. Each row adds its point's genes in the
  // same order, so the header and the rows must change together.
  header.insert(header.end(), walked.problem.parameter_names.begin(), walked.problem.parameter_names.end());
  append_csv_line(csv, header);
  for (size_t j = 0; j < walked.parameters.size(); ++j) {
    const ParameterScale scale = problem.parameters[static_cast<size_t>(walked.estimated[j])].scale;
    // One delta for each point of profile j, read below with the same index i as the points.
    const std::vector<double> deltas = profile_deltas(walked.profiles, static_cast<int>(j));
    const std::vector<ProfilePoint>& points = walked.profiles.parameters[j].points;
    for (size_t i = 0; i < points.size(); ++i) {
      // The point's value is on the parameter's scale and is converted for the linear column;
      // misfit holds the negative log-posterior here.
      std::vector<std::string> fields{walked.problem.parameter_names[j], exact_number(points[i].value),
                                      exact_number(from_parameter_scale(scale, points[i].value)),
                                      exact_number(points[i].misfit), exact_number(deltas[i])};
      for (const double gene : points[i].genes) fields.push_back(exact_number(gene));
      append_csv_line(csv, fields);
    }
  }
  return csv;
}

// "rate (1.00); scale (0.12)": the parameters that moved with one, each
// with how far relative to it.
std::string partners_text(const PetabProfiles& walked, const PetabParameterProfile& one) {
  std::string text;
  // partners and partner_shares run in parallel, and a partner is an index into parameter_names,
  // not a row of the problem. Without partners the text is empty, which print_petab_intervals
  // relies on.
  for (size_t q = 0; q < one.partners.size(); ++q) {
    text += (q > 0 ? "; " : "") + walked.problem.parameter_names[static_cast<size_t>(one.partners[q])] +
            format_number(" (%.2f)", one.partner_shares[q]);
  }
  return text;
}

// intervals.csv: per estimated parameter its scale, the estimate and the
// nominal value and the 95 % interval on that scale, the class, the
// parameters that moved with it, the largest Δ(−2 llh) walked, the Wald
// interval from the Fisher standard error, the re-fits and the note.
std::string petab_intervals_csv(const PetabProblem& problem, const PetabProfiles& walked,
                                const std::vector<double>& standard_errors) {
  std::string csv;
  // These 14 names must stay in the order of the 14 fields built in the loop below; nothing checks
  // that they agree.
  append_csv_line(csv, {"parameter", "parameterScale", "estimate", "nominal", "lower_95", "upper_95", "classification",
                        "moves_with", "largest_delta", "wald_lower_95", "wald_upper_95", "standard_error", "fits", "note"});
  for (size_t j = 0; j < walked.parameters.size(); ++j) {
    const PetabParameterProfile& one = walked.parameters[j];
    const WaldInterval wald = wald_interval_95(walked.problem.estimate[j], standard_errors[j]);
    // exact_parameters carries the nominal value here, on the same scale as the estimate.
    append_csv_line(csv, {walked.problem.parameter_names[j],
                          parameter_scale_name(problem.parameters[static_cast<size_t>(walked.estimated[j])].scale),
                          exact_number(walked.problem.estimate[j]), exact_number(walked.problem.exact_parameters[j]),
                          interval_bound_text(one.interval.lower), interval_bound_text(one.interval.upper),
                          identifiability_name(one.verdict), csv_field(partners_text(walked, one)),
                          exact_number(one.largest_delta), exact_number(wald.lower), exact_number(wald.upper),
                          exact_number(standard_errors[j]), std::to_string(one.fits), csv_field(one.note)});
  }
  return csv;
}

// The picture's caption: values on the parameters' scales, each panel over
// its interval (the box's side where open), the estimate, the nominal
// value and the Wald interval where finite, inside the box.
ProfileCaption petab_caption(const PetabProfiles& walked, const std::vector<double>& standard_errors, std::uint64_t seed,
                             int measurements) {
  ProfileCaption caption;
  caption.seed = static_cast<int32_t>(seed);
  caption.measurement_count = measurements;
  caption.names = walked.problem.parameter_names;
  caption.labels = walked.problem.parameter_names;
  caption.plain_labels = true;
  caption.exact = walked.problem.exact_parameters;
  caption.estimate = walked.problem.estimate;
  caption.standard_errors = standard_errors;
  // The axis shows the parameters' own values, so the limits computed below are on their scales as
  // well.
  caption.values_on_axis = true;
  caption.x_label = "value on its scale";
  caption.reference_name = "nominal";
  for (size_t j = 0; j < walked.parameters.size(); ++j) {
    const double low = walked.problem.box_lower(static_cast<int>(j)), high = walked.problem.box_upper(static_cast<int>(j));
    const ProfileInterval95& interval = walked.parameters[j].interval;
    // The range begins with the estimate and the nominal value, so both markers fall within it.
    // These two are not clamped; a nominal value outside the box is cut off only by the final
    // limits.
    double lo = std::min(caption.estimate[j], caption.exact[j]), hi = std::max(caption.estimate[j], caption.exact[j]);
    // Clamping lets a bound far outside the box stretch the panel to the box's side at most.
    const auto include = [&](double value) {
      lo = std::min(lo, std::clamp(value, low, high));
      hi = std::max(hi, std::clamp(value, low, high));
    };
    // An open side has no finite bound, so the panel reaches to the side of the box there.
    include(std::isfinite(interval.lower) ? interval.lower : low);
    include(std::isfinite(interval.upper) ? interval.upper : high);
    const WaldInterval wald = wald_interval_95(caption.estimate[j], standard_errors[j]);
    // Both bounds must be finite: clamping an infinite one would stretch the panel to the whole
    // box and squeeze the profile. This is the case when the Fisher information could not be
    // computed.
    if (std::isfinite(wald.lower) && std::isfinite(wald.upper)) {
      include(wald.lower);
      include(wald.upper);
    }
    // The second term keeps a panel from having no width when all its values coincide. For a box
    // of 0 to 10 and a range of 4 to 6, pad is max(0.24, 0.01) = 0.24 and the panel runs from 3.76
    // to 6.24.
    const double pad = std::max(0.12 * (hi - lo), 1e-3 * (high - low));
    // A panel may pass the box by 2 % of its width, so that a curve ending at the side is not
    // drawn on the frame.
    caption.x_low.push_back(std::max(low - 0.02 * (high - low), lo - pad));
    caption.x_high.push_back(std::min(high + 0.02 * (high - low), hi + pad));
    double largest = 0.0;
    for (const double delta : profile_deltas(walked.profiles, static_cast<int>(j))) {
      // Points without a finite delta would otherwise push the ceiling to its upper limit.
      if (std::isfinite(delta)) largest = std::max(largest, delta);
    }
    // The ceiling stays between twice the 95 % threshold (about 7.68) and 25, so the threshold is
    // visible and a steep curve does not flatten the rest. A largest delta of 3 gives 7.68, 10
    // gives 11 and 100 gives 25.
    caption.delta_ceiling.push_back(std::clamp(1.1 * largest, 2.0 * chi_square_95_one_parameter, 25.0));
  }
  return caption;
}

// The Fisher information at the best fit, the priors' curvature included
// as the objective includes them: standard errors (on the scales),
// correlations and the weakest direction. An information that cannot be
// computed is a status, its standard errors infinite.
struct PetabLocalView {
  // One entry per profiled parameter, in the order of walked.parameters.
  std::vector<double> standard_errors;
  // An empty csv means that no information was computed; petab_profile_command then writes no
  // fisher.csv.
  std::string status, weakest_direction, csv;
};

// A failure here does not stop the command: the profiles are already walked and stay useful
// without the local view, so the reason goes into status and is printed.
PetabLocalView petab_local_view(const PetabProblem& problem, const PetabModel& bound, const PetabProfiles& walked) {
  PetabLocalView view;
  // Filled to full length before anything can fail, because the tables, the caption and the
  // printed lines index it by parameter without checking.
  view.standard_errors.assign(walked.parameters.size(), HUGE_VAL);
  PetabError error;
  std::unique_ptr<PetabObjectiveFunction> function = PetabObjectiveFunction::create(problem, bound, error);
  PetabFisher fisher;
  // The order of the two tests matters: the function is dereferenced only when it was created.
  // Either failure leaves its reason in error.
  if (!function || !petab_fisher_information(problem, *function, walked.problem.estimate, true, fisher, error)) {
    view.status = "not computed: " + error.message();
    view.weakest_direction = "none";
    return view;
  }
  view.standard_errors = fisher.summary.standard_errors;
  view.status = fisher.summary.status;
  view.weakest_direction = fisher.summary.weakest_direction;
  view.csv = named_fisher_csv(fisher.summary, fisher.names, fisher.units);
  return view;
}

// Prints a line per parameter, a second one when it has a note, and one closing line on the Fisher
// information.
void print_petab_intervals(const PetabProfiles& walked, const PetabLocalView& view) {
  for (size_t j = 0; j < walked.parameters.size(); ++j) {
    const PetabParameterProfile& one = walked.parameters[j];
    const char* name = walked.problem.parameter_names[j].c_str();
    const WaldInterval wald = wald_interval_95(walked.problem.estimate[j], view.standard_errors[j]);
    // The partners of an identifiable parameter are its correlations; only
    // a non-identifiable one's are printed (intervals.csv has them all).
    std::string partners = one.verdict == Identifiability::identifiable ? "" : partners_text(walked, one);
    // A structurally non-identifiable parameter without partners says so outright; for the other
    // classes an empty list just drops the "moves with" part.
    if (partners.empty() && one.verdict == Identifiability::structurally_non_identifiable) partners = "no other parameter";
    std::printf("%s estimate %s  95%% interval %s .. %s  Wald %s .. %s (SE %s)  %s%s%s\n", name,
                exact_number(walked.problem.estimate[j]).c_str(), interval_bound_text(one.interval.lower).c_str(),
                interval_bound_text(one.interval.upper).c_str(), exact_number(wald.lower).c_str(),
                exact_number(wald.upper).c_str(), exact_number(view.standard_errors[j]).c_str(),
                identifiability_name(one.verdict), partners.empty() ? "" : "; moves with ", partners.c_str());
    if (!one.note.empty()) std::printf("%s note: %s\n", name, one.note.c_str());
  }
  std::printf("Fisher information: %s; weakest direction %s\n", view.status.c_str(), view.weakest_direction.c_str());
}

}  // namespace

int petab_profile_command(const PetabProfileCommandOptions& options) {
  const auto began = std::chrono::steady_clock::now();
  // 1. The problem, the start (a fit), then OUT: a fault writes nothing.
  PetabProblem problem;
  PetabModel bound;
  PetabError error;
  // Checked here as well as by the command line's own checks, because a start from a table skips
  // the validation of the fit options, and threads is also used for the profiles.
  if (options.starts < 1 || options.threads < 1) return report_failure("profile: --starts and --threads must be at least 1");
  if (!load_petab_problem(options.problem, problem, bound, error)) return report_failure(error.message());
  std::vector<double> start;
  if (const std::string why = petab_profile_start(options, problem, bound, start); !why.empty()) return report_failure(why);
  // Later steps count on at least one parameter, such as the search for the lowest profile, which
  // begins at index 0.
  if (start.empty()) return report_failure(options.problem.string() + ": no parameter is estimated, so there is nothing to profile");
  if (const std::string why = prepare_output_directory(options.out); !why.empty()) return report_failure(why);
  // 2. The profiles, each re-fit heard every tenth time.
  PetabProfileOptions profile_options;
  profile_options.threads = options.threads;
  PetabProfiles walked;
  // parameter counts from 0, hence the + 1; start.size() is the number of profiles, since start
  // has one value per estimated parameter.
  const auto progress = [&](int parameter, int fits) {
    if (fits % 10 == 0) {
      std::fprintf(stderr, "profile: parameter %d of %zu: %d re-fits\n", parameter + 1, start.size(), fits);
    }
  };
  if (!profile_petab_problem(problem, bound, start, profile_options, progress, walked, error)) {
    return report_failure("profile: " + error.message());
  }
  // 3. The local view at the best fit.
  const PetabLocalView view = petab_local_view(problem, bound, walked);
  const std::vector<double>& standard_errors = view.standard_errors;
  // 4. The tables, the picture, the lines.
  const std::pair<const char*, std::string> files[] = {
      {"best_parameters.tsv", best_parameters_text(problem, walked.estimated, walked.problem.estimate)},
      {"profile.csv", petab_profile_csv(problem, walked)},
      {"intervals.csv", petab_intervals_csv(problem, walked, standard_errors)},
      {"fisher.csv", view.csv}};
  for (const auto& [name, content] : files) {
    if (content.empty()) continue;  // no information computed: no fisher.csv
    // The first failed write ends the command; tables written before it stay in OUT.
    if (const std::string why = write_file_atomically(options.out / name, content); !why.empty()) {
      return report_failure((options.out / name).string() + ": " + why);
    }
  }
  std::printf("best llh = %s\n", exact_number(-walked.best_objective).c_str());
  // A restarted walk found a better fit than the common start: said, since
  // each of those profiles is measured from its own lower minimum.
  size_t lowest = 0;
  // The strict comparison keeps the first parameter when minima are equal, and at most this one
  // lowest profile is named below.
  for (size_t j = 1; j < walked.parameters.size(); ++j) {
    if (walked.profiles.parameters[j].minimum < walked.profiles.parameters[lowest].minimum) lowest = j;
  }
  // Turns the restart threshold from units of Δ(−2 llh) into units of the objective. With a factor
  // of 2, a drop of 0.2 would be 0.1 in the objective. Smaller gains are not reported.
  const double clearly = ContinuationSettings{}.restart_drop / walked.profiles.chi_square_factor;
  if (walked.profiles.parameters[lowest].minimum < walked.best_objective - clearly) {
    std::printf("the profile of %s reached llh = %s\n", walked.problem.parameter_names[lowest].c_str(),
                exact_number(-walked.profiles.parameters[lowest].minimum).c_str());
  }
  print_petab_intervals(walked, view);
  // Printed before the drawing, so the time leaves out gnuplot.
  std::printf("time = %.2f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  const GnuplotOutcome drawn = draw_pictures(
      {profile_picture(petab_caption(walked, standard_errors, options.seed, static_cast<int>(problem.measurements.size())))},
      options.out, options.path_variable);
  // A drawing that fails still gives a failure status, and the message says that the tables can be
  // used.
  if (drawn.status != GnuplotOutcome::Status::ok) return report_failure(drawn.message + " (the tables are written)");
  return 0;
}

// Looks at the raw words before any parsing, so that a caller can tell a PEtab call from another
// use of "profile". argv[0] is the program, so at least three words are needed.
bool is_petab_profile_call(int argc, const char* const* argv) {
  if (argc < 3 || std::string_view(argv[1]) != "profile") return false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    // The ending is compared exactly, so "problem.YAML" does not count.
    const bool yaml = word.ends_with(".yaml") || word.ends_with(".yml");
    // The word after --out names a directory even if it ends in .yaml: "profile DIR --out
    // run.yaml" is not a PEtab call. The loop begins at 2, so argv[i - 1] exists.
    if (yaml && std::string_view(argv[i - 1]) != "--out") return true;
  }
  return false;
}

int petab_profile_main(int argc, const char* const* argv) {
  CLI::App app{"profile likelihoods of a PEtab problem's estimated parameters, each interval classified", "profile"};
  PetabProfileCommandOptions options;
  app.add_option("problem", options.problem, "the PEtab problem's YAML file (format version 1)")->required();
  // The option handles are kept so that --parameters can exclude them below.
  auto* starts = app.add_option("--starts", options.starts, "the first fit's local fits from a Latin hypercube (default 100)")
                     ->check(CLI::PositiveNumber);
  auto* seed = app.add_option("--seed", options.seed, "the seed of the first fit's starts (default 1)");
  app.add_option("--threads", options.threads, "threads: starts, then parameters, one at a time each (default 1)")
      ->check(CLI::PositiveNumber);
  // With a table there is no first fit, so --starts and --seed would have no use there and are
  // refused. --threads stays allowed because the profiles use it too.
  app.add_option("--parameters", options.parameters,
                 "start from this table of parameterId and value (linear scale; fit's best_parameters.tsv) instead of fitting")
      ->excludes(starts)
      ->excludes(seed);
  app.add_option("--out", options.out, "the output directory (created if missing)")->required();
  // A negative status means the line was parsed and the command should run; zero or more is the
  // exit status to return at once, as after --help.
  if (const int status = subcommand_line_status(app, argc, argv, "profile"); status >= 0) return status;
  return petab_profile_command(options);
}

}  // namespace estimator
