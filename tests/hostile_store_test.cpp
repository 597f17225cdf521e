// The store under a second run, a held lock, hand-edited rows and studies
// too large to plan: each once a fault, each now a row or a test here.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cli/design_verification.h"
#include "profile/fisher_information.h"
#include "study/study_row_check.h"
#include "study/study_runner.h"
#include "study/study_store.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::identity_of;
using test_support::quiet;
using test_support::read_file;
using test_support::run_program;
using test_support::ScratchDirectory;

const std::string small_study_text =
    "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
    "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
    "noise_levels = [0, 5]\n"
    "measurement_counts = [15, 4]\n"
    "replicates = 3\n"
    "base_seed = 100\n"
    "noise = \"generated\"\n";

StudyDefinition small_study() {
  StudyDefinition d;
  StudyFileError error;
  EXPECT_TRUE(parse_study_text(small_study_text, "study.toml", d, error)) << error.message();
  return d;
}

// A row that fits the study: its seed, and estimates inside the search range.
StudyRow fitting_row(const StudyKey& key) {
  const StudyDefinition d = small_study();
  StudyRow row;
  row.key = key;
  row.seed = search_seed(d, key.replicate);
  for (int j = 0; j < parameter_count; ++j) row.estimate[j] = d.exact_parameters[j] * (1.0 + 0.01 * key.replicate);
  row.functional = 0.5 + key.noise_level;
  for (int i = 0; i < ols_iteration_limit; ++i) row.generations[i] = 100 + i;
  row.elapsed_seconds = 0.5;
  return row;
}

StudyRow fitting(const StudyKey& key, int, const std::atomic<bool>&) { return fitting_row(key); }

// The row with both kinds of standard errors, as a run gives them: the
// information's with their Wald intervals, and the estimator's own (here
// 1.5 times those) with their t quantiles.
StudyRow with_standard_errors(StudyRow row, const parameter_set& errors = {0.001, 0.01, 0.002, 0.02}) {
  row.standard_errors = errors;
  for (int j = 0; j < parameter_count; ++j) {
    const WaldInterval wald = wald_interval_95(row.estimate[j], errors[j]);
    row.wald_intervals[j] = {wald.lower, wald.upper};
    row.estimator_standard_errors[j] = 1.5 * errors[j];
    row.wald_quantiles[j] = 2.0195409704413763;
  }
  return row;
}

std::string stream_text(std::FILE* f) {
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  return text;
}

