/*
 * Keeps a study's identity and its replicate rows in one SQLite file. Opening finds out which
 * columns the table has, and reads fill the absent ones with NULL, so older and newer tables
 * decode alike. Inserts and merges share one transaction routine that claims the database, adds
 * lacking columns, writes the rows and undoes everything on failure. The cached shape and column
 * flags must match the table, so failed writes restore them as well. Lock conflicts throw
 * StoreBusy, which callers can retry; other failures throw StoreError.
 */
#include "study/study_store.h"

#include "common/message_text.h"
#include "study/stored_row_codec.h"
#include "study/study_definition.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <iterator>
#include <map>
#include <sstream>

namespace estimator {

#ifndef ESTIMATOR_VERSION
// Builds without the macro all report this same word, and check_identity compares it like any
// other version.
#define ESTIMATOR_VERSION "unknown"
#endif

const char* program_version() { return ESTIMATOR_VERSION; }

namespace {

// The table of the built-in model. CHECK (id = 1) limits `study` to a single identity. The
// measured values are nullable because NaN is stored as NULL. IF NOT EXISTS lets two programs
// create the same new file: the second one finds the tables made and changes nothing.
constexpr const char* schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS study (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  digest TEXT NOT NULL,
  program_version TEXT NOT NULL,
  normalised_text TEXT NOT NULL,
  noise_directory TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS replicate (
  noise_level REAL NOT NULL,
  measurement_count INTEGER NOT NULL,
  replicate INTEGER NOT NULL,
  seed INTEGER NOT NULL,
  lambda_1 REAL, lambda_2 REAL, k_1 REAL, k_2 REAL,
  relative_error_lambda_1 REAL, relative_error_lambda_2 REAL, relative_error_k_1 REAL, relative_error_k_2 REAL,
  common_relative_error REAL,
  functional REAL,
  variance_estimate_1 REAL, variance_estimate_2 REAL, variance_estimate_3 REAL,
  generations TEXT NOT NULL,
  elapsed_seconds REAL NOT NULL,
  status TEXT NOT NULL,
  has_intervals INTEGER NOT NULL,
  interval_lower_lambda_1 REAL, interval_upper_lambda_1 REAL,
  interval_lower_lambda_2 REAL, interval_upper_lambda_2 REAL,
  interval_lower_k_1 REAL, interval_upper_k_1 REAL,
  interval_lower_k_2 REAL, interval_upper_k_2 REAL,
  estimator TEXT NOT NULL,
  search_gap REAL,
  failure_reason TEXT,
  standard_error_lambda_1 REAL, standard_error_lambda_2 REAL, standard_error_k_1 REAL, standard_error_k_2 REAL,
  wald_lower_lambda_1 REAL, wald_upper_lambda_1 REAL, wald_lower_lambda_2 REAL, wald_upper_lambda_2 REAL,
  wald_lower_k_1 REAL, wald_upper_k_1 REAL, wald_lower_k_2 REAL, wald_upper_k_2 REAL,
  estimator_standard_error_lambda_1 REAL, estimator_standard_error_lambda_2 REAL,
  estimator_standard_error_k_1 REAL, estimator_standard_error_k_2 REAL,
  wald_quantile_lambda_1 REAL, wald_quantile_lambda_2 REAL, wald_quantile_k_1 REAL, wald_quantile_k_2 REAL,
  PRIMARY KEY (estimator, noise_level, measurement_count, replicate)
);
)sql";

// The order must match stored_row_columns for the built-in shape and the positions in bind_row,
// since values are bound and read by position and not by name.
constexpr const char* row_columns =
    "noise_level, measurement_count, replicate, seed, lambda_1, lambda_2, k_1, k_2, "
    "relative_error_lambda_1, relative_error_lambda_2, relative_error_k_1, relative_error_k_2, "
    "common_relative_error, functional, variance_estimate_1, variance_estimate_2, variance_estimate_3, "
    "generations, elapsed_seconds, status, has_intervals, "
    "interval_lower_lambda_1, interval_upper_lambda_1, interval_lower_lambda_2, interval_upper_lambda_2, "
    "interval_lower_k_1, interval_upper_k_1, interval_lower_k_2, interval_upper_k_2";
// A database made before the estimator axis has no columns for it: it holds
// genetic rows only, read as such.
constexpr const char* axis_columns = ", estimator, search_gap, failure_reason";
// Literals stand in the places of the three axis columns, so the positions after them are the same
// for both kinds of table.
constexpr const char* legacy_axis_columns = ", 'genetic', NULL, NULL";
// The number of names in row_columns: 4 for key and seed, 4 estimates, 4 relative errors, 2 shared
// values, 3 variances, 4 status fields and 8 interval bounds make 29.
constexpr int legacy_column_count = 29;
constexpr int axis_column_count = 3;
// A database made before rows carried their standard errors reads them as
// missing, and gains the columns with its first write.
constexpr const char* wald_columns =
    ", standard_error_lambda_1, standard_error_lambda_2, standard_error_k_1, standard_error_k_2, "
    "wald_lower_lambda_1, wald_upper_lambda_1, wald_lower_lambda_2, wald_upper_lambda_2, "
    "wald_lower_k_1, wald_upper_k_1, wald_lower_k_2, wald_upper_k_2";
// One NULL for each name in wald_columns; a different number would shift the columns read after
// them.
constexpr const char* missing_wald_columns = ", NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL";
constexpr int wald_column_count = 12;
// The same names as in wald_columns, in the same order, but separate because ALTER TABLE adds one
// column at a time.
constexpr const char* wald_column_names[wald_column_count] = {
    "standard_error_lambda_1", "standard_error_lambda_2", "standard_error_k_1", "standard_error_k_2",
    "wald_lower_lambda_1",     "wald_upper_lambda_1",     "wald_lower_lambda_2", "wald_upper_lambda_2",
    "wald_lower_k_1",          "wald_upper_k_1",          "wald_lower_k_2",      "wald_upper_k_2"};

// A database made before rows carried their estimator's own standard
// errors reads them as missing, and gains the columns with its first write
// (a model's table as well as the built-in one): the last 2 P columns.

// A prepared statement that finalises itself.
class Statement {
 public:
  // A failed prepare does not throw; it leaves a null statement. Users test ok() before stepping,
  // and finalising null does nothing.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  bool ok() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }

