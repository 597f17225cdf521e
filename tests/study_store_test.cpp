// The store, shards, resume and merge, with a cheap stand-in for the
// experiment: none of them depends on what a replicate computes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "study/study_runner.h"
#include "study/study_store.h"
#include "study/study_summary.h"
#include "study_test_support.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::identity_of;
using test_support::quiet;
using test_support::ScratchDirectory;
using test_support::write_file;

// Exercises the store and the runner with rows computed from the key alone, so two runs over the
// same keys can be compared row by row. A test typically parses a study, claims a database with
// its identity, lets run_shard fill it from ordered_keys and reads it back with rows(). Where a
// run was sharded, stopped or killed, the expected rows come from one_process_rows, an unsharded
// run into its own database. A database is claimed before rows go in by insert or run_shard, while
// a merge target may start unclaimed.
const std::string store_study_text =
    "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
    "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
    "noise_levels = [0, 2.5, 10]\n"
    "measurement_counts = [15, 4]\n"
    "replicates = 5\n"
    "base_seed = 100\n"
    "noise = \"generated\"\n";

StudyDefinition study(const std::string& text = store_study_text) {
  StudyDefinition d;
  StudyFileError error;
  // EXPECT rather than ASSERT, because an ASSERT can only be used in a function returning void.
  // After a parse error the caller still gets d back.
  EXPECT_TRUE(parse_study_text(text, "study.toml", d, error)) << error.message();
  return d;
}

// A row that depends on its key only, with a NaN and an infinity in it.
StudyRow stand_in_row(const StudyKey& key) {
  StudyRow row;
  row.key = key;
  row.seed = 100 + key.replicate;
  for (int j = 0; j < parameter_count; ++j) {
    // Dividing by 7, like the divisions by 3 and 9 below, mostly gives values with no short
    // decimal form, so rounding on the way through the database would show. For noise level 2.5
    // and replicate 3 the first estimate is 0.1 + 0.0025 + 0.428571..., about 0.531071.
    row.estimate[j] = 0.1 * (j + 1) + key.noise_level / 1000.0 + key.replicate / 7.0;
    row.relative_errors[j] = row.estimate[j] / 3.0;
  }
  row.common_relative_error = key.measurement_count / 9.0;
  // Replicate 3 is the odd one out: its functional is infinite and its status below is failed. The
  // others get 1 / (replicate + 1), so replicate 1 gets 0.5.
  row.functional = key.replicate == 3 ? std::numeric_limits<double>::infinity() : 1.0 / (key.replicate + 1);
  row.variance_estimates = {std::numeric_limits<double>::quiet_NaN(), 2.0, 1e-300};
  for (int i = 0; i < ols_iteration_limit; ++i) row.generations[i] = 500 + i + key.replicate;
  row.status = key.replicate == 3 ? RowStatus::failed : RowStatus::ok;
  row.elapsed_seconds = 0.25;
  return row;
}

// Fits the callback run_shard expects. It ignores the worker number and the stop flag, so the row
// is the same whichever thread makes it.
StudyRow stand_in(const StudyKey& key, int, const std::atomic<bool>&) { return stand_in_row(key); }

void expect_same_rows(const std::vector<StudyRow>& a, const std::vector<StudyRow>& b) {
  // A failed ASSERT leaves only this helper, not the calling test, but it does keep the loop from
  // indexing past the end of b.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_results(a[i], b[i])) << "row " << i;
}

std::vector<StudyRow> one_process_rows(const fs::path& file, const StudyDefinition& d) {
  StudyStore store(file, StudyStore::Mode::open_or_create);
  store.claim(identity_of(d));
  // The whole key list goes in as a single shard. The row order is not left to the threads' timing
  // in the comparisons, which match rows by position.
  run_shard(ordered_keys(d), store, stand_in, quiet(3));
  return store.rows();
}

TEST(StudyStore, RowsReadBackBitForBitIncludingNaNAndInfinity) {
  ScratchDirectory scratch("store_round_trip");
  const StudyDefinition d = study();
  StudyStore store(scratch.path() / "r.db", StudyStore::Mode::open_or_create);
  store.claim(identity_of(d));
  // Replicate 3 brings the infinity and the failed status with it, and both are checked below.
  StudyRow row = stand_in_row({2.5, 4, 3});
  row.has_intervals = true;
  // The four parameters cover the four cases of a NaN bound: neither side, the lower only, the
  // upper only, and both.
  row.intervals = {{{0.09, 0.11}, {std::nan(""), 0.4}, {0.7, std::nan("")}, {std::nan(""), std::nan("")}}};
  store.insert(row);
  const auto rows = store.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(same_results(rows[0], row));
  // Compares the raw bytes, so this check does not lean on same_results being right.
  EXPECT_EQ(std::memcmp(rows[0].estimate.data(), row.estimate.data(), sizeof row.estimate), 0);
  EXPECT_TRUE(std::isinf(rows[0].functional));
  EXPECT_EQ(rows[0].status, RowStatus::failed);
}