void execute(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The layout from before rows carried standard errors: their twelve
// columns dropped.
// The layout from before rows carried their estimator's own standard errors.
void drop_estimator_error_columns(const fs::path& file) {
  std::string sql;
  for (const char* name : {"lambda_1", "lambda_2", "k_1", "k_2"}) {
    sql += std::string("ALTER TABLE replicate DROP COLUMN estimator_standard_error_") + name + ";";
    sql += std::string("ALTER TABLE replicate DROP COLUMN wald_quantile_") + name + ";";
  }
  execute(file, sql);
}

// The layout from before rows carried any standard errors.
void drop_standard_error_columns(const fs::path& file) {
  drop_estimator_error_columns(file);
  std::string sql;
  for (const char* name : {"lambda_1", "lambda_2", "k_1", "k_2"}) {
    sql += std::string("ALTER TABLE replicate DROP COLUMN standard_error_") + name + ";";
    sql += std::string("ALTER TABLE replicate DROP COLUMN wald_lower_") + name + ";";
    sql += std::string("ALTER TABLE replicate DROP COLUMN wald_upper_") + name + ";";
  }
  execute(file, sql);
}

// The layout from before the estimator axis (and the standard errors): no
// estimator, search_gap, failure_reason or standard error columns, and the
// old primary key.
void make_pre_axis_layout(const fs::path& file) {
  const std::string columns =
      "noise_level, measurement_count, replicate, seed, lambda_1, lambda_2, k_1, k_2, relative_error_lambda_1, "
      "relative_error_lambda_2, relative_error_k_1, relative_error_k_2, common_relative_error, functional, "
      "variance_estimate_1, variance_estimate_2, variance_estimate_3, generations, elapsed_seconds, status, "
      "has_intervals, interval_lower_lambda_1, interval_upper_lambda_1, interval_lower_lambda_2, "
      "interval_upper_lambda_2, interval_lower_k_1, interval_upper_k_1, interval_lower_k_2, interval_upper_k_2";
  execute(file,
          "ALTER TABLE replicate RENAME TO newer;"
          "CREATE TABLE replicate (noise_level REAL NOT NULL, measurement_count INTEGER NOT NULL, replicate INTEGER "
          "NOT NULL, seed INTEGER NOT NULL, lambda_1 REAL, lambda_2 REAL, k_1 REAL, k_2 REAL, relative_error_lambda_1 "
          "REAL, relative_error_lambda_2 REAL, relative_error_k_1 REAL, relative_error_k_2 REAL, common_relative_error "
          "REAL, functional REAL, variance_estimate_1 REAL, variance_estimate_2 REAL, variance_estimate_3 REAL, "
          "generations TEXT NOT NULL, elapsed_seconds REAL NOT NULL, status TEXT NOT NULL, has_intervals INTEGER NOT "
          "NULL, interval_lower_lambda_1 REAL, interval_upper_lambda_1 REAL, interval_lower_lambda_2 REAL, "
          "interval_upper_lambda_2 REAL, interval_lower_k_1 REAL, interval_upper_k_1 REAL, interval_lower_k_2 REAL, "
          "interval_upper_k_2 REAL, PRIMARY KEY (noise_level, measurement_count, replicate));"
          "INSERT INTO replicate SELECT " + columns + " FROM newer; DROP TABLE newer;");
}

// F1: a second run of the same study on the same database.
TEST(HostileStore, TwoRunsOfOneStudyOnOneDatabaseBothSucceedWithTrueCounts) {
  ScratchDirectory scratch("two_runs");
  const StudyDefinition d = small_study();
  const fs::path file = scratch.path() / "r.db";
  StudyStore first(file, StudyStore::Mode::open_or_create);
  first.claim(identity_of(d));
  StudyStore second(file, StudyStore::Mode::open_existing);
  second.claim(identity_of(d));
  // The second run plans every key, then the first run stores them all
  // before the second stores any.
  bool first_ran = false;
  const RunnerOutcome outcome = run_shard(
      ordered_keys(d), second,
      [&](const StudyKey& key, int, const std::atomic<bool>&) {
        if (!first_ran) {
          first_ran = true;
          EXPECT_EQ(run_shard(ordered_keys(d), first, fitting, quiet(1)).done, 12);
        }
        return fitting_row(key);
      },
      quiet(1));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.done, 12);
  EXPECT_EQ(second.rows().size(), 12u);

  // A different value under a stored key stays an error.
  StudyRow changed = fitting_row({5, 4, 2});
  changed.functional = 9.0;
  EXPECT_THROW(second.insert(changed), StoreError);
}

// Two runs at once on a database of an older layout: both find the columns
// missing when they open it, the first adds them, and the second's write
// finds them there instead of adding them again.
TEST(HostileStore, TwoRunsOnAnOlderDatabaseBothStoreTheirRows) {
  const StudyDefinition d = small_study();
  for (const bool pre_axis : {false, true}) {
    ScratchDirectory scratch("two_old");
    const fs::path file = scratch.path() / "r.db";
    {
      StudyStore store(file, StudyStore::Mode::open_or_create);
      store.claim(identity_of(d));
      store.insert(fitting_row({0, 15, 0}));
    }
    if (pre_axis) {
      make_pre_axis_layout(file);
    } else {
      drop_standard_error_columns(file);
    }
    StudyStore first(file, StudyStore::Mode::open_existing);
    StudyStore second(file, StudyStore::Mode::open_existing);
    const StudyRow a = with_standard_errors(fitting_row({0, 4, 0})), b = with_standard_errors(fitting_row({5, 4, 1}));
    EXPECT_TRUE(first.insert(a)) << pre_axis;
    try {
      EXPECT_TRUE(second.insert(b)) << pre_axis;
    } catch (const StoreError& e) {
      ADD_FAILURE() << pre_axis << ": " << e.what();
    }
    StudyRow read;
    ASSERT_TRUE(second.stored_row(a.key, read)) << pre_axis;
    EXPECT_TRUE(same_results(read, a)) << pre_axis;
    EXPECT_EQ(StudyStore(file, StudyStore::Mode::open_existing).rows().size(), 3u) << pre_axis;
  }
}