  // SQLite stores NaN as NULL; NULL reads back as NaN.
  void bind(int i, double x) {
    // Bind positions count from 1, while the column positions of real, integer and text count from
    // 0.
    if (std::isnan(x)) {
      sqlite3_bind_null(statement_, i);
    } else {
      sqlite3_bind_double(statement_, i, x);
    }
  }
  void bind(int i, int x) { sqlite3_bind_int(statement_, i, x); }
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary string may be passed.
  void bind(int i, const std::string& text) { sqlite3_bind_text(statement_, i, text.c_str(), -1, SQLITE_TRANSIENT); }
  double real(int i) const {
    // The type is asked first because SQLite would return 0.0 for NULL, which would look like a
    // real value.
    return sqlite3_column_type(statement_, i) == SQLITE_NULL ? std::numeric_limits<double>::quiet_NaN()
                                                              : sqlite3_column_double(statement_, i);
  }
  int integer(int i) const { return sqlite3_column_int(statement_, i); }
  std::string text(int i) const {
    const unsigned char* t = sqlite3_column_text(statement_, i);
    // NULL and an empty text both come back as an empty string.
    return t == nullptr ? std::string() : reinterpret_cast<const char*>(t);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// The replicate table of a model file's study: the built-in table's
// columns and key, named by the model's parameters (quoted).
std::string model_schema_sql(const StudyShape& shape) {
  // Lists only the columns that are not a plain nullable REAL. Names absent here, such as the
  // parameters, their errors and the search gap, take REAL and can therefore hold NaN as NULL.
  static const std::map<std::string, const char*> fixed_types = {
      {"noise_level", "REAL NOT NULL"},     {"measurement_count", "INTEGER NOT NULL"},
      {"replicate", "INTEGER NOT NULL"},    {"seed", "INTEGER NOT NULL"},
      {"generations", "TEXT NOT NULL"},     {"elapsed_seconds", "REAL NOT NULL"},
      {"status", "TEXT NOT NULL"},          {"has_intervals", "INTEGER NOT NULL"},
      {"estimator", "TEXT NOT NULL"},       {"failure_reason", "TEXT"}};
  std::string sql = "CREATE TABLE replicate (\n";
  const std::vector<std::string> columns = stored_row_columns(shape);
  for (size_t i = 0; i < columns.size(); ++i) {
    // A parameter never takes a fixed column's name (column_name_problem).
    const auto fixed = fixed_types.find(columns[i]);
    sql += "  " + quoted_identifier(columns[i]) + " " + (fixed != fixed_types.end() ? fixed->second : "REAL") + ",\n";
  }
  // Each column line ends in a comma, so the key clause must come last to close the list.
  return sql + "  PRIMARY KEY (estimator, noise_level, measurement_count, replicate)\n);\n";
}

std::string quoted_list(const std::vector<std::string>& columns) {
  std::string list;
  // The separator goes before each name but the first: a and b give "a", "b".
  for (size_t i = 0; i < columns.size(); ++i) list += (i ? ", " : "") + quoted_identifier(columns[i]);
  return list;
}

// Reads every column as SQLite holds it and decodes it with its checks; a
// bad field names the database, the table, the row and the column.
StudyRow row_from(const Statement& s, const std::filesystem::path& file, const StudyShape& shape) {
  // The query must deliver exactly this many columns; select_list ensures it by selecting NULL for
  // those the table lacks.
  const int column_count = stored_row_column_count_of(shape);
  std::vector<StoredValue> values(static_cast<size_t>(column_count));
  for (int i = 0; i < column_count; ++i) {
    sqlite3_stmt* st = s.get();
    StoredValue& v = values[static_cast<size_t>(i)];
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER: v.type = StoredValue::Type::integer; v.integer = sqlite3_column_int64(st, i); break;
      case SQLITE_FLOAT: v.type = StoredValue::Type::real; v.real = sqlite3_column_double(st, i); break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        // The stored type decides, with no conversion, so that the decoder can refuse a text where
        // a number belongs.
        v.type = sqlite3_column_type(st, i) == SQLITE_TEXT ? StoredValue::Type::text : StoredValue::Type::blob;
        const void* bytes = v.type == StoredValue::Type::text ? static_cast<const void*>(sqlite3_column_text(st, i))
                                                              : sqlite3_column_blob(st, i);
        // The size is asked after the bytes were fetched, since fetching can convert the value.
        // Copying by size also keeps zero bytes inside the text.
        const int size = sqlite3_column_bytes(st, i);
        if (bytes != nullptr) v.text.assign(static_cast<const char*>(bytes), static_cast<size_t>(size));
        break;
      }
      default: v.type = StoredValue::Type::null; break;
    }
  }
  StudyRow row;
  std::string problem;
  if (!decode_stored_row(shape, values.data(), row, problem)) {
    // The key as stored, whatever its columns hold.
    std::string key = "noise level " + one_line(s.text(0)) + ", measurement count " + one_line(s.text(1)) +
                      ", replicate " + one_line(s.text(2));
    // The zero-based place of the estimator column: 4 parameters and 3 observables give 10 + 16 +
    // 3 = 29, right behind the 29 names of row_columns.
    const int estimator_column = 10 + 4 * shape.parameter_count() + shape.observable_count();
    // A genetic row is named without its estimator, as a table without the axis column also reads
    // as genetic.
    if (s.text(estimator_column) != "genetic") key = "estimator " + one_line(s.text(estimator_column)) + ", " + key;
    throw StoreError(file.string() + ": table replicate, row (" + key + "): " + problem);
  }
  return row;
}

// Binds the row's fields in the order of stored_row_columns (its sizes
// checked against the store's shape by the caller).
void bind_row(Statement& s, const StudyRow& row, bool legacy) {
  // Positions follow from the row's own sizes. With P = 4 and O = 3 the estimates take 5 to 8, the
  // relative errors 9 to 12, the two shared values 13 and 14, and the variances 15 to 17.
  const int P = static_cast<int>(row.estimate.size());
  const int O = static_cast<int>(row.variance_estimates.size());
  s.bind(1, row.key.noise_level);
  s.bind(2, row.key.measurement_count);
  s.bind(3, row.key.replicate);
  s.bind(4, static_cast<int>(row.seed));
  for (int j = 0; j < P; ++j) s.bind(5 + j, row.estimate[j]);
  for (int j = 0; j < P; ++j) s.bind(5 + P + j, row.relative_errors[j]);
  s.bind(5 + 2 * P, row.common_relative_error);
  s.bind(6 + 2 * P, row.functional);
  for (int k = 0; k < O; ++k) s.bind(7 + 2 * P + k, row.variance_estimates[k]);
  // 18 in the built-in case, the place of the generations text.
  const int after_variances = 7 + 2 * P + O;
  s.bind(after_variances, generations_text(row.generations));
  s.bind(after_variances + 1, row.elapsed_seconds);
  s.bind(after_variances + 2, std::string(status_name(row.status)));
  s.bind(after_variances + 3, row.has_intervals ? 1 : 0);
  for (int j = 0; j < P; ++j) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Without intervals NULL is stored, not the zeros a fresh row holds, which could be taken for
    // bounds.
    s.bind(after_variances + 4 + 2 * j, row.has_intervals ? row.intervals[j].lower : nan);
    s.bind(after_variances + 5 + 2 * j, row.has_intervals ? row.intervals[j].upper : nan);
  }
  // 18 + 4 + 8 = 30 in the built-in case, the first place behind the interval bounds.
  int next = after_variances + 4 + 2 * P;
  // A legacy table has no places for these three. `next` then stays at 30 and the standard errors
  // move up, in step with the shorter column list of the INSERT.
  if (!legacy) {
    s.bind(next++, std::string(estimator_name(row.key.estimator)));
    s.bind(next++, row.search_gap);
    s.bind(next++, row.failure_reason);
  }
  // A row without standard errors holds NaN there, stored as NULL.
  for (int j = 0; j < P; ++j) s.bind(next + j, row.standard_errors[j]);
  // Lower and upper bounds alternate by parameter, as in the column list; storing all lower bounds
  // first would mix them up.
  for (int j = 0; j < P; ++j) {
    s.bind(next + P + 2 * j, row.wald_intervals[j].lower);
    s.bind(next + P + 2 * j + 1, row.wald_intervals[j].upper);
  }
  // Skips P standard errors and 2 P bounds: from 33 to 45 in a built-in table with the axis
  // columns.
  next += 3 * P;
  for (int j = 0; j < P; ++j) s.bind(next + j, row.estimator_standard_errors[j]);
  for (int j = 0; j < P; ++j) s.bind(next + P + j, row.wald_quantiles[j]);
}

// The row that two stored copies of one key make: `present` with whatever
// kind of standard errors only `incoming` carries.
StudyRow with_errors_of(StudyRow present, const StudyRow& incoming) {
  // The errors and their bounds are taken together, because has_wald_intervals looks at the errors
  // alone and vouches for both. Errors already present are kept.
  if (!present.has_wald_intervals() && incoming.has_wald_intervals()) {
    present.standard_errors = incoming.standard_errors;
    present.wald_intervals = incoming.wald_intervals;
  }
  if (!present.has_estimator_errors() && incoming.has_estimator_errors()) {
    present.estimator_standard_errors = incoming.estimator_standard_errors;
    present.wald_quantiles = incoming.wald_quantiles;
  }
  return present;
}

// Whether `incoming` carries a kind of standard errors that `present` lacks.
bool adds_errors(const StudyRow& present, const StudyRow& incoming) {
  // Tells a row worth writing from a plain duplicate; the two kinds are judged separately, so
  // gaining either one is enough.
  return (!present.has_wald_intervals() && incoming.has_wald_intervals()) ||
         (!present.has_estimator_errors() && incoming.has_estimator_errors());
}

// What a database without the axis columns cannot hold.
bool fits_legacy(const StudyRow& row) {
  // A legacy table would drop these three fields silently, so a row fits only when they hold what
  // a legacy read gives back: genetic, NaN and an empty reason.
  return row.key.estimator == Estimator::genetic && std::isnan(row.search_gap) && row.failure_reason.empty();
}

std::string describe(const StudyKey& key) { return describe_key(key); }

}  // namespace

