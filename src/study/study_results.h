#pragma once

#include <filesystem>
#include <memory>

#include "study/study_definition.h"
#include "study/study_store.h"

namespace estimator {

// Opens a study database for reading results: it must hold at least its
// identity, from which `definition` is rebuilt. With check_noise_files the
// noise tables must still be those the study read (reproducing needs them;
// reading results does not). Throws StoreError naming the database.
void open_study_results(const std::filesystem::path& database, std::unique_ptr<StudyStore>& store,
                        StudyDefinition& definition, bool check_noise_files);

// The same, as one value (the store is never null).
struct OpenedStudy {
  std::unique_ptr<StudyStore> store;
  StudyDefinition definition;
};
OpenedStudy open_study_results(const std::filesystem::path& database, bool check_noise_files);

}  // namespace estimator