// F2: a reader holds the database while the run wants to commit.
TEST(HostileStore, ARowFinishedWhileAReaderHoldsTheDatabaseWaitsForIt) {
  for (const bool stop_while_waiting : {false, true}) {
    ScratchDirectory scratch("locked");
    const StudyDefinition d = small_study();
    const fs::path file = scratch.path() / "r.db";
    StudyStore store(file, StudyStore::Mode::open_or_create);
    store.claim(identity_of(d));
    store.set_busy_timeout(20);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM replicate;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> stop{false};
    RunnerSettings settings = quiet(2);
    settings.stop = &stop;
    settings.lock_message_interval = std::chrono::milliseconds(100);
    RunnerOutcome outcome;
    std::thread run([&] { outcome = run_shard(ordered_keys(d), store, fitting, settings); });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // SIGTERM while waiting ends the run at once, the lock still held.
    if (stop_while_waiting) {
      stop.store(true);
      run.join();
    }
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    if (!stop_while_waiting) run.join();
    sqlite3_close(reader);
    EXPECT_EQ(outcome.error, "") << stop_while_waiting;
    EXPECT_EQ(outcome.stopped, stop_while_waiting);
    EXPECT_EQ(outcome.done, stop_while_waiting ? 0 : 12);
    EXPECT_NE(stream_text(settings.progress_stream).find("waiting for the database lock"), std::string::npos);
  }
}

// F7: a stored field edited by hand.
struct CorruptField {
  const char* update;
  const char* column;
};

TEST(HostileStore, ACorruptStoredFieldNamesTheDatabaseRowAndColumn) {
  const CorruptField cases[] = {
      {"generations = 'abc'", "column generations"},
      {"generations = ''", "column generations"},
      {"generations = '1;2;3;4;5;6;7;8;9;99999999999'", "column generations"},
      {"generations = '1;2;3;4;5;6;7;8;9;010'", "column generations"},
      {"status = 'maybe'", "column status"},
      {"lambda_1 = 'x'", "column lambda_1"},
      {"elapsed_seconds = 'slow'", "column elapsed_seconds"},
      {"has_intervals = 7", "column has_intervals"},
      {"seed = 'abc'", "column seed"},
      {"measurement_count = 4.5", "column measurement_count"},
      {"estimator = 'newton'", "column estimator"},
      {"estimator = 7", "column estimator"},
      {"search_gap = 'wide'", "column search_gap"},
      {"failure_reason = 'none'", "column failure_reason"},  // on a row that did not fail
      {"failure_reason = 12", "column failure_reason"},
      {"status = 'failed', failure_reason = zeroblob(2000)", "column failure_reason"},
      {"standard_error_k_1 = -1", "column standard_error_k_1"},
      {"standard_error_lambda_1 = NULL", "column standard_error_lambda_1"},  // the others are there
      {"wald_upper_lambda_2 = NULL", "column wald_upper_lambda_2"},
      {"wald_lower_k_2 = 'wide'", "column wald_lower_k_2"},
      {"wald_lower_lambda_1 = 1", "column wald_lower_lambda_1"},  // above its upper bound
      // Values no run writes: the polish never raises the functional, a
      // profile interval's bounds are in order, and Wald bounds are the
      // estimate's ± 1.96 standard errors.
      {"estimator = 'refined', search_gap = -1", "column search_gap"},
      {"has_intervals = 1, interval_lower_k_1 = 0.9, interval_upper_k_1 = 0.7", "column interval_lower_k_1"},
      {"wald_lower_lambda_2 = -1e999", "column wald_lower_lambda_2"},  // beside a finite standard error
      {"wald_upper_k_1 = wald_upper_k_1 * 2", "column wald_upper_k_1"},
      {"wald_lower_k_2 = wald_lower_k_2 / 2, wald_upper_k_2 = wald_upper_k_2 / 2", "column wald_lower_k_2"},
  };
  const StudyDefinition d = small_study();
  for (const auto& c : cases) {
    ScratchDirectory scratch("corrupt");
    const fs::path file = scratch.path() / "r.db";
    {
      StudyStore store(file, StudyStore::Mode::open_or_create);
      store.claim(identity_of(d));
      store.insert(with_standard_errors(fitting_row({5, 15, 2})));
    }
    execute(file, std::string("UPDATE replicate SET ") + c.update);
    StudyStore store(file, StudyStore::Mode::open_existing);
    try {
      store.rows();
      ADD_FAILURE() << c.update << " was read";
    } catch (const StoreError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(file.string() + ": table replicate, row ("), std::string::npos) << message;
      EXPECT_NE(message.find("noise level 5"), std::string::npos) << message;
      EXPECT_NE(message.find("replicate 2"), std::string::npos) << message;
      EXPECT_NE(message.find(c.column), std::string::npos) << c.update << ": " << message;
    }
  }
}

// F8: a shard edited so that a row lies outside the study.
struct ForeignRow {
  const char* what;
  void (*edit)(StudyRow& row);
  const char* in_problem;
};