TEST(StudyRow, SameResultsTellsAChangeInEveryStoredFieldAndIgnoresOnlyTheElapsedTime) {
  // Replicate 1 starts with status ok and functional 0.5, so the changes to failed and to 7 below
  // are real ones. The optional fields are filled in so that altering them is a change between two
  // present values.
  StudyRow base = stand_in_row({2.5, 4, 1});
  base.has_intervals = true;
  base.intervals = {{{0.09, 0.11}, {0.2, 0.4}, {0.7, 0.9}, {0.05, 0.2}}};
  base.search_gap = 0.5;
  base.failure_reason = "none";
  base.standard_errors = {0.01, 0.02, 0.03, 0.04};
  base.wald_intervals = {{{0.08, 0.12}, {0.28, 0.36}, {0.74, 0.86}, {0.02, 0.18}}};
  const struct {
    const char* field;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*change)(StudyRow&);
  } changes[] = {
      {"key.noise_level", [](StudyRow& r) { r.key.noise_level = 5; }},
      {"key.measurement_count", [](StudyRow& r) { r.key.measurement_count = 15; }},
      {"key.replicate", [](StudyRow& r) { r.key.replicate = 2; }},
      {"key.estimator", [](StudyRow& r) { r.key.estimator = Estimator::refined; }},
      {"seed", [](StudyRow& r) { ++r.seed; }},
      {"estimate", [](StudyRow& r) { r.estimate[3] = std::nextafter(r.estimate[3], 1.0); }},
      {"relative_errors", [](StudyRow& r) { r.relative_errors[2] *= 2; }},
      {"common_relative_error", [](StudyRow& r) { r.common_relative_error += 1; }},
      {"functional", [](StudyRow& r) { r.functional = 7; }},
      {"variance_estimates", [](StudyRow& r) { r.variance_estimates[2] = 1e-299; }},
      {"variance_estimates (NaN)", [](StudyRow& r) { r.variance_estimates[0] = 1.0; }},
      {"generations", [](StudyRow& r) { r.generations[9] += 1; }},
      {"status", [](StudyRow& r) { r.status = RowStatus::failed; }},
      {"has_intervals", [](StudyRow& r) { r.has_intervals = false; }},
      {"intervals.lower", [](StudyRow& r) { r.intervals[1].lower = 0.21; }},
      {"intervals.upper", [](StudyRow& r) { r.intervals[3].upper = std::nan(""); }},
      {"search_gap", [](StudyRow& r) { r.search_gap = std::nan(""); }},
      {"failure_reason", [](StudyRow& r) { r.failure_reason = "another"; }},
      {"standard_errors", [](StudyRow& r) { r.standard_errors[1] = 0.5; }},
      {"wald_intervals.lower", [](StudyRow& r) { r.wald_intervals[0].lower = 0.0; }},
      {"wald_intervals.upper", [](StudyRow& r) { r.wald_intervals[3].upper = HUGE_VAL; }},
  };
  for (const auto& c : changes) {
    // Each change is made to a fresh copy, so a difference missed for one field cannot be hidden
    // by an earlier change. Both argument orders are tried because a comparison could look at one
    // side only.
    StudyRow changed = base;
    c.change(changed);
    EXPECT_FALSE(same_results(base, changed)) << c.field;
    EXPECT_FALSE(same_results(changed, base)) << c.field;
    // The store's conflict guard tells the same change (both rows carry standard errors).
    EXPECT_FALSE(same_results_where_both_have_them(base, changed)) << c.field;
  }
  StudyRow timed = base;
  // The base row holds a NaN in variance_estimates, so this equality also shows that a NaN counts
  // as equal to the same NaN, which a plain == would deny.
  timed.elapsed_seconds = 99.0;
  EXPECT_TRUE(same_results(base, timed));
  // A row stored before rows carried standard errors matches the same row with them.
  StudyRow older = base;
  older.standard_errors = no_standard_errors;
  older.wald_intervals.fill(WaldBounds{});
  EXPECT_TRUE(same_results_where_both_have_them(older, base));
  // The strict comparison still counts missing standard errors as a difference; only the other one
  // lets them pass.
  EXPECT_FALSE(same_results(older, base));
}

