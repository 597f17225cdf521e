#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>

#include "cli/command_support.h"
#include "common/message_text.h"
#include "common/scoped_signal.h"
#include "cli/study_commands.h"
#include "estimation/packed_evaluation.h"
#include "estimation/packed_model_rounds.h"
#include "estimation/worker_pool.h"
#include "study/study_definition.h"
#include "study/study_plan.h"
#include "study/study_replicate.h"
#include "study/study_row_check.h"
#include "study/study_runner.h"
#include "study/study_store.h"

namespace estimator {

namespace {

std::atomic<bool> stop_requested{false};
volatile std::sig_atomic_t stop_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void request_stop(int signal) {
  stop_signal = signal;
  stop_requested.store(true);
}

// SIGINT and SIGTERM (a scheduler's time limit) ask the run to stop after
// storing what is finished; the previous handlers come back afterwards.
struct StopSignals {
  ScopedSignalHandler interrupt{SIGINT, request_stop};
  ScopedSignalHandler terminate{SIGTERM, request_stop};
};

StudyIdentity identity_of(const StudyDefinition& definition) {
  // The place the commands after `run` find what the text's digests name:
  // the noise tables' directory, or a PEtab problem's YAML.
  const std::filesystem::path& place = definition.is_petab ? definition.problem_file : definition.noise_directory;
  return {definition.digest, program_version(), definition.normalised_text, place.string()};
}

}  // namespace

namespace {
// Four replicates per processor fill five chains of eight lanes per
// processor each round, which this machine's kernel integrates as one call
// of two chains and one of three, near its best time per lane (a model
// file's module: two calls of two chains and one of one).
constexpr int replicates_per_processor = 4;
}  // namespace

std::string RunCommandOptions::validate() const {
  Shard parsed;
  std::string problem;
  if (!parse_shard(shard, parsed, problem)) return problem;
  return thread_count_problem(threads);
}

int run_study_command(const RunCommandOptions& options) {
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  StudyDefinition definition;
  StudyFileError file_error;
  if (!read_study_file(options.study_file, definition, file_error)) return report_failure(file_error.message());
  Shard shard;
  std::string problem;
  if (!parse_shard(options.shard, shard, problem)) return report_failure(problem);
  const int threads = resolve_thread_count(options.threads);
  // The flag is cleared before the handlers go in, and they go in before
  // the set-up, so that a signal at any moment from here on is heard.
  stop_requested.store(false);
  stop_signal = 0;
  StopSignals signals;
  const std::string shard_name = std::to_string(shard.index) + "/" + std::to_string(shard.count);
  auto stopped_line = [&](int done, int total) {
    std::fprintf(stderr, "%s: stopped by signal %d: %d of %d replicates of shard %s are stored in %s; the same command resumes\n",
                 program, static_cast<int>(stop_signal), done, total, shard_name.c_str(),
                 one_line(options.database.string()).c_str());
    return 128 + (stop_signal != 0 ? static_cast<int>(stop_signal) : SIGTERM);
  };
  try {
    // A study on a model file compiles its module (on first use) before the
    // database is touched: a model that does not build leaves nothing behind.
    std::unique_ptr<ModelModule> module;
    if (definition.model) module = load_study_module(definition);
    StudyStore store(options.database, StudyStore::Mode::open_or_create,
                     options.refuse_linked_database ? StudyStore::Links::refuse : StudyStore::Links::follow);
    store.claim(identity_of(definition));
    // Rows already there must belong to this study's grid and range.
    for (const StudyRow& row : store.rows()) {
      const std::string problem = row_outside_study(definition, row);
      if (!problem.empty()) {
        return report_failure(options.database.string() + ": table replicate, row (" + describe_key(row.key) +
                              "): " + problem);
      }
    }
    // A short lock wait inside SQLite: the runner waits for a lock itself,
    // hearing a stop request between tries.
    store.set_busy_timeout(200);
    const std::vector<StudyKey> keys = keys_of_shard(definition, shard);
    const auto stored_keys = store.stored_keys();
    size_t to_run = 0;
    for (const StudyKey& key : keys) to_run += stored_keys.count(StudyStore::tuple_of(key)) == 0 ? 1 : 0;
    // A read-only database is found before any replicate is computed; a
    // complete one needs no write, and gives its figures all the same.
    if (to_run > 0) store.check_writable();
    if (stop_requested.load()) return stopped_line(static_cast<int>(keys.size() - to_run), static_cast<int>(keys.size()));

    // Several replicates per processor run side by side, each search on its
    // own thread, and the group integrates their batches together: the
    // processors then keep several independent chains in flight at once.
    // Neither outnumbers the keys left to run, so each thread has work.
    // The built-in model and a model file's rk4 module pack their lanes; a
    // cvodes model integrates one individual at a time, and a model file's
    // study without genetic searches has nothing to pack: one replicate per
    // processor.
    const int evaluation_threads = threads_for_keys(threads, to_run);
    const bool builtin_model = !definition.model && !definition.is_petab;
    const bool searches = std::any_of(definition.estimators.begin(), definition.estimators.end(), [](Estimator e) {
      return e == Estimator::genetic || e == Estimator::refined;
    });
    const bool packed_model = definition.model && module != nullptr && searches;
    const int replicate_workers =
        !builtin_model && !packed_model
            ? threads_for_keys(threads, to_run)
            : threads_for_keys(static_cast<int64_t>(threads) * replicates_per_processor, to_run);
    std::unique_ptr<PackedEvaluationGroup> group;
    std::unique_ptr<ModelPackedEvaluationGroup> model_group;
    if (builtin_model) group = std::make_unique<PackedEvaluationGroup>(evaluation_threads);
    if (packed_model) model_group = std::make_unique<ModelPackedEvaluationGroup>(evaluation_threads);
    StudyReplicates replicates(definition, replicate_workers, module.get());
    if (group) replicates.base_settings().make_evaluator = group->evaluator_factory();
    if (model_group) replicates.model_base_settings().make_evaluator = model_group->evaluator_factory();
    if (stop_requested.load()) return stopped_line(static_cast<int>(keys.size() - to_run), static_cast<int>(keys.size()));

    RunnerSettings settings;
    settings.threads = replicate_workers;
    settings.stop = &stop_requested;
    settings.progress_stream = stderr;
    settings.progress_terminal = isatty(fileno(stderr)) != 0;
    const RunnerOutcome outcome = run_shard(
        keys, store,
        [&](const StudyKey& key, int worker, const std::atomic<bool>& stop) { return replicates.run(key, worker, stop); },
        settings);
    const std::string stored = std::to_string(outcome.done) + " of " + std::to_string(outcome.shard_total) +
                               " replicates of shard " + std::to_string(shard.index) + "/" +
                               std::to_string(shard.count) + " are stored in " + options.database.string();
    if (!outcome.error.empty()) {
      report_failure(outcome.error);
      std::fprintf(stderr, "%s: %s; the same command resumes once the cause is mended\n", program,
                   one_line(stored).c_str());
      return 1;
    }
    if (outcome.stopped) return stopped_line(outcome.done, outcome.shard_total);
    std::fprintf(stderr, "%s: done: %s\n", program, one_line(stored).c_str());
    return 0;
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

}  // namespace estimator
