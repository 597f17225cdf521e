/*
 * Opens an existing study database and rebuilds its definition from the normalised text in the
 * identity row, with the by-value form delegating to the by-reference one.
 */
#include "study/study_results.h"

namespace estimator {

void open_study_results(const std::filesystem::path& database, std::unique_ptr<StudyStore>& store,
                        StudyDefinition& definition, bool check_noise_files) {
  store = std::make_unique<StudyStore>(database, StudyStore::Mode::open_existing);
  // Tested before the identity is used, since a store without one has no text to rebuild from.
  if (!store->has_identity()) throw StoreError(database.string() + ": the study holds no rows yet");
  StudyFileError error;
  if (!definition_from_normalised_text(store->identity().normalised_text, store->identity().noise_directory,
                                       check_noise_files, definition, error)) {
    throw StoreError(database.string() + ": " + error.problem);
  }
}

OpenedStudy open_study_results(const std::filesystem::path& database, bool check_noise_files) {
  OpenedStudy opened;
  open_study_results(database, opened.store, opened.definition, check_noise_files);
  return opened;
}

}  // namespace estimator