StudyStore::StudyStore(const std::filesystem::path& file, Mode mode, Links links) : file_(file) {
  std::error_code ignored;
  // symlink_status looks at the link itself and not at its target. A file that does not exist yet
  // is no link, so it can still be created.
  if (links == Links::refuse && std::filesystem::is_symlink(std::filesystem::symlink_status(file, ignored))) {
    fail("is a symbolic link; refused, so that nothing outside its directory is written");
  }
  if (mode == Mode::open_existing && !std::filesystem::exists(file, ignored)) fail("no such file");
  // Without the CREATE flag a file that vanished since the check is an error, not a new empty
  // database.
  int flags = mode == Mode::open_existing ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // Also a link planted after the check above is not followed.
  if (links == Links::refuse) flags |= SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message is read from it
    // before it is closed, and it is closed here because a throwing constructor runs no
    // destructor.
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(file.string() + ": cannot open: " + why);
  }
  // Statements wait up to ten seconds for a lock before they report busy.
  sqlite3_busy_timeout(db_, 10000);
  // From here on every failure must close the handle by hand, since the destructor will not run.
  try {
    // Reading the schema is the first access: a file that is not SQLite fails here.
    Statement tables(db_, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!tables.ok()) fail("not a study database");
    std::set<std::string> names;
    int step;
    while ((step = sqlite3_step(tables.get())) == SQLITE_ROW) names.insert(tables.text(0));
    if (step != SQLITE_DONE) fail("not a study database");
    // Both tables are needed. A file with just one of them is not empty and is refused below, so a
    // foreign database is not added to.
    const bool ours = names.count("study") == 1 && names.count("replicate") == 1;
    if (!ours && !names.empty()) fail("not a study database (it holds other tables)");
    if (!ours && mode == Mode::open_existing) fail("not a study database (it is empty)");
    // The write lock is taken first, so another program cannot see one table without the other.
    if (!ours) execute(("BEGIN IMMEDIATE;" + std::string(schema_sql) + "COMMIT;").c_str());
    // The order matters: both flags are probed first, then load_identity may override them for a
    // model's table.
    legacy_ = !has_column("estimator");
    wald_columns_ = has_column("standard_error_lambda_1");
    load_identity();
    // Must follow load_identity, because the name asked for contains the study's first parameter.
    // The first column stands for the group, which is added in one transaction.
    estimator_error_columns_ = has_column(estimator_error_column_names().front().c_str());
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

StudyStore::~StudyStore() { sqlite3_close(db_); }

void StudyStore::fail(const std::string& what) const {
  std::string message = file_.string() + ": " + what;
  // SQLite's message is appended only after a real error; ROW and DONE are normal results of a
  // step and would add a misleading text.
  if (db_ != nullptr && sqlite3_errcode(db_) != SQLITE_OK && sqlite3_errcode(db_) != SQLITE_DONE &&
      sqlite3_errcode(db_) != SQLITE_ROW) {
    message += std::string(": ") + sqlite3_errmsg(db_);
  }
  throw StoreError(message);
}

void StudyStore::execute(const char* sql) const {
  char* error = nullptr;
  const int result = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (result != SQLITE_OK) {
    // The text is copied before SQLite's buffer is freed.
    const std::string why = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    // Ends a transaction that a failed statement left open, so that the next BEGIN works. Outside
    // a transaction the rollback fails and its result is ignored.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // `result` was saved before the rollback, so a lock conflict is still recognised and reported
    // as one that can be retried.
    if (result == SQLITE_BUSY || result == SQLITE_LOCKED) throw StoreBusy(file_.string() + ": " + why);
    throw StoreError(file_.string() + ": " + why);
  }
}

void StudyStore::check_writable() {
  // SQLite opens a write-protected file for reading only and reports success, so the constructor
  // does not notice it.
  if (sqlite3_db_readonly(db_, "main") == 1) throw StoreError(file_.string() + ": cannot write: the database is read-only");
  // Changing a page makes SQLite create its journal: an unwritable
  // directory shows here, and the rollback undoes the change.
  try {
    // The statement changes no content: it sets id to itself and its DELETE matches nothing. It
    // also fails when either table is missing.
    execute("BEGIN IMMEDIATE; UPDATE study SET id = id; DELETE FROM replicate WHERE 0; ROLLBACK");
  } catch (const StoreBusy&) {
    // Locked by another writer: the runner waits for it row by row.
  } catch (const StoreError& e) {
    throw StoreError(std::string(e.what()) + " (cannot write)");
  }
}

void StudyStore::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

void StudyStore::load_identity() {
  Statement s(db_, "SELECT digest, program_version, normalised_text, noise_directory FROM study WHERE id = 1");
  if (!s.ok()) fail("not a study database");
  // At most one row can come. None is a valid state: the database was created but not claimed, and
  // has_identity_ stays false.
  const int step = sqlite3_step(s.get());
  if (step == SQLITE_ROW) {
    // The order of the selected columns must be that of the members of StudyIdentity.
    identity_ = {s.text(0), s.text(1), s.text(2), s.text(3)};
    has_identity_ = true;
    // The shape names the columns for the queries that follow, so it is set as soon as the
    // identity is known.
    take_shape_of(identity_);
  } else if (step != SQLITE_DONE) {
    fail("cannot read");
  }
}

void StudyStore::check_identity(const StudyIdentity& identity) const {
  // An unclaimed database passes; callers that go on to write claim it in their transaction. The
  // digest is compared first, so another study is reported as such even when its version differs
  // too.
  if (has_identity_) {
    if (identity_.digest != identity.digest) {
      throw StoreError(file_.string() + ": belongs to another study (study digest " + identity_.digest +
                       ", this study is " + identity.digest + ")");
    }
    if (identity_.program_version != identity.program_version) {
      throw StoreError(file_.string() + ": made by estimator-study " + identity_.program_version +
                       "; this is version " + identity.program_version + ", whose rows could differ");
    }
  }
}

void StudyStore::claim(const StudyIdentity& identity) {
  check_identity(identity);
  // Claiming again with the same identity is allowed and writes nothing.
  if (has_identity_) return;
  // write_identity changes these members before the commit, and a commit can still fail.
  const StudyShape shape_before = shape_;
  const bool legacy_before = legacy_;
  const bool wald_before = wald_columns_;
  const bool estimator_errors_before = estimator_error_columns_;
  execute("BEGIN IMMEDIATE");
  try {
    write_identity(identity);
    execute("COMMIT");
  } catch (...) {
    // The database itself is already rolled back here, by write_identity or by execute; only the
    // cached members are left to restore.
    shape_ = shape_before;
    legacy_ = legacy_before;
    wald_columns_ = wald_before;
    estimator_error_columns_ = estimator_errors_before;
    throw;
  }
  // Remembered only after the commit, so a failed claim can be tried again.
  identity_ = identity;
  has_identity_ = true;
}

void StudyStore::take_shape_of(const StudyIdentity& identity) {
  std::string problem;
  StudyShape shape;
  // Reads into a local shape first; the member keeps its old value when the text does not read.
  if (!shape_of_normalised_text(identity.normalised_text, shape, problem)) fail("its study does not read: " + problem);
  shape_ = std::move(shape);
  if (!shape_.builtin) {
    // Made with the model's columns, which have every later column.
    legacy_ = false;
    wald_columns_ = true;
  }
}

// Must run inside an open transaction, which it ends with a rollback on each failure it reports.
// It changes the shape and the column flags, so the caller keeps copies to restore.
void StudyStore::write_identity(const StudyIdentity& identity) {
  // A model file's study replaces the built-in empty table with its own.
  StudyShape shape;
  std::string problem;
  if (!shape_of_normalised_text(identity.normalised_text, shape, problem)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    fail("cannot claim it: " + problem);
  }
  if (!shape.builtin) {
    Statement any(db_, "SELECT 1 FROM replicate LIMIT 1");
    // DONE on the first step means that the table is empty. A row, or a failed read, forbids the
    // DROP below, which would lose stored rows.
    if (!any.ok() || sqlite3_step(any.get()) != SQLITE_DONE) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      fail("cannot claim it for a model's study: it holds rows but no study");
    }
    char* error = nullptr;
    const std::string sql = "DROP TABLE replicate;\n" + model_schema_sql(shape);
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string why = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw StoreError(file_.string() + ": cannot make the model's table: " + why);
    }
    // The new table was made with all columns, so the flags say that nothing is left to add.
    legacy_ = false;
    wald_columns_ = true;
    estimator_error_columns_ = true;
  }
  shape_ = std::move(shape);
  // The id is fixed to 1, so when another connection has claimed the database meanwhile this
  // insert fails instead of adding a second study.
  Statement s(db_, "INSERT INTO study (id, digest, program_version, normalised_text, noise_directory) VALUES (1, ?, ?, ?, ?)");
  if (!s.ok()) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    fail("cannot write");
  }
  s.bind(1, identity.digest);
  s.bind(2, identity.program_version);
  s.bind(3, identity.normalised_text);
  s.bind(4, identity.noise_directory);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    // The message is copied before the rollback replaces it.
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw StoreError(file_.string() + ": cannot write: " + why);
  }
}

