/*
 * Carries out the commands of the study program: running a shard into a database, merging
 * databases, printing results and writing one replicate's inputs back to files. Results go to
 * standard output and messages to standard error, so output can be piped. The commands return the
 * process's exit code and turn an exception from their main work into a message and code 1. Those
 * that need the study's definition after a run rebuild it from the text kept in the database, not
 * from the study file. The run shares its stop flag with a signal handler through globals.
 */
#include "study/study_commands.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "estimation/packed_evaluation.h"
#include "estimation/worker_pool.h"
#include "study/study_definition.h"
#include "study/study_replicate.h"
#include "study/study_runner.h"
#include "study/study_store.h"
#include "study/study_summary.h"

namespace {

constexpr const char* program = "estimator-study";

// The flag is handed to the runner, whose threads may read it while the handler writes it. The
// signal number is needed only afterwards, for the message and the exit code.
std::atomic<bool> stop_requested{false};
volatile std::sig_atomic_t stop_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Does nothing but two stores, because little else is allowed inside a signal handler. The number
// goes first, so that it is there once the flag is seen.
void request_stop(int signal) {
  stop_signal = signal;
  stop_requested.store(true);
}

// SIGINT and SIGTERM (a scheduler's time limit) ask the run to stop after
// storing what is finished; the previous handlers come back afterwards.
class StopSignals {
 public:
  // The zeroed flags leave out SA_RESTART, so a blocking system call may return early with EINTR
  // when one of these signals arrives.
  StopSignals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_int_);
    sigaction(SIGTERM, &action, &previous_term_);
  }
  ~StopSignals() {
    sigaction(SIGINT, &previous_int_, nullptr);
    sigaction(SIGTERM, &previous_term_, nullptr);
  }

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

// merge_command compares the first two fields to tell studies apart; open_study_results rebuilds
// the definition from the last two.
StudyIdentity identity_of(const StudyDefinition& definition) {
  return {definition.digest, program_version(), definition.normalised_text, definition.noise_directory.string()};
}

std::string exact_lines(const double* values, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += exact_number(values[i]) + "\n";
  return text;
}

}  // namespace

// Returns the exit code 1, so a command can report and leave in one statement.
int report_failure(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return 1;
}

// Writes a sibling file ending in ".partial" and renames it over the target. Both are in one
// directory, so the rename replaces the target in one step and a reader finds the old content or
// the new, not half of it. Returns an empty string on success and the message otherwise.
std::string write_file_atomically(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::path temporary = file;
  temporary.replace_filename(file.filename().string().append(".partial"));
  std::FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return file.string() + ": cannot write: " + std::strerror(errno);
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  // Buffered bytes may reach the disk only at the close, so a full disk can show up here after a
  // fwrite that seemed complete. The file is closed even when the write failed.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    std::remove(temporary.c_str());
    return file.string() + ": cannot write (disk full?)";
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) {
    std::remove(temporary.c_str());
    return file.string() + ": cannot write: " + error.message();
  }
  return {};
}

namespace {
// Four replicates per processor fill five chains of eight lanes per
// processor each round, which this machine's kernel integrates as one call
// of two chains and one of three, near its best time per lane.
constexpr int replicates_per_processor = 4;
}  // namespace

