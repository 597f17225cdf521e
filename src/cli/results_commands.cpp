/*
 * Two commands that read a study database and print it on standard output: one condenses the rows
 * into summaries, the other lists the rows themselves in a settled order. Both fetch the rows
 * before they print, so a database that fails to open leaves standard output empty, and a
 * std::exception on the way becomes a reported failure.
 */
#include <algorithm>
#include <cstdio>

#include "cli/command_support.h"
#include "cli/study_commands.h"
#include "study/study_results.h"
#include "study/study_store.h"
#include "study/study_summary.h"

namespace estimator {

int summary_command(const std::filesystem::path& database, bool csv) {
  try {
    const auto [store, definition] = open_study_results(database, false);
    const auto rows = store->rows();
    if (rows.empty()) return report_failure(database.string() + ": the study holds no rows yet");
    const auto summaries = summarise(rows, definition);
    if (csv) {
      print_summary_csv(stdout, summaries, definition.shape);
    } else {
      print_summary_table(stdout, summaries, definition.shape);
    }
    // Output is buffered, so a write error such as a full disk may first show at this flush.
    return std::fflush(stdout) == 0 ? 0 : report_failure("cannot write to standard output");
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

int export_command(const std::filesystem::path& database, bool with_timing) {
  try {
    // The study's definition names its plans; a database not claimed yet has
    // no rows to name.
    std::unique_ptr<StudyStore> store;
    StudyDefinition definition;
    // The temporary store is destroyed at the end of this statement, before either branch opens
    // the database again.
    const bool claimed = StudyStore(database, StudyStore::Mode::open_existing).has_identity();
    if (claimed) {
      open_study_results(database, store, definition, false);
    } else {
      store = std::make_unique<StudyStore>(database, StudyStore::Mode::open_existing);
    }
    // Rows as the summary orders settings: a named plan (a negative code)
    // after the even counts, in file order.
    std::vector<StudyRow> rows = store->rows();
    // Stable, so rows equal in noise level and measurement count keep the order the store gave
    // them.
    std::stable_sort(rows.begin(), rows.end(), [](const StudyRow& a, const StudyRow& b) {
      if (a.key.noise_level != b.key.noise_level) return a.key.noise_level < b.key.noise_level;
      return plan_code_before(a.key.measurement_count, b.key.measurement_count);
    });
    print_rows_csv(stdout, rows, with_timing, claimed ? &definition : nullptr);
    return std::fflush(stdout) == 0 ? 0 : report_failure("cannot write to standard output");
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

}  // namespace estimator