TEST(HostileStore, MergeRefusesARowOutsideTheStudysGridOrRange) {
  const ForeignRow cases[] = {
      {"count 9", [](StudyRow& r) { r.key.measurement_count = 9; }, "measurement count 9"},
      {"level 7.5", [](StudyRow& r) { r.key.noise_level = 7.5; }, "noise level 7.5"},
      {"replicate 999", [](StudyRow& r) { r.key.replicate = 999; }, "replicate 999"},
      {"huge estimate", [](StudyRow& r) { r.estimate[1] = 1.7e307; }, "search range"},
      {"NaN in an ok row", [](StudyRow& r) { r.estimate[0] = std::nan(""); }, "search range"},
      {"another seed", [](StudyRow& r) { r.seed = 7; }, "seed 7"},
      {"an estimator the study lacks", [](StudyRow& r) { r.key.estimator = Estimator::multistart; },
       "estimator multistart"},
      {"a gap on a genetic row", [](StudyRow& r) { r.search_gap = 0.25; }, "no search gap"},
  };
  const StudyDefinition d = small_study();
  for (const auto& c : cases) {
    ScratchDirectory scratch("foreign");
    {
      StudyStore shard(scratch.path() / "shard.db", StudyStore::Mode::open_or_create);
      shard.claim(identity_of(d));
      shard.insert(fitting_row({0, 15, 0}));
      StudyRow row = fitting_row({5, 4, 1});
      c.edit(row);
      shard.insert(row);
    }
    StudyStore target(scratch.path() / "t.db", StudyStore::Mode::open_or_create);
    try {
      target.merge_from(scratch.path() / "shard.db", [&](const StudyRow& row) { return row_outside_study(d, row); });
      ADD_FAILURE() << c.what << " was merged";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.in_problem), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_TRUE(target.rows().empty()) << c.what;
    EXPECT_FALSE(target.has_identity()) << c.what;
  }
  // A failed row may hold NaN estimates.
  StudyRow failed = fitting_row({0, 4, 2});
  failed.status = RowStatus::failed;
  failed.estimate[3] = std::nan("");
  EXPECT_EQ(row_outside_study(d, failed), "");
}

// A row stored before rows carried standard errors is the same row as one
// with them: merging either way keeps the row that has them.
TEST(HostileStore, MergeTakesARowWithoutStandardErrorsForTheSameRowWithThem) {
  const StudyDefinition d = small_study();
  enum class Layout { pre_axis, before_standard_errors, before_estimator_errors };
  for (const Layout layout : {Layout::before_standard_errors, Layout::pre_axis, Layout::before_estimator_errors}) {
    SCOPED_TRACE(static_cast<int>(layout));
    ScratchDirectory scratch("merge_old");
    const fs::path full = scratch.path() / "full.db", old = scratch.path() / "old.db";
    const std::vector<StudyRow> rows = {with_standard_errors(fitting_row({0, 15, 0})),
                                        with_standard_errors(fitting_row({5, 4, 1}), {0.5, HUGE_VAL, 0.25, 0.125})};
    {
      StudyStore store(full, StudyStore::Mode::open_or_create);
      store.claim(identity_of(d));
      for (const StudyRow& row : rows) store.insert(row);
    }
    fs::copy_file(full, old);
    if (layout == Layout::pre_axis) make_pre_axis_layout(old);
    if (layout == Layout::before_standard_errors) drop_standard_error_columns(old);
    if (layout == Layout::before_estimator_errors) drop_estimator_error_columns(old);
    const auto check = [&](const StudyRow& r) { return row_outside_study(d, r); };
    // 1. Into the database with them: nothing new, nothing lost.
    StudyStore with(full, StudyStore::Mode::open_existing);
    EXPECT_EQ(with.merge_from(old, check), 0);
    // 2. Into the old one: its rows gain them.
    StudyStore without(old, StudyStore::Mode::open_existing);
    EXPECT_EQ(without.merge_from(full, check), 0);
    for (const StudyStore* store : {&with, &without}) {
      const auto stored = store->rows();
      ASSERT_EQ(stored.size(), rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(same_results(stored[i], rows[i])) << store->file() << " " << i;
      }
    }
    // 3. A difference elsewhere stays a difference.
    execute(old, "UPDATE replicate SET standard_error_lambda_1 = NULL, standard_error_lambda_2 = NULL, "
                 "standard_error_k_1 = NULL, standard_error_k_2 = NULL, wald_lower_lambda_1 = NULL, "
                 "wald_upper_lambda_1 = NULL, wald_lower_lambda_2 = NULL, wald_upper_lambda_2 = NULL, "
                 "wald_lower_k_1 = NULL, wald_upper_k_1 = NULL, wald_lower_k_2 = NULL, wald_upper_k_2 = NULL, "
                 "functional = 9");
    EXPECT_THROW(with.merge_from(old, check), StoreError);
  }
}