std::set<StudyStore::KeyTuple> StudyStore::stored_keys() const {
  std::set<KeyTuple> keys;
  // The literal gives legacy rows the same four result columns, so the loop below serves both
  // tables.
  Statement s(db_, legacy_ ? "SELECT noise_level, measurement_count, replicate, 'genetic' FROM replicate"
                           : "SELECT noise_level, measurement_count, replicate, estimator FROM replicate");
  if (!s.ok()) fail("cannot read");
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
    // An unknown name matches no key of any study; reading the row says why.
    const auto estimator = parse_estimator(s.text(3));
    // The order is that of KeyTuple, with the estimator first. -1 stands for a name that does not
    // parse.
    keys.insert({estimator ? static_cast<int>(*estimator) : -1, s.real(0), s.integer(1), s.integer(2)});
  }
  if (step != SQLITE_DONE) fail("cannot read");
  return keys;
}

// False means that the row was already there with the same results, even if it gained standard
// errors now. A conflicting row or a lock throws instead.
bool StudyStore::insert(const StudyRow& row) { return write_in_one_transaction(nullptr, &row, 1, "") == 1; }

bool StudyStore::stored_row(const StudyKey& key, StudyRow& row) const {
  // A legacy table has no estimator column to search, and without this test a key of another
  // estimator would find the genetic row.
  if (legacy_ && key.estimator != Estimator::genetic) return false;
  // The level is compared exactly, without tolerance, so the key must hold the same double that
  // was stored.
  const std::string sql = "SELECT " + select_list() + " FROM replicate WHERE noise_level = ? AND measurement_count = ? AND replicate = ?" +
                          (legacy_ ? "" : " AND estimator = ?");
  Statement s(db_, sql.c_str());
  if (!s.ok()) fail("cannot read");
  s.bind(1, key.noise_level);
  s.bind(2, key.measurement_count);
  s.bind(3, key.replicate);
  if (!legacy_) s.bind(4, std::string(estimator_name(key.estimator)));
  const int step = sqlite3_step(s.get());
  if (step == SQLITE_ROW) {
    row = row_from(s, file_, shape_);
    return true;
  }
  if (step != SQLITE_DONE) fail("cannot read");
  return false;
}