int run_study_command(const RunCommandOptions& options) {
  StudyDefinition definition;
  StudyFileError file_error;
  if (!read_study_file(options.study_file, definition, file_error)) return report_failure(file_error.message());
  Shard shard;
  std::string problem;
  if (!parse_shard(options.shard, shard, problem)) return report_failure(problem);
  // Zero or a negative number means all available processors.
  const int threads = options.threads > 0 ? options.threads : available_processor_count();
  try {
    StudyStore store(options.database, StudyStore::Mode::open_or_create);
    // Comes before the replicates are set up, so an exception here ends the command before any of
    // them has run.
    store.claim(identity_of(definition));
    // Several replicates per processor run side by side, each search on its
    // own thread, and the group integrates their batches together: the
    // processors then keep several independent chains in flight at once.
    const int replicate_workers = threads * replicates_per_processor;
    // Declared before the replicates, and so destroyed after them, because they hold evaluators'
    // factories that come from it.
    PackedEvaluationGroup group(threads);
    StudyReplicates replicates(definition, replicate_workers);
    replicates.base_settings().make_evaluator = group.evaluator_factory();
    const std::vector<StudyKey> keys = keys_of_shard(ordered_keys(definition), shard);

    StopSignals signals;
    // The flag is global, so a stop left over from an earlier run in the same process would end
    // this one at once.
    stop_requested.store(false);
    RunnerSettings settings;
    // Must equal the count given to StudyReplicates above, since the runner's worker numbers are
    // passed on to replicates.run.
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
    // Tested before the stop, so a run that was both stopped and broken reports the error and
    // returns 1.
    if (!outcome.error.empty()) {
      report_failure(outcome.error);
      std::fprintf(stderr, "%s: %s; the same command resumes once the cause is mended\n", program, stored.c_str());
      return 1;
    }
    if (outcome.stopped) {
      std::fprintf(stderr, "%s: stopped by signal %d: %s; the same command resumes\n", program,
                   static_cast<int>(stop_signal), stored.c_str());
      // Follows the shell's convention of 128 plus the signal number: 130 for SIGINT, 143 for
      // SIGTERM. SIGTERM stands in when no number was recorded.
      return 128 + (stop_signal != 0 ? static_cast<int>(stop_signal) : SIGTERM);
    }
    std::fprintf(stderr, "%s: done: %s\n", program, stored.c_str());
    return 0;
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

// Goes through the shards twice: first to compare their identities, then to copy their rows.
int merge_command(const std::filesystem::path& merged, const std::vector<std::filesystem::path>& shards) {
  try {
    // Every shard must belong to one study before anything is merged.
    std::string digest, version, first;
    for (const auto& shard : shards) {
      const StudyStore store(shard, StudyStore::Mode::open_existing);
      // A shard without an identity has nothing to compare, but the second pass still hands it to
      // merge_from.
      if (!store.has_identity()) continue;
      // The first shard that has an identity sets the digest and version that the later ones must
      // match.
      if (digest.empty()) {
        digest = store.identity().digest;
        version = store.identity().program_version;
        first = shard.string();
      } else if (store.identity().digest != digest || store.identity().program_version != version) {
        return report_failure(shard.string() + ": belongs to another study than " + first + "; nothing merged");
      }
    }
    // Opened only after the check, so shards that do not match leave no new merged file behind.
    StudyStore target(merged, StudyStore::Mode::open_or_create);
    int added = 0;
    for (const auto& shard : shards) added += target.merge_from(shard);
    std::fprintf(stderr, "%s: merged %d new rows into %s (%zu rows in all)\n", program, added,
                 merged.string().c_str(), target.stored_keys().size());
    return 0;
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

// Fills the caller's store and definition. It reports failure by throwing StoreError, so it must
// be called inside the try block of a command.
void open_study_results(const std::filesystem::path& database, std::unique_ptr<StudyStore>& store,
                        StudyDefinition& definition, bool check_noise_files) {
  store = std::make_unique<StudyStore>(database, StudyStore::Mode::open_existing);
  if (!store->has_identity()) throw StoreError(database.string() + ": the study holds no rows yet");
  StudyFileError error;
  if (!definition_from_normalised_text(store->identity().normalised_text, store->identity().noise_directory,
                                       check_noise_files, definition, error)) {
    throw StoreError(database.string() + ": " + error.problem);
  }
}

int summary_command(const std::filesystem::path& database, bool csv) {
  try {
    std::unique_ptr<StudyStore> store;
    StudyDefinition definition;
    // The noise files are not checked, so a summary can be made where they are absent.
    open_study_results(database, store, definition, false);
    const auto rows = store->rows();
    // Separate from the identity test in open_study_results: a run claims the database before it
    // stores its first replicate.
    if (rows.empty()) return report_failure(database.string() + ": the study holds no rows yet");
    const auto summaries = summarise(rows, definition.exact_parameters);
    if (csv) {
      print_summary_csv(stdout, summaries);
    } else {
      print_summary_table(stdout, summaries);
    }
    // Output is buffered, so a closed pipe or a full disk may show only at this flush. Without it
    // the command could return 0 for lost output.
    return std::fflush(stdout) == 0 ? 0 : report_failure("cannot write to standard output");
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

int export_command(const std::filesystem::path& database, bool with_timing) {
  try {
    // Needs no definition, so unlike the summary it does not demand an identity or any rows.
    const StudyStore store(database, StudyStore::Mode::open_existing);
    print_rows_csv(stdout, store.rows(), with_timing);
    return std::fflush(stdout) == 0 ? 0 : report_failure("cannot write to standard output");
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

int reproduce_command(const ReproduceOptions& options) {
  try {
    std::unique_ptr<StudyStore> store;
    StudyDefinition definition;
    open_study_results(options.database, store, definition, true);
    // Levels are compared as exact doubles, so the option must parse to the very value in the
    // definition. Replicates count from 0: with 100 of them, 99 is the last.
    const bool known = std::find(definition.noise_levels.begin(), definition.noise_levels.end(), options.level) !=
                           definition.noise_levels.end() &&
                       std::find(definition.measurement_counts.begin(), definition.measurement_counts.end(),
                                 options.count) != definition.measurement_counts.end() &&
                       options.replicate >= 0 && options.replicate < definition.replicates;
    if (!known) {
      return report_failure(options.database.string() + ": the study has no key (level " + exact_number(options.level) +
                  ", count " + std::to_string(options.count) + ", replicate " + std::to_string(options.replicate) + ")");
    }
    StudyReplicates replicates(definition, 1);
    ExperimentInputs inputs;
    const StudyKey key{options.level, options.count, options.replicate};
    // Worker 0 is the only one, as the object was built for a single worker.
    replicates.make_inputs(key, 0, inputs);

    // The level only selects a noise file: a table of any level is written
    // to the file of a level that has one.
    const int file_level = options.level == 10.0 ? 10 : options.level == 15.0 ? 15 : 5;
    // Level 7.5 has no file of its own, so its table goes to Noise_5.txt and the header says 5.
    // Without noise rows the header says 0 and the three noise files stay empty.
    const int written_level = inputs.noise.empty() ? 0 : file_level;
    std::string table;
    for (const noise_row& row : inputs.noise) {
      table += exact_number(row[0]) + " " + exact_number(row[1]) + " " + exact_number(row[2]) + " " +
               exact_number(row[3]) + "\n";
    }
    std::error_code error;
    // A directory that already exists is no error here.
    std::filesystem::create_directories(options.directory, error);
    if (error) return report_failure(options.directory.string() + ": cannot create: " + error.message());
    // The noise files that are not selected are written too, as empty files, so tables from an
    // earlier use of the same directory do not remain.
    const std::pair<const char*, std::string> files[] = {
        {"initial_data.txt", exact_lines(inputs.initial_state.data(), state_size)},
        {"exact_parameters.txt", exact_lines(inputs.exact_parameters.data(), parameter_count)},
        {"Noise_measurements.txt", std::to_string(written_level) + " " + std::to_string(options.count) + "\n"},
        {"Noise_5.txt", written_level == 5 ? table : ""},
        {"Noise_10.txt", written_level == 10 ? table : ""},
        {"Noise_15.txt", written_level == 15 ? table : ""},
    };
    // Each file is replaced on its own. A failure ends the loop and leaves the files already
    // written in place.
    for (const auto& [name, content] : files) {
      const std::string problem = write_file_atomically(options.directory / name, content);
      if (!problem.empty()) return report_failure(problem);
    }
    // Depends on the definition and the replicate alone, so replicates with the same number share
    // a seed across levels and counts.
    const int32_t seed = search_seed(definition, options.replicate);
    // The seed is the only thing on standard output, so a script can capture it directly.
    std::printf("%d\n", static_cast<int>(seed));
    std::fprintf(stderr, "%s: wrote %s; estimator_with_seed %s %d repeats the replicate\n", program,
                 options.directory.string().c_str(), options.directory.string().c_str(), static_cast<int>(seed));
    return std::fflush(stdout) == 0 ? 0 : report_failure("cannot write to standard output");
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}
