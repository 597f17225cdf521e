#include "study/study_store.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>

namespace estimator {

#ifndef ESTIMATOR_VERSION
#define ESTIMATOR_VERSION "unknown"
#endif

const char* program_version() { return ESTIMATOR_VERSION; }

namespace {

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
  PRIMARY KEY (noise_level, measurement_count, replicate)
);
)sql";

constexpr const char* row_columns =
    "noise_level, measurement_count, replicate, seed, lambda_1, lambda_2, k_1, k_2, "
    "relative_error_lambda_1, relative_error_lambda_2, relative_error_k_1, relative_error_k_2, "
    "common_relative_error, functional, variance_estimate_1, variance_estimate_2, variance_estimate_3, "
    "generations, elapsed_seconds, status, has_intervals, "
    "interval_lower_lambda_1, interval_upper_lambda_1, interval_lower_lambda_2, interval_upper_lambda_2, "
    "interval_lower_k_1, interval_upper_k_1, interval_lower_k_2, interval_upper_k_2";
constexpr int row_column_count = 29;

// A prepared statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  bool ok() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }

  // SQLite stores NaN as NULL; NULL reads back as NaN.
  void bind(int i, double x) {
    if (std::isnan(x)) {
      sqlite3_bind_null(statement_, i);
    } else {
      sqlite3_bind_double(statement_, i, x);
    }
  }
  void bind(int i, int x) { sqlite3_bind_int(statement_, i, x); }
  void bind(int i, const std::string& text) { sqlite3_bind_text(statement_, i, text.c_str(), -1, SQLITE_TRANSIENT); }
  double real(int i) const {
    return sqlite3_column_type(statement_, i) == SQLITE_NULL ? std::numeric_limits<double>::quiet_NaN()
                                                              : sqlite3_column_double(statement_, i);
  }
  int integer(int i) const { return sqlite3_column_int(statement_, i); }
  std::string text(int i) const {
    const unsigned char* t = sqlite3_column_text(statement_, i);
    return t == nullptr ? std::string() : reinterpret_cast<const char*>(t);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

std::string generations_text(const std::array<int, ols_iteration_limit>& generations) {
  std::string text;
  for (int i = 0; i < ols_iteration_limit; ++i) {
    if (i > 0) text += ';';
    text += std::to_string(generations[i]);
  }
  return text;
}

std::array<int, ols_iteration_limit> generations_from(const std::string& text) {
  std::array<int, ols_iteration_limit> generations{};
  std::istringstream in(text);
  std::string item;
  for (int i = 0; i < ols_iteration_limit && std::getline(in, item, ';'); ++i) generations[i] = std::stoi(item);
  return generations;
}

StudyRow row_from(const Statement& s) {
  StudyRow row;
  row.key = {s.real(0), s.integer(1), s.integer(2)};
  row.seed = s.integer(3);
  for (int j = 0; j < parameter_count; ++j) row.estimate[j] = s.real(4 + j);
  for (int j = 0; j < parameter_count; ++j) row.relative_errors[j] = s.real(8 + j);
  row.common_relative_error = s.real(12);
  row.functional = s.real(13);
  for (int k = 0; k < observable_count; ++k) row.variance_estimates[k] = s.real(14 + k);
  row.generations = generations_from(s.text(17));
  row.elapsed_seconds = s.real(18);
  row.status = s.text(19) == "ok" ? RowStatus::ok : RowStatus::failed;
  row.has_intervals = s.integer(20) != 0;
  for (int j = 0; j < parameter_count; ++j) {
    row.intervals[j] = {s.real(21 + 2 * j), s.real(22 + 2 * j)};
  }
  return row;
}

void bind_row(Statement& s, const StudyRow& row) {
  s.bind(1, row.key.noise_level);
  s.bind(2, row.key.measurement_count);
  s.bind(3, row.key.replicate);
  s.bind(4, static_cast<int>(row.seed));
  for (int j = 0; j < parameter_count; ++j) s.bind(5 + j, row.estimate[j]);
  for (int j = 0; j < parameter_count; ++j) s.bind(9 + j, row.relative_errors[j]);
  s.bind(13, row.common_relative_error);
  s.bind(14, row.functional);
  for (int k = 0; k < observable_count; ++k) s.bind(15 + k, row.variance_estimates[k]);
  s.bind(18, generations_text(row.generations));
  s.bind(19, row.elapsed_seconds);
  s.bind(20, std::string(status_name(row.status)));
  s.bind(21, row.has_intervals ? 1 : 0);
  for (int j = 0; j < parameter_count; ++j) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.bind(22 + 2 * j, row.has_intervals ? row.intervals[j].lower : nan);
    s.bind(23 + 2 * j, row.has_intervals ? row.intervals[j].upper : nan);
  }
}

std::string describe(const StudyKey& key) {
  char text[120];
  std::snprintf(text, sizeof text, "noise level %g, measurement count %d, replicate %d", key.noise_level,
                key.measurement_count, key.replicate);
  return text;
}

}  // namespace