// A shard whose study row was deleted still holds rows that nothing can
// check: merging it is an error, not "0 new rows".
TEST(HostileStore, MergeRefusesAShardWithRowsButNoStudy) {
  const StudyDefinition d = small_study();
  ScratchDirectory scratch("orphan");
  const fs::path shard = scratch.path() / "shard.db";
  {
    StudyStore store(shard, StudyStore::Mode::open_or_create);
    store.claim(identity_of(d));
    store.insert(fitting_row({0, 15, 0}));
  }
  execute(shard, "DELETE FROM study");
  StudyStore target(scratch.path() / "t.db", StudyStore::Mode::open_or_create);
  try {
    target.merge_from(shard);
    ADD_FAILURE() << "merged";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(shard.string() + ": holds rows but no study"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(target.rows().empty());
  // An empty shard, claimed or not, still merges as nothing.
  StudyStore(scratch.path() / "empty.db", StudyStore::Mode::open_or_create);
  EXPECT_EQ(target.merge_from(scratch.path() / "empty.db"), 0);
}

// A database written before studies had an estimator axis: its rows read as
// genetic, and the same study resumes and merges on it as before.
TEST(HostileStore, ADatabaseFromBeforeTheEstimatorAxisReadsResumesAndMerges) {
  const StudyDefinition d = small_study();
  ScratchDirectory scratch("legacy");
  const fs::path old_file = scratch.path() / "old.db";
  {
    StudyStore store(old_file, StudyStore::Mode::open_or_create);
    store.claim(identity_of(d));
    store.insert(fitting_row({0, 15, 0}));
  }
  // 1. The table as it was: no estimator, search_gap or failure_reason, and
  //    the old primary key.
  make_pre_axis_layout(old_file);
  StudyStore old(old_file, StudyStore::Mode::open_existing);
  ASSERT_EQ(old.rows().size(), 1u);
  EXPECT_TRUE(same_results(old.rows()[0], fitting_row({0, 15, 0})));
  // 2. Resume: the rest of the study's keys go in; the stored one is skipped.
  const RunnerOutcome outcome = run_shard(ordered_keys(d), old, fitting, quiet(2));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(old.rows().size(), 12u);
  StudyRow row;
  EXPECT_TRUE(old.stored_row({5, 4, 2}, row));
  EXPECT_FALSE(old.stored_row({5, 4, 2, Estimator::refined}, row));
  // 3. Merge both ways with a database of today's layout.
  StudyStore fresh(scratch.path() / "new.db", StudyStore::Mode::open_or_create);
  EXPECT_EQ(fresh.merge_from(old_file, [&](const StudyRow& r) { return row_outside_study(d, r); }), 12);
  EXPECT_EQ(old.merge_from(scratch.path() / "new.db"), 0);
  fresh.insert(fitting_row({0, 4, 0}));  // already there: the same results
  StudyRow changed = fitting_row({0, 4, 0});
  changed.functional = 9.0;
  EXPECT_THROW(old.insert(changed), StoreError);
  // 4. A row of another estimator has no place there.
  StudyRow refined = fitting_row({0, 4, 0, Estimator::refined});
  EXPECT_THROW(old.insert(refined), StoreError);
  // 5. Its rows have no standard errors; its first write added their
  //    columns, so a row with them keeps them.
  EXPECT_FALSE(old.rows()[0].has_wald_intervals());
  const StudyRow with_errors = with_standard_errors(fitting_row({5, 4, 2}), {0.5, HUGE_VAL, 0.25, 0.125});
  execute(old_file, "DELETE FROM replicate WHERE noise_level = 5 AND measurement_count = 4 AND replicate = 2");
  old.insert(with_errors);
  ASSERT_TRUE(old.stored_row(with_errors.key, row));
  EXPECT_TRUE(same_results(row, with_errors));
}

const std::string study_binary = STUDY_BINARY;

// design --verify of 4 points among 50 candidates, 2 replicates.
std::vector<std::string> design_command(const fs::path& out, bool verify) {
  std::vector<std::string> command = {study_binary, "design",     EXAMPLES_DIR, "--level", "1",       "--points",
                                      "4",          "--candidates", "50",       "--restarts", "2", "--seed",
                                      "20251215",   "--out",      out.string()};
  if (verify) command.insert(command.end(), {"--verify", "2"});
  return command;
}

std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// The checking study's file, verify.db a symbolic link planted beforehand:
// nothing outside --out is written, a dangling link is not made a file.
TEST(HostileStore, DesignVerifyWritesNothingOutsideItsOutputDirectory) {
  for (const bool dangling : {false, true}) {
    ScratchDirectory scratch("verify_link");
    const fs::path out = scratch.path() / "out", outside = scratch.path() / "outside" / "notes.db";
    fs::create_directories(out);
    fs::create_directories(outside.parent_path());
    if (!dangling) test_support::write_file(outside, "");
    fs::create_symlink(outside, out / "verify.db");
    const auto result = run_program(design_command(out, true), scratch.path());
    EXPECT_EQ(result.exit_status, 1) << dangling << ": " << result.err;
    EXPECT_NE(last_line(result.err).find((out / "verify.db").string() + ": is a symbolic link"), std::string::npos)
        << dangling << ": " << result.err;
    EXPECT_EQ(fs::exists(outside), !dangling) << dangling;
    if (!dangling) {
      EXPECT_EQ(fs::file_size(outside), 0u);
    }
    EXPECT_TRUE(fs::is_symlink(out / "verify.db")) << dangling;
  }
}

// A verify.db that already holds every replicate of the checking study: the
// same command gives its figures without running or writing anything,
// also when every replicate failed or when the database is read-only.
TEST(HostileStore, DesignVerifyOnACompleteDatabaseGivesItsFigures) {
  for (const bool all_failed : {true, false}) {
    SCOPED_TRACE(all_failed ? "every replicate failed" : "read-only");
    ScratchDirectory scratch("verify_complete");
    const fs::path out = scratch.path() / "out";
    // 1. The design alone, for the plan its checking study has.
    const auto designed_run = run_program(design_command(out, false), scratch.path());
    const std::string prefix = "[sampling_plans]\ndesigned = [";
    ASSERT_EQ(designed_run.out.rfind(prefix, 0), 0u) << designed_run.out << designed_run.err;
    std::vector<int> designed;
    std::istringstream indices(designed_run.out.substr(prefix.size()));
    for (int i; indices >> i;) {
      designed.push_back(i);
      indices.ignore(1);
    }
    ASSERT_EQ(designed.size(), 4u);
    const std::string text = verification_study_text(test_support::example_initial_state,
                                                     test_support::example_exact_parameters, 1.0, designed, 4, 2,
                                                     20251215);
    StudyDefinition d;
    StudyFileError error;
    ASSERT_TRUE(parse_study_text(text, "verify.toml", d, error)) << error.message();
    // 2. Every key stored.
    {
      StudyStore store(out / "verify.db", StudyStore::Mode::open_or_create);
      store.claim(identity_of(d));
      for (const StudyKey& key : ordered_keys(d)) {
        StudyRow row;
        row.key = key;
        row.seed = search_seed(d, key.replicate);
        for (int j = 0; j < parameter_count; ++j) {
          row.estimate[j] = all_failed ? std::nan("") : d.exact_parameters[j] * (1.0 + 0.01 * (key.replicate + 1));
          row.relative_errors[j] = all_failed ? std::nan("") : 0.01 * (key.replicate + 1);
        }
        row.status = all_failed ? RowStatus::failed : RowStatus::ok;
        if (all_failed) row.failure_reason = "no fit";
        store.insert(row);
      }
    }
    // 3. Read-only, for a user whom permissions stop.
    std::vector<std::string> command = design_command(out, true);
    if (!all_failed) {
      ::chmod((out / "verify.db").c_str(), 0444);
      if (geteuid() == 0) {
        const std::vector<std::string> unprivileged = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                       "--clear-groups"};
        std::vector<std::string> probe = unprivileged;
        probe.insert(probe.end(), {"/usr/bin/test", "-x", study_binary, "-a", "-r",
                                   std::string(EXAMPLES_DIR) + "/exact_parameters.txt"});
        if (!fs::exists(unprivileged[0]) || run_program(probe, scratch.path()).exit_status != 0) {
          GTEST_SKIP() << "no unprivileged user that can run the program, so root's permissions stay";
        }
        for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
          ::chown(entry.path().c_str(), 65534, 65534);
        }
        ::chown(scratch.path().c_str(), 65534, 65534);
        command.insert(command.begin(), unprivileged.begin(), unprivileged.end());
      }
    }
    const auto result = run_program(command, scratch.path());
    if (result.exit_status != 0) {
      ASSERT_NE(result.err.find("gnuplot"), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.err.find("read-only"), std::string::npos) << result.err;
    const std::string summary = read_file(out / "design_summary.csv");
    EXPECT_EQ(summary.find("nan"), std::string::npos) << summary;
    for (const char* plan : {"\ndesigned,", "\n4,"}) {
      const size_t line = summary.find(plan);
      ASSERT_NE(line, std::string::npos) << summary;
      const std::string fields = summary.substr(line + 1, summary.find('\n', line + 1) - line - 1);
      // The eight observed columns: empty, or the replicates' figures.
      EXPECT_EQ(fields.size() >= 8 && fields.substr(fields.size() - 8) == ",,,,,,,,", all_failed) << fields;
      // plan, points, log det, criterion, four own and four other estimator's
      // relative errors, then the eight observed.
      EXPECT_EQ(std::count(fields.begin(), fields.end(), ','), 19) << fields;
    }
    if (all_failed) {
      EXPECT_NE(result.err.find("estimator-study: every replicate of the designed plan and the even 4-point plan "
                                "failed: no observed errors for them\n"),
                std::string::npos)
          << result.err;
      const auto csv = run_program({study_binary, "summary", "--csv", (out / "verify.db").string()}, scratch.path());
      EXPECT_EQ(csv.exit_status, 0) << csv.err;
      EXPECT_EQ(csv.out.find("nan"), std::string::npos) << csv.out;
    }
  }
}

// The columns of a table; empty when the file cannot be read.
std::vector<std::string> replicate_columns(const fs::path& file) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('replicate')", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return names;
}

