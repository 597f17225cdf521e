#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "study/study_row.h"
#include "study/study_shape.h"

struct sqlite3;

namespace estimator {

// A failure of the store, its message naming the database file.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database stayed locked by another connection for the whole busy
// timeout; nothing was written, and the same write may be tried again.
class StoreBusy : public StoreError {
 public:
  using StoreError::StoreError;
};

// Which study a database belongs to, and which program made it.
struct StudyIdentity {
  std::string digest;
  std::string program_version;
  std::string normalised_text;
  // Where the files the study text's digests name were read: the noise
  // tables' directory (files mode), or a PEtab problem's YAML file.
  std::string noise_directory;
};

// The results of a study in one SQLite file. Every write is one
// transaction, so a crash or kill leaves the last committed state. Not
// shareable between threads without outside locking.
class StudyStore {
 public:
  enum class Mode { open_or_create, open_existing };
  // Whether a symbolic link as the database's name is followed, or refused
  // (so that nothing outside its directory is written).
  enum class Links { follow, refuse };

  // Opens the database; with open_existing a missing file is an error.
  // Throws StoreError when the file is not SQLite or not a study database,
  // or is a link that `links` refuses.
  StudyStore(const std::filesystem::path& file, Mode mode, Links links = Links::follow);
  ~StudyStore();
  StudyStore(const StudyStore&) = delete;
  StudyStore& operator=(const StudyStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Nothing stored yet: no identity.
  bool has_identity() const { return has_identity_; }
  const StudyIdentity& identity() const { return identity_; }
  // The model's names and counts of the rows: the claimed study's, the
  // built-in model's before a claim.
  const StudyShape& shape() const { return shape_; }

  // Claims an empty database for a study, or checks that a claimed one
  // belongs to it (same digest and program version); throws otherwise.
  void claim(const StudyIdentity& identity);
  // Only the check of claim: throws StoreError when the database is claimed
  // by another study or program version.
  void check_identity(const StudyIdentity& identity) const;

  // Throws StoreError when a write would fail (a read-only file, or a
  // directory where the journal cannot be made); writes nothing.
  void check_writable();

  // How long a write waits for another connection's lock before StoreBusy.
  void set_busy_timeout(int milliseconds);

  // (estimator as its enum value, level, count, replicate).
  using KeyTuple = std::tuple<int, double, int, int>;
  std::set<KeyTuple> stored_keys() const;
  static KeyTuple tuple_of(const StudyKey& key) {
    return {static_cast<int>(key.estimator), key.noise_level, key.measurement_count, key.replicate};
  }

  // Stores one row in its own transaction. A row already stored under its
  // key with the same results counts as stored (returns false: another run
  // of the same study stored it; stored without standard errors, it gains
  // them); different results throw StoreError, and a
  // lock held past the busy timeout throws StoreBusy, nothing stored.
  bool insert(const StudyRow& row);

  // The stored row of `key`, if any; throws StoreError naming the column of
  // a field that does not decode.
  bool stored_row(const StudyKey& key, StudyRow& row) const;

  // Every row, by level, count, replicate and estimator's name ascending.
  std::vector<StudyRow> rows() const;

  // What is wrong with a row for its study (empty when nothing is).
  using RowCheck = std::function<std::string(const StudyRow&)>;

  // Adds the rows of another study database in one transaction, claiming
  // this one for its study in the same transaction: a key already present
  // with the same results is skipped (one stored without standard errors
  // gains them from the other); with different results, from another study,
  // or a row that `check` refuses, nothing is added or claimed and
  // StoreError names the row; so does a database holding rows but no study.
  // Returns the number of rows added.
  int merge_from(const std::filesystem::path& other, const RowCheck& check = {});

 private:
  void execute(const char* sql) const;
  // All of `rows` or none, with the claim of `claimed` (when not null and
  // not claimed yet); an identical row already stored is skipped. `source`
  // names a merged database in messages. Returns the rows added.
  int write_in_one_transaction(const StudyIdentity* claimed, const StudyRow* rows, size_t count,
                               const std::string& source);
  void write_identity(const StudyIdentity& identity);
  bool has_column(const char* name) const;
  // Inside a write transaction: adds the standard error and Wald columns
  // that are still missing; returns whether it added any.
  // Inside a write transaction: adds those of the REAL columns `names` that
  // are still missing; returns whether it added any.
  bool add_missing_columns(const std::vector<std::string>& names);
  bool add_missing_wald_columns();
  // The same for the estimator's own standard errors and their quantile.
  bool add_missing_estimator_error_columns();
  // Their columns: the table's last 2 P.
  std::vector<std::string> estimator_error_column_names() const;
  // Inside a write transaction: gives the stored row of `row`'s key the
  // standard errors, Wald bounds and quantile of `row` (which holds the
  // stored ones where only the stored row had them).
  void add_standard_errors(const StudyRow& row);
  [[noreturn]] void fail(const std::string& what) const;
  void load_identity();
  // Takes the rows' shape from a stored study's text; throws when it does not read.
  void take_shape_of(const StudyIdentity& identity);
  // The replicate columns a SELECT reads, in the codec's order.
  std::string select_list() const;

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  bool has_identity_ = false;
  StudyIdentity identity_;
  // Made before the estimator axis: no estimator, search_gap and
  // failure_reason columns; its rows read as genetic, and only genetic rows
  // without those fields are written to it (a study without the axis).
  bool legacy_ = false;
  // Made before rows carried standard errors and Wald intervals: their
  // rows read without them, and the first write adds the columns.
  bool wald_columns_ = false;
  // Made before rows carried their estimator's own standard errors: the
  // same, for those columns.
  bool estimator_error_columns_ = false;
  StudyShape shape_ = builtin_study_shape();
};

// The program version stored with every study database.
const char* program_version();

}  // namespace estimator