TEST(StudyRunner, ThreeShardsMergedGiveExactlyTheRowsOfOneProcess) {
  ScratchDirectory scratch("shards");
  const StudyDefinition d = study();
  const auto whole = one_process_rows(scratch.path() / "whole.db", d);
  // 3 noise levels times 2 measurement counts times 5 replicates make 30 keys, which is 10 for
  // each of the three shards below.
  ASSERT_EQ(whole.size(), 30u);
  std::vector<fs::path> shard_files;
  for (int k = 0; k < 3; ++k) {
    shard_files.push_back(scratch.path() / ("shard" + std::to_string(k) + ".db"));
    // The shard's store lives for one pass of the loop, so it is closed before the merge reads its
    // file.
    StudyStore shard(shard_files.back(), StudyStore::Mode::open_or_create);
    shard.claim(identity_of(d));
    const RunnerOutcome outcome = run_shard(keys_of_shard(ordered_keys(d), {k, 3}), shard, stand_in, quiet(2));
    EXPECT_EQ(outcome.done, 10);
    EXPECT_EQ(outcome.shard_total, 10);
  }
  // No claim is made here: the first merge has to work on a target without an identity.
  StudyStore merged(scratch.path() / "merged.db", StudyStore::Mode::open_or_create);
  int added = 0;
  for (const auto& file : shard_files) added += merged.merge_from(file);
  EXPECT_EQ(added, 30);
  expect_same_rows(merged.rows(), whole);
  // Merging again adds nothing and is no error.
  EXPECT_EQ(merged.merge_from(shard_files[1]), 0);
  expect_same_rows(merged.rows(), whole);
}

TEST(StudyRunner, MergeRefusesAConflictingRowOrAnotherStudyAndAddsNothing) {
  ScratchDirectory scratch("merge_conflict");
  const StudyDefinition d = study();
  one_process_rows(scratch.path() / "a.db", d);
  {
    // A new key beside the conflict: a merge that stored rows before it
    // refused would leave the new one behind.
    StudyStore b(scratch.path() / "b.db", StudyStore::Mode::open_or_create);
    b.claim(identity_of(d));
    // This row equals the one a.db already holds. The next has replicate 5, which the study's own
    // replicates 0 to 4 do not include, so it is new to the target.
    b.insert(stand_in_row({0, 15, 4}));
    b.insert(stand_in_row({0, 15, 5}));
    StudyRow changed = stand_in_row({10, 4, 4});
    // Moves one estimate to the next representable double, the smallest change there is, so a
    // comparison with a tolerance would miss the conflict.
    changed.estimate[2] = std::nextafter(changed.estimate[2], 1.0);
    b.insert(changed);
  }
  StudyStore merged(scratch.path() / "merged.db", StudyStore::Mode::open_or_create);
  merged.merge_from(scratch.path() / "a.db");
  try {
    merged.merge_from(scratch.path() / "b.db");
    FAIL() << "a conflicting row was merged";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("noise level 10, measurement count 4, replicate 4"), std::string::npos) << e.what();
  }
  // Still 30: a merge that had kept the new row before refusing would leave 31.
  EXPECT_EQ(merged.rows().size(), 30u);

  // One added setting is enough to make this another study with another identity.
  const StudyDefinition other = study(store_study_text + "profile = true\n");
  StudyStore c(scratch.path() / "c.db", StudyStore::Mode::open_or_create);
  c.claim(identity_of(other));
  // This row agrees with the target's and the next one is new, so no row conflicts. The refusal
  // has to come from the identity, otherwise the merge would add replicate 6.
  c.insert(stand_in_row({0, 15, 0}));
  c.insert(stand_in_row({0, 15, 6}));
  EXPECT_THROW(merged.merge_from(scratch.path() / "c.db"), StoreError);
  EXPECT_EQ(merged.rows().size(), 30u);
  // claim also checks: on a database already claimed for another study it throws instead of
  // replacing the identity.
  EXPECT_THROW(c.claim(identity_of(d)), StoreError);
}

TEST(StudyStore, RefusesADatabaseMadeByAnotherProgramVersion) {
  ScratchDirectory scratch("other_version");
  const StudyDefinition d = study();
  StudyIdentity older = identity_of(d);
  // Only the version is altered, so the refusals below cannot be due to a different study.
  older.program_version = "0.9.0";
  {
    StudyStore store(scratch.path() / "old.db", StudyStore::Mode::open_or_create);
    store.claim(older);
    store.insert(stand_in_row({0, 15, 0}));
  }
  StudyStore store(scratch.path() / "old.db", StudyStore::Mode::open_existing);
  try {
    store.claim(identity_of(d));
    FAIL() << "a database of another version was taken";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("made by estimator-study 0.9.0"), std::string::npos) << e.what();
  }
  // Merging it into a fresh database neither claims nor adds anything.
  StudyStore fresh(scratch.path() / "fresh.db", StudyStore::Mode::open_or_create);
  fresh.claim(identity_of(d));
  EXPECT_THROW(fresh.merge_from(scratch.path() / "old.db"), StoreError);
  EXPECT_TRUE(fresh.rows().empty());
}