// A database of the layout between the two: with the estimator axis, but
// from before rows carried their standard errors.
void make_middle_layout(const fs::path& file, const StudyDefinition& d, const std::vector<StudyRow>& rows) {
  {
    StudyStore store(file, StudyStore::Mode::open_or_create);
    store.claim(identity_of(d));
    for (const StudyRow& row : rows) store.insert(row);
  }
  const std::string columns =
      "noise_level, measurement_count, replicate, seed, lambda_1, lambda_2, k_1, k_2, relative_error_lambda_1, "
      "relative_error_lambda_2, relative_error_k_1, relative_error_k_2, common_relative_error, functional, "
      "variance_estimate_1, variance_estimate_2, variance_estimate_3, generations, elapsed_seconds, status, "
      "has_intervals, interval_lower_lambda_1, interval_upper_lambda_1, interval_lower_lambda_2, "
      "interval_upper_lambda_2, interval_lower_k_1, interval_upper_k_1, interval_lower_k_2, interval_upper_k_2, "
      "estimator, search_gap, failure_reason";
  execute(file,
          "ALTER TABLE replicate RENAME TO newer;"
          "CREATE TABLE replicate (noise_level REAL NOT NULL, measurement_count INTEGER NOT NULL, replicate INTEGER "
          "NOT NULL, seed INTEGER NOT NULL, lambda_1 REAL, lambda_2 REAL, k_1 REAL, k_2 REAL, relative_error_lambda_1 "
          "REAL, relative_error_lambda_2 REAL, relative_error_k_1 REAL, relative_error_k_2 REAL, common_relative_error "
          "REAL, functional REAL, variance_estimate_1 REAL, variance_estimate_2 REAL, variance_estimate_3 REAL, "
          "generations TEXT NOT NULL, elapsed_seconds REAL NOT NULL, status TEXT NOT NULL, has_intervals INTEGER NOT "
          "NULL, interval_lower_lambda_1 REAL, interval_upper_lambda_1 REAL, interval_lower_lambda_2 REAL, "
          "interval_upper_lambda_2 REAL, interval_lower_k_1 REAL, interval_upper_k_1 REAL, interval_lower_k_2 REAL, "
          "interval_upper_k_2 REAL, estimator TEXT NOT NULL, search_gap REAL, failure_reason TEXT, "
          "PRIMARY KEY (estimator, noise_level, measurement_count, replicate));"
          "INSERT INTO replicate SELECT " + columns + " FROM newer; DROP TABLE newer;");
}