std::vector<std::string> StudyStore::estimator_error_column_names() const {
  const std::vector<std::string> columns = stored_row_columns(shape_);
  // Two columns per parameter: with 4 parameters, the last 8 of the 52 names, from index 44 on.
  const size_t count = static_cast<size_t>(2 * shape_.parameter_count());
  return {columns.end() - static_cast<std::ptrdiff_t>(count), columns.end()};
}

std::string StudyStore::select_list() const {
  // The tail shared by both kinds of table. Missing columns are selected as NULL, which reads back
  // as an absent error.
  std::string own;
  for (const std::string& name : estimator_error_column_names()) {
    own += ", " + (estimator_error_columns_ ? quoted_identifier(name) : std::string("NULL"));
  }
  if (!shape_.builtin) {
    std::vector<std::string> columns = stored_row_columns(shape_);
    // The last 2 P names are cut off because `own` supplies them; otherwise they would be selected
    // twice.
    columns.resize(columns.size() - static_cast<size_t>(2 * shape_.parameter_count()));
    return quoted_list(columns) + own;
  }
  // Each part has the same length in either variant, 29 + 3 + 12 + 8 = 52, so a field keeps its
  // position whatever the table's age.
  return std::string(row_columns) + (legacy_ ? legacy_axis_columns : axis_columns) +
         (wald_columns_ ? wald_columns : missing_wald_columns) + own;
}

