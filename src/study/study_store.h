#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "study/study_row.h"

struct sqlite3;

namespace estimator {

// A failure of the store, its message naming the database file.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which study a database belongs to, and which program made it.
struct StudyIdentity {
  std::string digest;
  std::string program_version;
  std::string normalised_text;
  std::string noise_directory;  // files mode: where the tables were read
};

// The results of a study in one SQLite file. Every write is one
// transaction, so a crash or kill leaves the last committed state. Not
// shareable between threads without outside locking.
class StudyStore {
 public:
  enum class Mode { open_or_create, open_existing };

  // Opens the database; with open_existing a missing file is an error.
  // Throws StoreError when the file is not SQLite or not a study database.
  StudyStore(const std::filesystem::path& file, Mode mode);
  ~StudyStore();
  StudyStore(const StudyStore&) = delete;
  StudyStore& operator=(const StudyStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Nothing stored yet: no identity.
  bool has_identity() const { return has_identity_; }
  const StudyIdentity& identity() const { return identity_; }

  // Claims an empty database for a study, or checks that a claimed one
  // belongs to it (same digest and program version); throws otherwise.
  void claim(const StudyIdentity& identity);

  using KeyTuple = std::tuple<double, int, int>;
  std::set<KeyTuple> stored_keys() const;
  static KeyTuple tuple_of(const StudyKey& key) { return {key.noise_level, key.measurement_count, key.replicate}; }

  // Stores one row in its own transaction.
  void insert(const StudyRow& row);

  // Every row, by level, count and replicate ascending.
  std::vector<StudyRow> rows() const;

  // Adds the rows of another study database in one transaction: a key
  // already present with the same results is skipped; with different
  // results, or from another study, nothing is added and StoreError names
  // the conflict. Returns the number of rows added.
  int merge_from(const std::filesystem::path& other);

 private:
  void execute(const char* sql) const;
  // All of `rows` or none; `source` names a merged database in messages.
  void insert_in_one_transaction(const StudyRow* rows, size_t count, const std::string& source);
  [[noreturn]] void fail(const std::string& what) const;
  void load_identity();

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  bool has_identity_ = false;
  StudyIdentity identity_;
};

// The program version stored with every study database.
const char* program_version();

}  // namespace estimator