TEST(StudyStore, ARefusedMergeLeavesTheTargetUnclaimed) {
  ScratchDirectory scratch("merge_unclaimed");
  const StudyDefinition d = study();
  {
    StudyStore shard(scratch.path() / "shard.db", StudyStore::Mode::open_or_create);
    shard.claim(identity_of(d));
    shard.insert(stand_in_row({0, 15, 0}));
  }
  StudyStore target(scratch.path() / "target.db", StudyStore::Mode::open_or_create);
  // The callback answers with a non-empty text, which makes merge_from throw. The target was never
  // claimed, so an identity found in it afterwards could only come from the refused merge.
  EXPECT_THROW(target.merge_from(scratch.path() / "shard.db", [](const StudyRow&) { return std::string("refused"); }),
               StoreError);
  // A second handle reads what is in the file, not what the first handle may remember.
  StudyStore again(scratch.path() / "target.db", StudyStore::Mode::open_existing);
  EXPECT_FALSE(again.has_identity());
}

TEST(StudyStore, RefusesFilesThatAreNotStudyDatabases) {
  ScratchDirectory scratch("not_sqlite");
  write_file(scratch.path() / "text.db", "initial_state = [1, 2, 3]\nthis is no database at all, but text\n");
  try {
    StudyStore store(scratch.path() / "text.db", StudyStore::Mode::open_or_create);
    FAIL() << "a text file was taken for a database";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("text.db"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("not a study database"), std::string::npos) << e.what();
  }
  // The refused file must keep its contents even though it was opened with open_or_create; the
  // first 15 characters stand for the rest.
  EXPECT_EQ(test_support::read_file(scratch.path() / "text.db").substr(0, 15), "initial_state =");
  EXPECT_THROW(StudyStore(scratch.path() / "missing.db", StudyStore::Mode::open_existing), StoreError);
  // A failed open_existing must not leave a new file behind.
  EXPECT_FALSE(fs::exists(scratch.path() / "missing.db"));
}

TEST(StudyRunner, AStopRequestKeepsTheStoredRowsAndTheSameCallResumes) {
  ScratchDirectory scratch("stop_resume");
  const StudyDefinition d = study();
  StudyStore store(scratch.path() / "r.db", StudyStore::Mode::open_or_create);
  store.claim(identity_of(d));
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  RunnerSettings settings = quiet(2);
  // The runner watches this flag through the pointer, so the flag has to outlive the run.
  settings.stop = &stop;
  const RunnerOutcome first = run_shard(
      ordered_keys(d), store,
      [&](const StudyKey& key, int, const std::atomic<bool>& halt) {
        // fetch_add returns the count before the call, so the eighth call is the one that requests
        // the stop.
        if (made.fetch_add(1) == 7) stop.store(true);
        // Throwing ReplicateStopped gives up the replicate without a row, and the run ends as
        // stopped rather than with an error.
        if (halt.load()) throw ReplicateStopped{};
        return stand_in_row(key);
      },
      settings);
  EXPECT_TRUE(first.stopped);
  EXPECT_GE(first.done, 7);
  EXPECT_LT(first.done, 30);
  EXPECT_EQ(static_cast<int>(store.rows().size()), first.done);

  // The settings still point to this flag, so leaving it set would stop the second run too.
  stop.store(false);
  // The resumed run makes only the replicates that are not stored.
  std::atomic<int> remade{0};
  const RunnerOutcome second = run_shard(
      ordered_keys(d), store,
      [&](const StudyKey& key, int, const std::atomic<bool>&) {
        remade.fetch_add(1);
        return stand_in_row(key);
      },
      settings);
  EXPECT_FALSE(second.stopped);
  // done includes rows stored by the earlier run. With 8 rows kept from the first run, the second
  // makes 22 and still reports 30.
  EXPECT_EQ(second.done, 30);
  EXPECT_EQ(remade.load(), 30 - first.done);
  expect_same_rows(store.rows(), one_process_rows(scratch.path() / "whole.db", d));
}