bool StudyStore::has_column(const char* name) const {
  Statement s(db_, "SELECT 1 FROM pragma_table_info('replicate') WHERE name = ?");
  if (!s.ok()) fail("not a study database");
  s.bind(1, std::string(name));
  const int step = sqlite3_step(s.get());
  // DONE is the ordinary answer for a column that is not there; only other results are errors.
  if (step != SQLITE_ROW && step != SQLITE_DONE) fail("not a study database");
  return step == SQLITE_ROW;
}

// Returns true only when this call changed the table. It does not roll back on an error: the
// caller holds the transaction and must end it.
bool StudyStore::add_missing_columns(const std::vector<std::string>& names) {
  // Under the write lock the schema is the committed one: a column that
  // another run added meanwhile is there, and counts as added.
  bool added = false;
  for (const std::string& name : names) {
    if (has_column(name.c_str())) continue;
    const std::string sql = "ALTER TABLE replicate ADD COLUMN " + quoted_identifier(name) + " REAL";
    char* error = nullptr;
    const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    // Copied before the buffer is freed, and needed below to tell a harmless duplicate from a real
    // failure.
    const std::string why = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    if (result == SQLITE_OK) {
      added = true;
    } else if (why.rfind("duplicate column name", 0) != 0) {
      throw StoreError(file_.string() + ": cannot add column " + name + ": " + why);
    }
  }
  return added;
}

bool StudyStore::add_missing_wald_columns() {
  const bool added = add_missing_columns({std::begin(wald_column_names), std::end(wald_column_names)});
  // Set even when nothing was added, because the columns then exist already. The return value
  // tells the caller whether a rollback takes them away again.
  wald_columns_ = true;
  return added;
}

bool StudyStore::add_missing_estimator_error_columns() {
  // The names depend on the shape, so a claim in the same transaction must come before this call.
  const bool added = add_missing_columns(estimator_error_column_names());
  estimator_error_columns_ = true;
  return added;
}

