#include "study/study_runner.h"

#include <mutex>

#include "estimation/thread_group.h"
#include "study/progress.h"

namespace estimator {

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
  Progress progress(settings.progress_stream, settings.progress_terminal, outcome.shard_total, outcome.done,
                    "replicates");

  auto work = [&](int worker) noexcept {
    for (;;) {
      if (stop.load() || failed.load()) return;
      const size_t i = next.fetch_add(1);
      if (i >= pending.size()) return;
      try {
        const StudyRow row = replicate(pending[i], worker, stop);
        const std::lock_guard<std::mutex> lock(store_mutex);
        store.insert(row);
        ++outcome.done;
        progress.advance();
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
  const int threads = std::max(1, std::min<int>(settings.threads, static_cast<int>(pending.size())));
  run_on_threads(threads, work);
  progress.finish();
  outcome.stopped = outcome.error.empty() && stop.load() && outcome.done < outcome.shard_total;
  return outcome;
}

}  // namespace estimator
