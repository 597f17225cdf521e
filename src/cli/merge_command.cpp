/*
 * Merges the rows of several shard databases into one target database, in two passes over the
 * shards. The first pass compares the study identities, and the target is opened after they agree,
 * so a mismatch leaves it untouched. The second pass copies the rows through a check built from
 * the first identified shard's stored study text. Exceptions from any step end as one failure
 * line.
 */
#include <cstdio>

#include "cli/command_support.h"
#include "common/message_text.h"
#include "cli/study_commands.h"
#include "study/study_definition.h"
#include "study/study_row_check.h"
#include "study/study_store.h"

namespace estimator {

int merge_command(const std::filesystem::path& merged, const std::vector<std::filesystem::path>& shards) {
  try {
    // Every shard must belong to one study before anything is merged.
    std::string digest, version, first;
    for (const auto& shard : shards) {
      const StudyStore store(shard, StudyStore::Mode::open_existing);
      // A shard without an identity neither sets nor contradicts the study, but is still passed to
      // merge_from below. If no shard has one, `check` stays empty.
      if (!store.has_identity()) continue;
      if (digest.empty()) {
        digest = store.identity().digest;
        version = store.identity().program_version;
        first = shard.string();
      } else if (store.identity().digest != digest || store.identity().program_version != version) {
        return report_failure(shard.string() + ": belongs to another study than " + first + "; nothing merged");
      }
    }
    // Every row must belong to the study's grid and search range.
    StudyDefinition definition;
    StudyStore::RowCheck check;
    if (!digest.empty()) {
      const StudyStore first_store(first, StudyStore::Mode::open_existing);
      StudyFileError error;
      if (!definition_from_normalised_text(first_store.identity().normalised_text,
                                           first_store.identity().noise_directory, false, definition, error)) {
        return report_failure(first + ": " + error.problem);
      }
      // Captures `definition` by reference, so the definition must stay alive and unchanged until
      // the last merge_from returns.
      check = [&definition](const StudyRow& row) { return row_outside_study(definition, row); };
    }
    StudyStore target(merged, StudyStore::Mode::open_or_create);
    int added = 0;
    for (const auto& shard : shards) added += target.merge_from(shard, check);
    std::fprintf(stderr, "%s: merged %d new rows into %s (%zu rows in all)\n", program, added,
                 one_line(merged.string()).c_str(), target.stored_keys().size());
    return 0;
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

}  // namespace estimator