// Overwrites both kinds of errors at once. The row passed in must therefore already combine the
// stored errors with the new ones, or the stored kind would be replaced by NULL. It runs in the
// caller's transaction and leaves the rollback to it.
void StudyStore::add_standard_errors(const StudyRow& row) {
  // The last 5 P columns: the information's standard errors and Wald
  // bounds, then the estimator's own standard errors and their quantiles.
  const std::vector<std::string> columns = stored_row_columns(shape_);
  const int P = shape_.parameter_count();
  const int error_columns = 5 * P;
  std::string sql = "UPDATE replicate SET ";
  for (int i = 0; i < error_columns; ++i) {
    // Counts from the end of the list: with 52 columns and 20 error columns, i = 0 names index 32
    // and i = 19 names index 51.
    sql += std::string(i ? ", " : "") + quoted_identifier(columns[columns.size() - static_cast<size_t>(error_columns - i)]) + " = ?";
  }
  sql += " WHERE noise_level = ? AND measurement_count = ? AND replicate = ?";
  if (!legacy_) sql += " AND estimator = ?";
  Statement s(db_, sql.c_str());
  if (!s.ok()) fail("cannot write");
  // For P = 4 the errors take places 1 to 4, the bounds 5 to 12, the estimator's errors 13 to 16,
  // the quantiles 17 to 20, and the key starts at 21.
  for (int j = 0; j < P; ++j) {
    s.bind(1 + j, row.standard_errors[j]);
    s.bind(1 + P + 2 * j, row.wald_intervals[j].lower);
    s.bind(2 + P + 2 * j, row.wald_intervals[j].upper);
    s.bind(1 + 3 * P + j, row.estimator_standard_errors[j]);
    s.bind(1 + 4 * P + j, row.wald_quantiles[j]);
  }
  s.bind(error_columns + 1, row.key.noise_level);
  s.bind(error_columns + 2, row.key.measurement_count);
  s.bind(error_columns + 3, row.key.replicate);
  if (!legacy_) s.bind(error_columns + 4, std::string(estimator_name(row.key.estimator)));
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    throw StoreError(file_.string() + ": cannot store the standard errors of " + describe(row.key) + ": " +
                     sqlite3_errmsg(db_));
  }
}

// Returns the number of rows inserted; rows already present are not counted, even when they gain
// errors. A null `claimed` writes without claiming, and an empty `source` leaves the merge out of
// the messages.
int StudyStore::write_in_one_transaction(const StudyIdentity* claimed, const StudyRow* rows, size_t count,
                                         const std::string& source) {
  // The statement is made once the claim has fixed the table's columns.
  const auto insert_sql = [this] {
    std::string q = "INSERT INTO replicate (";
    int columns = 0;
    if (shape_.builtin) {
      // The Wald columns are listed without a test, because the steps below add them before this
      // text is built.
      q += std::string(row_columns) + (legacy_ ? "" : axis_columns) + wald_columns;
      for (const std::string& name : estimator_error_column_names()) q += ", " + name;
      // 29 + 3 + 12 + 8 = 52 for a built-in table, or 49 for a legacy one. The sum must match the
      // names listed above and the values that bind_row sets.
      columns = legacy_column_count + (legacy_ ? 0 : axis_column_count) + wald_column_count + 2 * parameter_count;
    } else {
      q += quoted_list(stored_row_columns(shape_));
      columns = stored_row_column_count_of(shape_);
    }
    q += ") VALUES (";
    for (int i = 0; i < columns; ++i) q += i ? ", ?" : "?";
    return q + ")";
  };
  // Copies for the rollback: a claim inside the transaction can change all four members.
  const StudyShape shape_before = shape_;
  const bool legacy_before = legacy_;
  const bool wald_before = wald_columns_;
  const bool estimator_errors_before = estimator_error_columns_;
  // 1. Take the write lock; a claim goes in the same transaction, so that a
  //    refused write leaves no claimed database behind, and so do the
  //    columns an older database lacks.
  execute("BEGIN IMMEDIATE");
  bool added_columns = false, added_estimator_columns = false;
  int added = 0;
  try {
    // The claim comes first because it can replace the table and set both flags, and then the next
    // two lines have nothing to do.
    if (claimed != nullptr && !has_identity_) write_identity(*claimed);
    if (!wald_columns_) added_columns = add_missing_wald_columns();
    if (!estimator_error_columns_) added_estimator_columns = add_missing_estimator_error_columns();
    const std::string sql = insert_sql();
    // 2. Each row: added, or already there with the same results (another
    //    run of the same study stored it; a row stored without standard
    //    errors gains them), or a conflict that undoes everything.
    Statement s(db_, sql.c_str());
    for (size_t i = 0; i < count; ++i) {
      // This value stands when the statement could not be prepared, so the row falls through to
      // the error report below.
      int result = SQLITE_ERROR;
      // bind_row computes places from the row's sizes, so a row of another shape would put values
      // into the wrong columns.
      if (rows[i].estimate.size() != static_cast<size_t>(shape_.parameter_count()) ||
          rows[i].variance_estimates.size() != static_cast<size_t>(shape_.observable_count())) {
        throw StoreError(file_.string() + ": cannot store " + describe(rows[i].key) +
                         ": its parameters or observables are not those of the study's model");
      }
      if (legacy_ && !fits_legacy(rows[i])) {
        throw StoreError(file_.string() + ": cannot store " + describe(rows[i].key) +
                         ": the database was made before studies had an estimator axis and holds genetic rows only");
      }
      if (s.ok()) {
        // A statement that has been stepped must be reset before values can be bound again.
        sqlite3_reset(s.get());
        bind_row(s, rows[i], legacy_);
        result = sqlite3_step(s.get());
      }
      if (result == SQLITE_DONE) {
        ++added;
        continue;
      }
      // Read at once, as the lookup below replaces SQLite's last message.
      std::string why = sqlite3_errmsg(db_);
      // Only a clash of the primary key is looked into. It undoes the failed INSERT alone: the
      // transaction and the rows added before it remain.
      if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY) {
        sqlite3_reset(s.get());
        StudyRow present;
        // The lookup runs under the write lock, so the row it finds cannot change before the
        // update below.
        if (stored_row(rows[i].key, present) && same_results_where_both_have_them(present, rows[i])) {
          // The combined row is passed because the update writes both kinds of errors.
          if (adds_errors(present, rows[i])) add_standard_errors(with_errors_of(present, rows[i]));
          continue;
        }
        why = "a different row is already stored under this key";
      }
      const std::string message = file_.string() + ": cannot store " + describe(rows[i].key) + ": " + why +
                                  (source.empty() ? "" : "; nothing merged from " + source);
      // The handler below rolls back before either exception leaves, so after StoreBusy the whole
      // call can be repeated.
      if (result == SQLITE_BUSY || result == SQLITE_LOCKED) throw StoreBusy(message);
      throw StoreError(message);
    }
    // 3. Commit; a reader still holding the database makes this busy.
    execute("COMMIT");
  } catch (...) {
    // Whatever was added in this transaction is gone with it.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // Only columns this transaction added vanish with it; those another run committed are still
    // there and keep their flag.
    if (added_columns) wald_columns_ = false;
    if (added_estimator_columns) estimator_error_columns_ = false;
    // Without an identity the failed call may have been a claim, which changed the shape and the
    // flags. With one, no claim was made and the shape is unchanged.
    if (!has_identity_) {
      shape_ = shape_before;
      legacy_ = legacy_before;
      wald_columns_ = wald_before;
      estimator_error_columns_ = estimator_errors_before;
    }
    throw;
  }
  // Reached only after the commit, so the cached identity is one the file really holds.
  if (claimed != nullptr && !has_identity_) {
    identity_ = *claimed;
    has_identity_ = true;
  }
  return added;
}