TEST(HostileStore, ADatabaseWithTheEstimatorAxisButNoStandardErrorsReadsResumesAndMerges) {
  const StudyDefinition d = small_study();
  ScratchDirectory scratch("middle");
  const fs::path file = scratch.path() / "middle.db";
  StudyRow failed = fitting_row({0, 15, 1});
  failed.status = RowStatus::failed;
  failed.failure_reason = "reweighting iteration 1: no start gave a usable fit";
  make_middle_layout(file, d, {fitting_row({0, 15, 0}), failed});
  const size_t middle_columns = replicate_columns(file).size();
  ASSERT_EQ(middle_columns, 32u);
  // 1. Its rows read whole, without standard errors.
  StudyStore middle(file, StudyStore::Mode::open_existing);
  const std::vector<StudyRow> read = middle.rows();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(same_results(read[0], fitting_row({0, 15, 0})));
  EXPECT_TRUE(same_results(read[1], failed));
  EXPECT_EQ(read[1].failure_reason, failed.failure_reason);
  for (const StudyRow& row : read) EXPECT_FALSE(row.has_wald_intervals());
  // 2. Resume: the first write adds the columns, and a row with standard
  //    errors keeps them.
  const StudyRow with_errors = with_standard_errors(fitting_row({5, 4, 2}), {0.5, HUGE_VAL, 0.25, 0.125});
  middle.insert(with_errors);
  EXPECT_EQ(replicate_columns(file).size(), middle_columns + 20);
  StudyRow row;
  ASSERT_TRUE(middle.stored_row(with_errors.key, row));
  EXPECT_TRUE(same_results(row, with_errors));
  EXPECT_TRUE(test_support::same_bits(row.standard_errors, with_errors.standard_errors));
  const RunnerOutcome outcome = run_shard(ordered_keys(d), middle, fitting, quiet(2));
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(middle.rows().size(), 12u);
  // 3. Merged into a database of today's layout, every row arrives.
  StudyStore fresh(scratch.path() / "new.db", StudyStore::Mode::open_or_create);
  EXPECT_EQ(fresh.merge_from(file, [&](const StudyRow& r) { return row_outside_study(d, r); }), 12);
}

