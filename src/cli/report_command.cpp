/*
 * Turns a study database into CSV tables, two pictures and an HTML page in one output directory.
 * The rows are read once and summarised, and the summaries are grouped into settings that the
 * tables, the pictures and the page share. The order of the steps matters: the pictures are drawn
 * after the CSV files are written, and the page is built from the SVG files read back after
 * drawing. A step that fails ends the run with status 1 and leaves the files already written.
 */
#include "cli/report_command.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "cli/command_support.h"
#include "common/message_text.h"
#include "pictures/report_figures.h"
#include "pictures/report_page.h"
#include "pictures/report_tables.h"
#include "runfiles/input_files.h"
#include "study/study_definition.h"
#include "study/study_results.h"
#include "study/study_store.h"
#include "study/study_summary.h"

namespace estimator {

std::string ReportOptions::validate() const {
  // Only emptiness is tested here; whether the database can be opened shows later. With both paths
  // empty, the database is the one named.
  if (database.empty()) return "the database path is empty";
  if (out.empty()) return "the output directory is empty";
  return "";
}

namespace {

// The study's own search box over each exact value (lower below upper
// whatever the sign); empty for the box of 0.5 to 1.5 times exact.
SearchBoxRatios box_ratios_of(const StudyDefinition& definition) {
  SearchBoxRatios ratios;
  // A definition without bounds of its own skips the loop, which gives the empty ratios that stand
  // for the default box.
  for (size_t j = 0; j < definition.model_lower_bounds.size(); ++j) {
    const double exact = definition.model_exact_parameters[j];
    // Dividing by a negative exact value reverses the order: exact -2 with bounds -3 and -1 gives
    // 1.5 and 0.5, stored as lower 0.5 and upper 1.5.
    const double a = definition.model_lower_bounds[j] / exact, b = definition.model_upper_bounds[j] / exact;
    ratios.lower.push_back(std::min(a, b));
    ratios.upper.push_back(std::max(a, b));
  }
  return ratios;
}

}  // namespace

int report_command(const ReportOptions& options) {
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  try {
    std::unique_ptr<StudyStore> store;
    StudyDefinition definition;
    open_study_results(options.database, store, definition, false);
    const std::vector<StudyRow> rows = store->rows();
    // Tested before the output directory is prepared, so a study without rows leaves OUT
    // untouched.
    if (rows.empty()) return report_failure(options.database.string() + ": the study holds no rows yet");
    const std::string out_problem = prepare_output_directory(options.out);
    if (!out_problem.empty()) return report_failure(out_problem);

    const auto summaries = summarise(rows, definition);
    const auto settings = grid_summaries(definition, summaries);
    const std::vector<double> exact = exact_parameter_values(definition);
    bool printed = false;
    // The summary printer writes to a FILE*, so its output is captured as text and can then be
    // written atomically like the other tables. The stream's error flag tells whether the printing
    // succeeded, and `printed` carries the outcome out.
    const std::string summary_text = printed_text(
        [&](std::FILE* f) {
          print_summary_csv(f, summaries, definition.shape);
          return std::ferror(f) == 0;
        },
        printed);
    if (!printed) return report_failure("cannot format the summary (out of memory?)");
    // All three contents are built before the first is written, so an exception while formatting
    // them leaves none of these files behind.
    const std::pair<const char*, std::string> files[] = {
        {"are.csv", are_csv(settings, definition.shape)},
        {"estimates.csv", estimates_csv(settings, rows, exact, definition.shape)},
        {"summary.csv", summary_text},
    };
    for (const auto& [name, content] : files) {
      const std::string problem = write_file_atomically(options.out / name, content);
      if (!problem.empty()) return report_failure(problem);
    }
    // Many plans: the ARE picture draws each estimator's lines from one file.
    const std::vector<int> codes = plan_codes(definition);
    if (are_lines_grouped(settings, codes)) {
      const std::string problem = write_file_atomically(options.out / are_lines_file, are_lines_csv(settings, definition.shape));
      if (!problem.empty()) return report_failure(problem);
    }
    // A large study's picture reads only the replicates it draws.
    const int stride = drawn_replicate_stride(settings);
    if (stride > 1) {
      std::vector<StudyRow> drawn;
      for (const StudyRow& row : rows) {
        // A stride of 10 keeps replicates 0, 10, 20 and so on, for every setting and estimator
        // alike. The thinned rows go to a file of their own; estimates.csv still holds them all.
        if (row.key.replicate % stride == 0) drawn.push_back(row);
      }
      const std::string problem = write_file_atomically(options.out / drawn_estimates_file,
                                                        estimates_csv(settings, drawn, exact, definition.shape));
      if (!problem.empty()) return report_failure(problem);
    }

    const GnuplotOutcome drawn =
        draw_pictures({are_picture(settings, codes, definition.replicates, definition.shape),
                       estimates_picture(settings, definition.shape, box_ratios_of(definition))},
                      options.out, options.path_variable);
    // Returning here keeps the page from being built on pictures that were not drawn, or on SVG
    // files left by an earlier run.
    if (drawn.status != GnuplotOutcome::Status::ok) {
      return report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing
                                       ? " (the CSVs are written, index.html is not)"
                                       : ""));
    }
    ReportPageContent page;
    page.database_name = options.database.filename().string();
    page.digest = store->identity().digest;
    page.program_version = store->identity().program_version;
    // The page keeps a pointer, not a copy, so `definition` must outlive the report_page call
    // below.
    page.definition = &definition;
    page.settings = settings;
    common_error_medians(settings, rows, page.common_relative_error, page.median_relative_error);
    // Each file name is paired with the page field it fills, so the read below stores the SVG text
    // directly in the page.
    for (const auto& [name, svg] : {std::pair<const char*, std::string*>{"are.svg", &page.are_svg},
                                    {"estimates.svg", &page.estimates_svg}}) {
      std::string problem;
      if (!read_regular_file(options.out / name, max_input_file_bytes, *svg, problem)) {
        return report_failure(one_line((options.out / name).string()) + ": " + problem);
      }
    }
    const std::string problem = write_file_atomically(options.out / "index.html", report_page(page));
    if (!problem.empty()) return report_failure(problem);
    std::fprintf(stderr, "estimator-study: wrote %s\n", one_line((options.out / "index.html").string()).c_str());
    return 0;
  } catch (const std::exception& e) {
    // Exceptions from opening, reading, summarising or drawing end here as one line and status 1,
    // like the failures returned above.
    return report_failure(e.what());
  }
}

}  // namespace estimator