StudyStore::StudyStore(const std::filesystem::path& file, Mode mode) : file_(file) {
  std::error_code ignored;
  if (mode == Mode::open_existing && !std::filesystem::exists(file, ignored)) fail("no such file");
  const int flags = mode == Mode::open_existing ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError(file.string() + ": cannot open: " + why);
  }
  sqlite3_busy_timeout(db_, 10000);
  try {
    // Reading the schema is the first access: a file that is not SQLite fails here.
    Statement tables(db_, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!tables.ok()) fail("not a study database");
    std::set<std::string> names;
    int step;
    while ((step = sqlite3_step(tables.get())) == SQLITE_ROW) names.insert(tables.text(0));
    if (step != SQLITE_DONE) fail("not a study database");
    const bool ours = names.count("study") == 1 && names.count("replicate") == 1;
    if (!ours && !names.empty()) fail("not a study database (it holds other tables)");
    if (!ours && mode == Mode::open_existing) fail("not a study database (it is empty)");
    if (!ours) execute(("BEGIN IMMEDIATE;" + std::string(schema_sql) + "COMMIT;").c_str());
    load_identity();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

StudyStore::~StudyStore() { sqlite3_close(db_); }

void StudyStore::fail(const std::string& what) const {
  std::string message = file_.string() + ": " + what;
  if (db_ != nullptr && sqlite3_errcode(db_) != SQLITE_OK && sqlite3_errcode(db_) != SQLITE_DONE &&
      sqlite3_errcode(db_) != SQLITE_ROW) {
    message += std::string(": ") + sqlite3_errmsg(db_);
  }
  throw StoreError(message);
}

void StudyStore::execute(const char* sql) const {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string why = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw StoreError(file_.string() + ": " + why);
  }
}

void StudyStore::load_identity() {
  Statement s(db_, "SELECT digest, program_version, normalised_text, noise_directory FROM study WHERE id = 1");
  if (!s.ok()) fail("not a study database");
  const int step = sqlite3_step(s.get());
  if (step == SQLITE_ROW) {
    identity_ = {s.text(0), s.text(1), s.text(2), s.text(3)};
    has_identity_ = true;
  } else if (step != SQLITE_DONE) {
    fail("cannot read");
  }
}

void StudyStore::claim(const StudyIdentity& identity) {
  if (has_identity_) {
    if (identity_.digest != identity.digest) {
      throw StoreError(file_.string() + ": belongs to another study (study digest " + identity_.digest +
                       ", this study is " + identity.digest + ")");
    }
    if (identity_.program_version != identity.program_version) {
      throw StoreError(file_.string() + ": made by estimator-study " + identity_.program_version +
                       "; this is version " + identity.program_version + ", whose rows could differ");
    }
    return;
  }
  execute("BEGIN IMMEDIATE");
  Statement s(db_, "INSERT INTO study (id, digest, program_version, normalised_text, noise_directory) VALUES (1, ?, ?, ?, ?)");
  if (!s.ok()) fail("cannot write");
  s.bind(1, identity.digest);
  s.bind(2, identity.program_version);
  s.bind(3, identity.normalised_text);
  s.bind(4, identity.noise_directory);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw StoreError(file_.string() + ": cannot write: " + why);
  }
  execute("COMMIT");
  identity_ = identity;
  has_identity_ = true;
}

std::set<StudyStore::KeyTuple> StudyStore::stored_keys() const {
  std::set<KeyTuple> keys;
  Statement s(db_, "SELECT noise_level, measurement_count, replicate FROM replicate");
  if (!s.ok()) fail("cannot read");
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) keys.insert({s.real(0), s.integer(1), s.integer(2)});
  if (step != SQLITE_DONE) fail("cannot read");
  return keys;
}

void StudyStore::insert(const StudyRow& row) { insert_in_one_transaction(&row, 1, ""); }

void StudyStore::insert_in_one_transaction(const StudyRow* rows, size_t count, const std::string& source) {
  static const std::string sql = [] {
    std::string q = std::string("INSERT INTO replicate (") + row_columns + ") VALUES (";
    for (int i = 0; i < row_column_count; ++i) q += i ? ", ?" : "?";
    return q + ")";
  }();
  execute("BEGIN IMMEDIATE");
  Statement s(db_, sql.c_str());
  for (size_t i = 0; i < count; ++i) {
    bool stored = s.ok();
    if (stored) {
      sqlite3_reset(s.get());
      bind_row(s, rows[i]);
      stored = sqlite3_step(s.get()) == SQLITE_DONE;
    }
    if (!stored) {
      const std::string why = sqlite3_errmsg(db_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw StoreError(file_.string() + ": cannot store " + describe(rows[i].key) + ": " + why +
                       (source.empty() ? "" : "; nothing merged from " + source));
    }
  }
  execute("COMMIT");
}

std::vector<StudyRow> StudyStore::rows() const {
  std::vector<StudyRow> rows;
  const std::string sql = std::string("SELECT ") + row_columns +
                          " FROM replicate ORDER BY noise_level, measurement_count, replicate";
  Statement s(db_, sql.c_str());
  if (!s.ok()) fail("cannot read");
  int step;
  while ((step = sqlite3_step(s.get())) == SQLITE_ROW) rows.push_back(row_from(s));
  if (step != SQLITE_DONE) fail("cannot read");
  return rows;
}

int StudyStore::merge_from(const std::filesystem::path& other_file) {
  const StudyStore other(other_file, Mode::open_existing);
  if (!other.has_identity()) return 0;  // a shard that stored nothing yet
  claim(other.identity());
  std::map<KeyTuple, StudyRow> present;
  for (auto& row : rows()) present.emplace(tuple_of(row.key), std::move(row));
  std::vector<StudyRow> added;
  for (const StudyRow& row : other.rows()) {
    const auto found = present.find(tuple_of(row.key));
    if (found == present.end()) {
      added.push_back(row);
    } else if (!same_results(found->second, row)) {
      throw StoreError(other_file.string() + ": " + describe(row.key) + " differs from the row already in " +
                       file_.string() + "; nothing merged from it");
    }
  }
  insert_in_one_transaction(added.data(), added.size(), other_file.string());
  return static_cast<int>(added.size());
}

}  // namespace estimator
