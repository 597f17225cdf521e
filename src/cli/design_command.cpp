#include "cli/design_command.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ctime>
#include <memory>
#include <optional>

#include "cli/command_support.h"
#include "cli/design_verification.h"
#include "cli/error_axis.h"
#include "cli/model_run_setup.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "design/design_output.h"
#include "pictures/design_figures.h"
#include "pictures/picture_style.h"
#include "runfiles/input_files.h"
#include "runfiles/model_run_inputs.h"

namespace estimator {

namespace {

// What a design is of: the built-in model or a model file's, with the
// sensitivities along its grid and the names its files and picture carry.
// Loading it is the one step written per model (builtin_subject and
// model_subject: each model's inputs, readers and option ranges); every
// later step reads only this.
struct DesignSubject {
  std::unique_ptr<GridSensitivities> sensitivities;
  std::vector<std::string> parameter_names;     // design_summary.csv's columns
  std::vector<std::string> parameter_labels;    // the picture's (empty: the built-in's)
  std::vector<std::string> observable_columns;  // design_trajectory.csv's columns
  std::vector<std::string> observable_labels;   // the picture's (empty: the built-in's)
  bool plain_labels = false;
  // A cvodes model's plan holds times: index i is at i * final_time / K.
  bool plan_of_times = false;
  // A cvodes model's even plans of even_plan_counts' N points at
  // k * final_time / N, where a study's are: one integration at all their
  // times (the candidates' times miss most of them), and each plan's
  // columns in it.
  std::unique_ptr<GridSensitivities> even_plan_sensitivities;
  std::array<std::vector<int>, std::size(even_plan_counts)> even_plan_columns;
  // A cvodes model whose run directory left out initial_data.txt: the
  // model's initial values, which follow the parameters tried, and which
  // --verify's study keeps by giving no initial state.
  bool model_initial_values = false;
  // The inputs, which --verify's study takes, and a model file's canonical
  // text (empty for the built-in model), which it names.
  std::vector<double> initial_state, exact;
  std::string model_text;
};

// The model file that --verify's study on a model names, beside it in OUT.
constexpr const char* verification_model_file = "verify_model.toml";

// The time of grid index i on the even times of a cvodes model's design,
// as its sensitivities were made.
double design_time(const GridSensitivities& s, int i) {
  return static_cast<double>(i) * s.final_time() / static_cast<double>(s.steps());
}

// design.csv of a cvodes model: times at full precision.
std::string design_times_csv(const std::vector<int>& designed, const GridSensitivities& s) {
  std::string csv = "grid_index,time\n";
  for (const int i : designed) csv += std::to_string(i) + "," + exact_number(design_time(s, i)) + "\n";
  return csv;
}

std::vector<double> design_times(const std::vector<int>& designed, const GridSensitivities& s) {
  std::vector<double> times;
  for (const int i : designed) times.push_back(design_time(s, i));
  return times;
}

// The candidates that design_trajectory.csv marks as the even plan of
// `count`: a cvodes model's the nearest to each of its times.
std::vector<int> even_plan_marks(const DesignSubject& subject, int count) {
  const int steps = subject.sensitivities->steps();
  if (!subject.plan_of_times) return even_plan_indices(count, steps);
  std::vector<int> marks;
  for (int k = 1; k <= count; ++k) marks.push_back(static_cast<int>(std::llround(static_cast<double>(k) * steps / count)));
  return marks;
}

// The two inputs a design needs; one line naming the file when not.
std::string read_design_inputs(const std::filesystem::path& directory, state_vector& initial_state,
                               parameter_set& exact) {
  InputError error;
  InputStream stream;
  const bool ok = open_input(directory, initial_data_file, stream, error) &&
                  read_initial_state(stream.get(), initial_state, error) &&
                  open_input(directory, exact_parameters_file, stream, error) &&
                  read_exact_parameters(stream.get(), exact, error);
  return ok ? std::string() : (directory / error.file).string() + ": " + error.problem;
}

// The trajectory must be finite over the whole grid: past an overflow the
// model says nothing about any time. One line naming the inputs when not.
std::string design_input_problem(const std::filesystem::path& directory, const GridSensitivities& sensitivities,
                                 const std::vector<std::string>& observable_columns) {
  const double step_time = sensitivities.final_time() / sensitivities.steps();
  const auto time_text = [&](int grid_index) {
    char time[32];
    std::snprintf(time, sizeof time, "%.2f", grid_index * step_time);
    return std::string(time);
  };
  const int overflow = sensitivities.first_non_finite_index();
  if (overflow >= 0) {
    return one_line(directory.string()) + ": the model overflows from t = " + time_text(overflow) + " (grid index " +
           std::to_string(overflow) + ") at these exact parameters and initial state; no design is possible";
  }
  // An observable that is not a number where it would be measured (log of
  // a negative state, say) cannot be measured there: leaving it out would
  // predict errors for a design that measures something else.
  for (int i = 1; i <= sensitivities.steps(); ++i) {
    for (int k = 0; k < sensitivities.observable_count(); ++k) {
      if (std::isfinite(sensitivities.observable(k, i))) continue;
      return one_line(directory.string()) + ": the observable " + one_line(observable_columns[static_cast<size_t>(k)]) +
             " is not a finite number at t = " + time_text(i) + " (grid index " + std::to_string(i) +
             ") at these exact parameters and initial state; no design is possible";
    }
  }
  return "";
}

void print_assessment(const PlanAssessment& plan, const std::vector<std::string>& names) {
  std::fprintf(stderr, "estimator-study: %-8s %3zu points  log det %-10s relative SE", plan.name.c_str(),
               plan.grid_indices.size(), format_number("%.4g", plan.log_det).c_str());
  for (size_t j = 0; j < names.size(); ++j) {
    std::fprintf(stderr, " %s %s", names[j].c_str(), format_number("%.4g", plan.relative_errors[j]).c_str());
  }
  std::fprintf(stderr, "  (%s:",
               plan.kind == PredictionKind::information ? "the functional's estimators" : "weighted");
  for (size_t j = 0; j < names.size(); ++j) {
    std::fprintf(stderr, " %s", format_number("%.4g", plan.other_relative_errors[j]).c_str());
  }
  std::fprintf(stderr, ")\n");
}

void print_observed(const ObservedErrors& observed, const std::vector<std::string>& names) {
  std::fprintf(stderr, "estimator-study: %-8s observed ARE %%", observed.plan.c_str());
  for (size_t j = 0; j < names.size(); ++j) {
    std::fprintf(stderr, " %s %s", names[j].c_str(), format_number("%.3g", observed.are[j]).c_str());
  }
  std::fprintf(stderr, "  RMS relative error");
  for (size_t j = 0; j < names.size(); ++j) {
    std::fprintf(stderr, " %s", format_number("%.3g", observed.rms_relative_error[j]).c_str());
  }
  std::fprintf(stderr, "\n");
}

// The candidates' information at the reference level, from the
// sensitivities along the whole grid.
template <int Size>
struct Candidates {
  std::vector<int> grid;
  std::vector<PointInformationOf<Size>> information;
};

// One line when no plan is possible: a model that overflows, or inputs
// whose candidates together cannot determine the parameters.
template <int Size>
std::string candidate_problem(const std::filesystem::path& directory, const GridSensitivities& sensitivities,
                              const std::vector<std::string>& observable_columns, const DesignSettings& settings,
                              Candidates<Size>& candidates) {
  const std::string undeterminable = design_input_problem(directory, sensitivities, observable_columns);
  if (!undeterminable.empty()) return undeterminable;
  candidates.grid = candidate_indices(settings.candidate_step, sensitivities.steps());
  candidates.information.reserve(candidates.grid.size());
  for (const int i : candidates.grid) candidates.information.push_back(sensitivities.point<Size>(i, reference_level));
  if (!information_regular<Size>(plan_information(candidates.information))) {
    return one_line(directory.string()) + ": no plan determines the parameters: the information of all " +
           std::to_string(candidates.information.size()) +
           " candidate times together is singular at these exact parameters and initial state";
  }
  return "";
}

// The exchange search, reporting each start; the design's grid indices, or
// nothing when every start ended singular.
template <int Size>
std::optional<std::vector<int>> search_reporting(const Candidates<Size>& candidates, const DesignSettings& settings,
                                                 PredictionKind kind, int parameters, ExchangeResult& found) {
  std::fprintf(stderr,
               "estimator-study: design of %d points among %zu candidates for %s (its %s covariance), criterion %s, "
               "%d starts, seed %d\n",
               settings.exchange.points, candidates.information.size(), estimator_name(settings.estimator),
               prediction_kind_name(kind), settings.criterion.name().c_str(), settings.exchange.restarts,
               static_cast<int>(settings.exchange.seed));
  found = search_design(candidates.information, settings.criterion, kind, settings.exchange,
                        [&](int r, const ExchangeResult& result) {
                          std::fprintf(stderr, "estimator-study: start %d (%s): %d exchanges, criterion %s\n", r + 1,
                                       r == 0 ? "greedy" : "random", result.exchanges,
                                       format_number("%.4g", criterion_value_at_level(settings.criterion, result.loss,
                                                                                      settings.level, parameters))
                                           .c_str());
                        });
  if (!std::isfinite(found.loss)) return std::nullopt;
  std::vector<int> designed;
  for (const int c : found.chosen) designed.push_back(candidates.grid[static_cast<size_t>(c)]);
  return designed;
}

// The design beside the even plans, each printed.
std::vector<PlanAssessment> assess_beside_even_plans(const std::vector<int>& designed, const DesignSubject& subject,
                                                     const DesignSettings& settings, PredictionKind kind) {
  const GridSensitivities& sensitivities = *subject.sensitivities;
  std::vector<PlanAssessment> plans{
      assess_plan("designed", designed, sensitivities, settings.level, settings.criterion, kind)};
  for (size_t e = 0; e < std::size(even_plan_counts); ++e) {
    const int count = even_plan_counts[e];
    const std::string name = std::to_string(count);
    if (subject.plan_of_times) {
      plans.push_back(assess_plan(name, subject.even_plan_columns[e], *subject.even_plan_sensitivities,
                                  settings.level, settings.criterion, kind));
      continue;
    }
    const std::vector<int> even = even_plan_indices(count, sensitivities.steps());
    if (even.empty()) continue;  // a grid too short for that many
    plans.push_back(assess_plan(name, even, sensitivities, settings.level, settings.criterion, kind));
  }
  for (const PlanAssessment& plan : plans) print_assessment(plan, subject.parameter_names);
  return plans;
}

// The picture's caption: the error axis spans the design's and the
// compared even plan's finite errors.
DesignCaption design_caption(const DesignSettings& settings, const DesignSubject& subject,
                             const std::vector<PlanAssessment>& plans, int compared, const std::vector<int>& designed) {
  DesignCaption caption;
  const double step = subject.sensitivities->final_time() / subject.sensitivities->steps();
  caption.grid_step = step;
  for (const int index : designed) caption.designed_times.push_back(index * step);
  caption.observable_labels = subject.observable_labels;
  caption.parameter_labels = subject.parameter_labels;
  caption.plain_labels = subject.plain_labels;
  caption.final_time = subject.sensitivities->final_time();
  caption.points = settings.exchange.points;
  caption.criterion = settings.criterion.name();
  caption.level = settings.level;
  caption.compared_count = compared;
  caption.estimator = estimator_name(settings.estimator);
  caption.smallest_error = std::numeric_limits<double>::infinity();
  caption.largest_error = 0.0;
  for (const PlanAssessment& plan : plans) {
    if (plan.name != "designed" && plan.name != std::to_string(compared)) continue;
    widen_error_axis(plan.relative_errors, caption.smallest_error, caption.largest_error);
  }
  close_error_axis(caption.smallest_error, caption.largest_error);
  return caption;
}

// The caption once the checking study has run: its observed errors drawn
// beside the predicted ones, inside the error axis too.
DesignCaption with_observed(DesignCaption caption, const std::vector<ObservedErrors>& observed, int replicates) {
  caption.observed_replicates = replicates;
  for (const ObservedErrors& o : observed) {
    widen_error_axis(o.rms_relative_error, caption.smallest_error, caption.largest_error);
  }
  return caption;
}

// design.csv, design_summary.csv and design_trajectory.csv, each whole or
// not at all; empty on success, otherwise what went wrong.
std::string write_design_files(const std::filesystem::path& out, const std::vector<int>& designed,
                               const std::vector<PlanAssessment>& plans, const DesignSubject& subject, int compared) {
  const GridSensitivities& s = *subject.sensitivities;
  for (const auto& [name, content] : {
           std::pair<const char*, std::string>{"design.csv", subject.plan_of_times ? design_times_csv(designed, s)
                                                                                   : design_csv(designed, s.final_time() / s.steps())},
           {"design_summary.csv", design_summary_csv(plans, subject.parameter_names)},
           {"design_trajectory.csv", design_trajectory_csv(s, designed, even_plan_marks(subject, compared),
                                                           subject.observable_columns, subject.plan_of_times)}}) {
    const std::string problem = write_file_atomically(out / name, content);
    if (!problem.empty()) return problem;
  }
  return "";
}

// With --verify: a study of the design beside the compared even plan,
// whose observed errors join the predicted ones in the summary and in
// `observed`. Returns the exit status.
int verify_design(const DesignOptions& options, const DesignSettings& settings, const DesignSubject& subject,
                  const std::vector<int>& designed, int compared, const std::vector<PlanAssessment>& plans,
                  std::vector<ObservedErrors>& observed) {
  std::fprintf(stderr,
               "estimator-study: checking the design by a study of %d replicates (%s, generated noise at "
               "%s %%, base seed %d) beside the even %d-point plan: %s\n",
               settings.verify_replicates, estimator_name(settings.estimator), format_number("%g", settings.level).c_str(),
               static_cast<int>(settings.exchange.seed), compared, one_line((options.out / "verify.db").string()).c_str());
  // A model's study names the model's canonical text, written beside it.
  const bool on_model_file = !subject.model_text.empty();
  if (on_model_file) {
    const std::string unwritten = write_file_atomically(options.out / verification_model_file, subject.model_text);
    if (!unwritten.empty()) return report_failure(unwritten);
  }
  const std::string model_name = on_model_file ? verification_model_file : "";
  const std::string study_text =
      subject.plan_of_times
          ? verification_study_times_text(model_name,
                                          subject.model_initial_values ? std::vector<double>() : subject.initial_state,
                                          subject.exact, settings.level, design_times(designed, *subject.sensitivities),
                                          compared, settings.verify_replicates, settings.exchange.seed,
                                          settings.estimator)
          : verification_study_text(model_name, subject.initial_state, subject.exact, settings.level, designed,
                                    compared, settings.verify_replicates, settings.exchange.seed, settings.estimator);
  const int status = run_verification_study(options.out, study_text, compared, options.threads, settings.estimator, observed);
  if (status != 0) return status;
  for (const PlanAssessment& plan : plans) {
    for (const ObservedErrors& o : observed) {
      if (o.plan == plan.name) print_observed(o, subject.parameter_names);
    }
  }
  const std::string problem = write_file_atomically(options.out / "design_summary.csv",
                                                    design_summary_csv(plans, subject.parameter_names, &observed));
  if (!problem.empty()) return report_failure(problem);
  return 0;
}

// The built-in model's subject; one line when an input is bad.
std::string builtin_subject(const DesignOptions& options, DesignSettings& settings, DesignSubject& subject) {
  const std::string bad_option = options.validate(settings);
  if (!bad_option.empty()) return bad_option;
  state_vector initial_state{};
  parameter_set exact{};
  const std::string bad_input = read_design_inputs(options.directory, initial_state, exact);
  if (!bad_input.empty()) return one_line(bad_input);
  subject.sensitivities = std::make_unique<GridSensitivities>(initial_state, exact);
  subject.initial_state.assign(initial_state.begin(), initial_state.end());
  subject.exact.assign(exact.begin(), exact.end());
  subject.parameter_names.assign(std::begin(parameter_names), std::end(parameter_names));
  subject.observable_columns = {"y0_plus_y2", "y4", "y5"};
  return "";
}

// A model file's subject: its names, its grid, and the sensitivities of
// its observables from its module; one line when the model, an option or
// an input is bad.
// A cvodes model's sensitivities at --candidates K even times (the grid
// of K steps whose index i is at i * final_time / K), every one a candidate.
std::string adaptive_sensitivities(const DesignOptions& options, const ModelDefinition& model, DesignSettings& settings,
                                   std::vector<double>& initial_state, std::vector<double>& exact,
                                   DesignSubject& subject) {
  int count = 0;
  if (std::string bad = options.validate_adaptive(settings, model.parameters, count); !bad.empty()) return bad;
  ModelExperimentInputs in;
  InputError error;
  if (!read_adaptive_model_start(options.directory, model, in, error)) {
    return (options.directory / error.file).string() + ": " + error.problem;
  }
  ModelTrajectory none;
  ModelContext context = model_experiment_context(model, nullptr, in, none);
  // The even times k * final_time / points, as a study's even plan has them.
  const auto even_times = [&](int points) {
    std::vector<double> times;
    for (int k = 1; k <= points; ++k) {
      times.push_back(static_cast<double>(k) * model.final_time / static_cast<double>(points));
    }
    return times;
  };
  // The sensitivities at t = 0 and `times`.
  const auto at_times = [&](const std::vector<double>& times) {
    context.column_times.assign(1, 0.0);
    context.column_times.insert(context.column_times.end(), times.begin(), times.end());
    return std::make_unique<GridSensitivities>(context, in.exact_parameters);
  };
  std::vector<double> every_even_time;
  for (const int points : even_plan_counts) {
    const std::vector<double> times = even_times(points);
    every_even_time.insert(every_even_time.end(), times.begin(), times.end());
  }
  std::sort(every_even_time.begin(), every_even_time.end());
  every_even_time.erase(std::unique(every_even_time.begin(), every_even_time.end()), every_even_time.end());
  for (size_t e = 0; e < std::size(even_plan_counts); ++e) {
    for (const double t : even_times(even_plan_counts[e])) {
      const auto at = std::lower_bound(every_even_time.begin(), every_even_time.end(), t);
      subject.even_plan_columns[e].push_back(1 + static_cast<int>(at - every_even_time.begin()));
    }
  }
  try {
    subject.sensitivities = at_times(even_times(count));
    subject.even_plan_sensitivities = at_times(every_even_time);
  } catch (const std::runtime_error& e) {
    return options.model_file.string() + ": the sensitivities at the exact parameters: " + e.what();
  }
  initial_state = in.initial_state;
  exact = in.exact_parameters;
  subject.plan_of_times = true;
  subject.model_initial_values = in.model_initial_values;
  return "";
}

std::string model_subject(const DesignOptions& options, DesignSettings& settings, DesignSubject& subject) {
  ModelDefinition model;
  ModelFileError model_error;
  if (!read_model_file(options.model_file, model, model_error)) return model_error.message();
  std::vector<double> initial_state, exact;
  if (model.integrator == ModelDefinition::Integrator::cvodes) {
    if (std::string bad = adaptive_sensitivities(options, model, settings, initial_state, exact, subject); !bad.empty()) {
      return bad;
    }
  } else {
    const std::string bad_option = options.validate(settings, model.parameters, model.steps);
    if (!bad_option.empty()) return bad_option;
    InputError error;
    if (!read_model_start(options.directory, model, initial_state, exact, error)) {
      return (options.directory / error.file).string() + ": " + error.problem;
    }
    std::string problem;
    const std::unique_ptr<ModelModule> module = ModelModule::load(model, problem);
    if (!module) return options.model_file.string() + ": " + problem;
    subject.sensitivities = std::make_unique<GridSensitivities>(model, *module, initial_state, exact);
  }
  subject.model_text = model.canonical_text;
  subject.initial_state = initial_state;
  subject.exact = exact;
  subject.parameter_names = model.parameters;
  subject.parameter_labels = model.parameters;
  for (size_t k = 0; k < model.observables.size(); ++k) {
    subject.observable_columns.push_back(model_observable_label(model, k));
    subject.observable_labels.push_back(subject.observable_columns.back());
  }
  subject.plain_labels = true;
  return "";
}

// Steps 2 to 6 of the command in the algebra of size Size.
template <int Size>
int design_of_subject(const DesignOptions& options, const DesignSettings& settings, const DesignSubject& subject) {
  const GridSensitivities& sensitivities = *subject.sensitivities;

  // 2. The sensitivities along the whole grid, once; each candidate's
  //    information at the reference level. A model that overflows, or
  //    inputs that no plan can determine, are refused before OUT is made.
  const std::clock_t start = std::clock();
  Candidates<Size> candidates;
  const std::string undeterminable =
      candidate_problem(options.directory, sensitivities, subject.observable_columns, settings, candidates);
  if (!undeterminable.empty()) return report_failure(undeterminable);
  const std::string unusable = prepare_output_directory(options.out);
  if (!unusable.empty()) return report_failure(unusable);

  // 3. The search, reporting each start.
  const PredictionKind kind = prediction_kind(settings.estimator);
  ExchangeResult found;
  const std::optional<std::vector<int>> designed =
      search_reporting(candidates, settings, kind, sensitivities.parameter_count(), found);
  if (!designed) {
    return report_failure("no plan of " + std::to_string(settings.exchange.points) +
                          " points that the search found determines the parameters (every start ended singular)");
  }

  // 4. The design beside the even plans.
  const std::vector<PlanAssessment> plans = assess_beside_even_plans(*designed, subject, settings, kind);
  const int compared = nearest_even_count(settings.exchange.points);
  if (compared != settings.exchange.points) {
    std::fprintf(stderr, "estimator-study: no even plan has %d points; the picture compares the nearest, %d points\n",
                 settings.exchange.points, compared);
  }
  std::fprintf(stderr, "estimator-study: the design took %.2f s of processor time (start %d won)\n",
               static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC, found.start + 1);

  // 5. The files, each whole or not at all, then the picture.
  const std::string unwritten = write_design_files(options.out, *designed, plans, subject, compared);
  if (!unwritten.empty()) return report_failure(unwritten);
  const DesignCaption caption = design_caption(settings, subject, plans, compared, *designed);
  GnuplotOutcome drawn = draw_pictures({design_picture(caption)}, options.out, current_path_variable());
  std::printf("%s", subject.plan_of_times ? sampling_plan_times_toml(design_times(*designed, sensitivities)).c_str()
                                         : sampling_plans_toml(*designed).c_str());
  std::fflush(stdout);

  // 6. With --verify, a study of the design beside the compared even plan.
  if (settings.verify_replicates > 0) {
    std::vector<ObservedErrors> observed;
    const int status = verify_design(options, settings, subject, *designed, compared, plans, observed);
    if (status != 0) return status;
    // The picture again, with the observed errors beside the predicted.
    if (drawn.status == GnuplotOutcome::Status::ok) {
      drawn = draw_pictures({design_picture(with_observed(caption, observed, settings.verify_replicates))}, options.out,
                            current_path_variable());
    }
  }
  if (drawn.status != GnuplotOutcome::Status::ok) {
    return report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing ? " (the CSVs are written)" : ""));
  }
  return 0;
}

}  // namespace

int design_command(const DesignOptions& options) {
  // 1. Options and inputs, before anything is written; then the rest in
  //    the algebra that the model's parameter count takes.
  DesignSettings settings;
  DesignSubject subject;
  const std::string bad = options.model_file.empty() ? builtin_subject(options, settings, subject)
                                                     : model_subject(options, settings, subject);
  if (!bad.empty()) return report_failure(bad);
  return subject.sensitivities->parameter_count() == parameter_count
             ? design_of_subject<parameter_count>(options, settings, subject)
             : design_of_subject<dynamic_size>(options, settings, subject);
}

}  // namespace estimator