// A caller that wants no progress gives no stream: the run stores every
// row and writes nothing (it dereferenced the null stream).
TEST(StudyRunner, WithoutAProgressStreamTheRunStoresEveryRowSilently) {
  ScratchDirectory scratch("no_progress");
  const StudyDefinition d = study();
  StudyStore store(scratch.path() / "r.db", StudyStore::Mode::open_or_create);
  store.claim(identity_of(d));
  RunnerSettings settings;
  settings.threads = 2;
  settings.progress_stream = nullptr;
  // Set on purpose without a stream, so the terminal form of progress has to cope with the null
  // stream as well.
  settings.progress_terminal = true;
  const RunnerOutcome outcome = run_shard(ordered_keys(d), store, stand_in, settings);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.done, 30);
  EXPECT_EQ(store.rows().size(), 30u);
}

TEST(StudyRunner, AKilledRunLosesOnlyTheReplicateInFlight) {
  ScratchDirectory scratch("kill_resume");
  const StudyDefinition d = study();
  const fs::path file = scratch.path() / "r.db";
  const fs::path marker = scratch.path() / "in_flight";
  // No store is open yet, so the child does not inherit a database connection; parent and child
  // each open their own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child stores rows until key 12, where it hangs mid-replicate.
    StudyStore store(file, StudyStore::Mode::open_or_create);
    store.claim(identity_of(d));
    run_shard(ordered_keys(d), store,
              [&](const StudyKey& key, int, const std::atomic<bool>&) {
                // Index 12 is the thirteenth key. With a single worker the twelve before it are
                // stored by the time this one starts.
                if (key == ordered_keys(d)[12]) {
                  // The marker tells the parent that the replicate is in flight, so the kill does
                  // not depend on guessing a delay.
                  write_file(marker, "x");
                  for (;;) pause();
                }
                return stand_in_row(key);
              },
              quiet(1));
    // _exit skips destructors and exit handlers, which would otherwise act on the child's copies
    // of the test's objects. Getting here would also make the WIFSIGNALED check in the parent
    // fail.
    _exit(0);
  }
  // The child is killed and reaped on every path, a failed assertion too.
  struct KilledOnExit {
    pid_t pid;
    int status = 0;
    bool reaped = false;
    // May be called twice, by the test and then by the destructor. The reaped flag makes the
    // second call return the saved status, since after waitpid the pid may belong to another
    // process.
    int kill_and_reap() {
      if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        reaped = true;
      }
      return status;
    }
    ~KilledOnExit() { kill_and_reap(); }
  } guard{child};
  // Polls for at most 2000 times 5 ms, about 10 seconds, before the assertion below gives up.
  for (int i = 0; i < 2000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(marker));
  // The wait also makes sure that the child is gone before its database is opened here.
  ASSERT_TRUE(WIFSIGNALED(guard.kill_and_reap()));

  StudyStore store(file, StudyStore::Mode::open_existing);
  EXPECT_EQ(store.rows().size(), 12u);
  std::atomic<int> remade{0};
  const RunnerOutcome resumed = run_shard(
      ordered_keys(d), store,
      [&](const StudyKey& key, int, const std::atomic<bool>&) {
        remade.fetch_add(1);
        return stand_in_row(key);
      },
      quiet(2));
  EXPECT_EQ(resumed.done, 30);
  // 30 keys less the 12 stored ones: the interrupted key 12 is made again, the earlier ones are
  // not.
  EXPECT_EQ(remade.load(), 18);
  expect_same_rows(store.rows(), one_process_rows(scratch.path() / "whole.db", d));
}

TEST(StudyRunner, AFailingReplicateStopsTheRunWithItsMessage) {
  ScratchDirectory scratch("failing");
  const StudyDefinition d = study();
  StudyStore store(scratch.path() / "r.db", StudyStore::Mode::open_or_create);
  store.claim(identity_of(d));
  const RunnerOutcome outcome = run_shard(
      ordered_keys(d), store,
      [&](const StudyKey& key, int, const std::atomic<bool>&) -> StudyRow {
        // run_shard catches the exception and hands its message back in outcome.error. An ordinary
        // exception is a failure, so stopped stays false, unlike with ReplicateStopped.
        if (key.replicate == 2) throw std::runtime_error("replicate 2 broke");
        return stand_in_row(key);
      },
      quiet(1));
  EXPECT_EQ(outcome.error, "replicate 2 broke");
  EXPECT_FALSE(outcome.stopped);
  // The keys run through all settings of one replicate before the next, so 2 replicates times 6
  // settings are done when the thirteenth key throws. One worker keeps that count exact.
  EXPECT_EQ(outcome.done, 12);  // replicates 0 and 1 of all six settings
}

}  // namespace