// The first write to such a database adds the columns in its own
// transaction: refused (a conflicting row), it leaves the layout as it was.
TEST(HostileStore, ARefusedFirstWriteToAnOlderDatabaseRollsBackItsNewColumns) {
  const StudyDefinition d = small_study();
  ScratchDirectory scratch("middle_refused");
  const fs::path file = scratch.path() / "middle.db";
  make_middle_layout(file, d, {fitting_row({0, 15, 0})});
  const std::vector<std::string> before = replicate_columns(file);
  StudyStore middle(file, StudyStore::Mode::open_existing);
  StudyRow conflicting = fitting_row({0, 15, 0});
  conflicting.functional = 9.0;
  const StudyRow fine = fitting_row({0, 4, 0});
  // A row of its own, and a merge whose second row conflicts.
  EXPECT_THROW(middle.insert(conflicting), StoreError);
  EXPECT_EQ(replicate_columns(file), before);
  {
    StudyStore other(scratch.path() / "other.db", StudyStore::Mode::open_or_create);
    other.claim(identity_of(d));
    other.insert(fine);
    other.insert(conflicting);
  }
  EXPECT_THROW(middle.merge_from(scratch.path() / "other.db"), StoreError);
  EXPECT_EQ(replicate_columns(file), before);
  ASSERT_EQ(middle.rows().size(), 1u);
  EXPECT_FALSE(middle.rows()[0].has_wald_intervals());
  // The next write, accepted, adds them after all.
  middle.insert(fine);
  EXPECT_EQ(replicate_columns(file).size(), before.size() + 20);
  EXPECT_EQ(middle.rows().size(), 2u);
}

// F9: a study whose key count passes 2^31 is refused before anything.
TEST(HostileStore, KeysAreCountedIn64BitsAndComputedFromTheirIndex) {
  std::string levels = "noise_levels = [";
  for (int i = 0; i < 1000; ++i) levels += (i ? ", " : "") + std::to_string(i);
  std::string text = small_study_text;
  text.replace(text.find("noise_levels = [0, 5]"), 21, levels + "]");
  text.replace(text.find("measurement_counts = [15, 4]"), 28, "measurement_counts = [15, 8, 4]");
  text.replace(text.find("replicates = 3"), 14, "replicates = 1000000");
  StudyDefinition big;
  StudyFileError error;
  ASSERT_FALSE(parse_study_text(text, "big.toml", big, error));
  EXPECT_NE(error.message().find("3000000000 keys"), std::string::npos) << error.message();

  const StudyDefinition d = small_study();
  EXPECT_EQ(key_count(d), 12);
  const auto all = ordered_keys(d);
  for (int64_t i = 0; i < key_count(d); ++i) EXPECT_EQ(key_at(d, i), all[static_cast<size_t>(i)]) << i;
  for (const int k : {0, 4}) EXPECT_EQ(keys_of_shard(d, {k, 5}), keys_of_shard(all, {k, 5}));
}

// F10: never more threads than keys left to run.
TEST(HostileStore, ARunStartsNoMoreThreadsThanItHasKeys) {
  struct Case {
    int64_t wanted;
    size_t keys;
    int threads;
  };
  for (const Case c : {Case{4096, 4, 4}, Case{8, 100, 8}, Case{8, 0, 1}, Case{int64_t{1} << 40, 3, 3}}) {
    EXPECT_EQ(threads_for_keys(c.wanted, c.keys), c.threads) << c.wanted << " for " << c.keys;
  }
}

}  // namespace