std::vector<StudyRow> StudyStore::rows() const {
  std::vector<StudyRow> rows;
  // Sorted by key, so the result does not depend on the order in which runs finished. A legacy
  // table has no estimator to sort by.
  const std::string sql = "SELECT " + select_list() + " FROM replicate ORDER BY noise_level, measurement_count, replicate" +
                          (legacy_ ? "" : ", estimator");
  Statement s(db_, sql.c_str());
  if (!s.ok()) fail("cannot read");
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) rows.push_back(row_from(s, file_, shape_));
  if (step != SQLITE_DONE) fail("cannot read");
  return rows;
}

int StudyStore::merge_from(const std::filesystem::path& other_file, const RowCheck& check) {
  const StudyStore other(other_file, Mode::open_existing);
  if (!other.has_identity()) {
    // A shard that stored nothing yet adds nothing; rows without the study
    // they belong to cannot be checked against it.
    if (other.stored_keys().empty()) return 0;
    throw StoreError(other_file.string() +
                     ": holds rows but no study (its table study is empty); nothing merged from it");
  }
  // 1. Every check before anything is written: the study, each row's
  //    place in it, and each key already present.
  check_identity(other.identity());
  std::map<KeyTuple, StudyRow> present;
  // These rows are read before the write lock is taken. A row that another run stores in between
  // is caught later, when the insert meets its key and compares again.
  for (auto& row : rows()) present.emplace(tuple_of(row.key), std::move(row));
  std::vector<StudyRow> added;
  for (const StudyRow& row : other.rows()) {
    // The check is optional; without one, rows are compared only with those already present.
    if (check) {
      const std::string problem = check(row);
      if (!problem.empty()) {
        throw StoreError(other_file.string() + ": " + describe(row.key) + ": " + problem + "; nothing merged from it");
      }
    }
    const auto found = present.find(tuple_of(row.key));
    // Three cases: a new key is added, a different row stops the merge, and an equal row is passed
    // on only if it brings errors. Plain duplicates are dropped here.
    if (found == present.end()) {
      added.push_back(row);
    } else if (!same_results_where_both_have_them(found->second, row)) {
      throw StoreError(other_file.string() + ": " + describe(row.key) + " differs from the row already in " +
                       file_.string() + "; nothing merged from it");
    } else if (adds_errors(found->second, row)) {
      // The insert of this row will meet its own key, and that path updates the stored row. It is
      // therefore not part of the returned count.
      added.push_back(row);  // the stored row gains the standard errors it lacks
    }
  }
  // 2. The claim and the new rows in one transaction.
  return write_in_one_transaction(&other.identity(), added.data(), added.size(), other_file.string());
}

}  // namespace estimator
