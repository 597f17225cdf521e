#include "study/study_runner.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "estimation/thread_group.h"
#include "study/progress.h"

namespace estimator {

namespace {

// Stores `row`, waiting as long as another connection holds the lock, with
// a line every `interval`; false when a stop request ends the wait.
bool store_waiting_for_lock(StudyStore& store, const StudyRow& row, const std::atomic<bool>& stop,
                            const RunnerSettings& settings) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto last_line = started;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    try {
      store.insert(row);
      return true;
    } catch (const StoreBusy&) {
      if (stop.load()) return false;
      const auto now = Clock::now();
      if (now - last_line >= settings.lock_message_interval && settings.progress_stream != nullptr) {
        const double waited = std::chrono::duration<double>(now - started).count();
        std::fprintf(settings.progress_stream,
                     "waiting for the database lock (%s so far): another program holds %s\n",
                     format_duration(waited).c_str(), store.file().string().c_str());
        std::fflush(settings.progress_stream);
        last_line = now;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
  }
}

}  // namespace

int threads_for_keys(int64_t wanted, size_t keys_to_run) {
  const int64_t keys = static_cast<int64_t>(std::min<size_t>(keys_to_run, 1u << 30));
  return static_cast<int>(std::max<int64_t>(1, std::min(wanted, keys)));
}

RunnerOutcome run_shard(const std::vector<StudyKey>& keys, StudyStore& store, const ReplicateFunction& replicate,
                        const RunnerSettings& settings) {
  RunnerOutcome outcome;
  outcome.shard_total = static_cast<int>(keys.size());
  const auto stored = store.stored_keys();
  std::vector<StudyKey> pending;
  for (const StudyKey& key : keys) {
    if (stored.count(StudyStore::tuple_of(key)) == 0) pending.push_back(key);
  }
  outcome.done = outcome.shard_total - static_cast<int>(pending.size());

  std::atomic<bool> local_stop{false};
  std::atomic<bool>& stop = settings.stop != nullptr ? *settings.stop : local_stop;
  std::atomic<bool> failed{false};
  std::atomic<size_t> next{0};
  std::mutex store_mutex;  // guards the store, the progress and the outcome
  // No stream, no progress (as for the lock's messages).
  std::optional<Progress> progress;
  if (settings.progress_stream != nullptr) {
    progress.emplace(settings.progress_stream, settings.progress_terminal, outcome.shard_total, outcome.done,
                     "replicates");
  }

  auto work = [&](int worker) noexcept {
    for (;;) {
      if (stop.load() || failed.load()) return;
      const size_t i = next.fetch_add(1);
      if (i >= pending.size()) return;
      try {
        const StudyRow row = replicate(pending[i], worker, stop);
        const std::lock_guard<std::mutex> lock(store_mutex);
        if (!store_waiting_for_lock(store, row, stop, settings)) return;
        ++outcome.done;
        if (progress) progress->advance();
      } catch (const ReplicateStopped&) {
        return;
      } catch (const std::exception& e) {
        const std::lock_guard<std::mutex> lock(store_mutex);
        if (outcome.error.empty()) outcome.error = e.what();
        failed.store(true);
        stop.store(true);  // the other workers abandon their replicates
        return;
      }
    }
  };
  const int threads = threads_for_keys(settings.threads, pending.size());
  run_on_threads(threads, work);
  if (progress) progress->finish();
  // What the database holds, not what this run believes: another run may
  // have stored keys too, and a commit that reported an error may have
  // landed all the same.
  try {
    const auto now_stored = store.stored_keys();
    int in_database = 0;
    for (const StudyKey& key : keys) in_database += static_cast<int>(now_stored.count(StudyStore::tuple_of(key)));
    outcome.done = in_database;
  } catch (const std::exception&) {
    // The count this run kept stands.
  }
  outcome.stopped = outcome.error.empty() && stop.load() && outcome.done < outcome.shard_total;
  return outcome;
}

}  // namespace estimator
