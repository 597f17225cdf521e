#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "study/study_plan.h"
#include "study/study_row.h"
#include "study/study_store.h"

namespace estimator {

// Thrown by a replicate that noticed the stop request; the replicate's row
// is then not stored.
struct ReplicateStopped {};

// Computes the row of one key on worker `worker` (0 .. threads-1); may
// throw ReplicateStopped once `stop` is set.
using ReplicateFunction = std::function<StudyRow(const StudyKey& key, int worker, const std::atomic<bool>& stop)>;

struct RunnerSettings {
  int threads = 1;
  std::atomic<bool>* stop = nullptr;  // set (by a signal handler, say) to stop early
  std::FILE* progress_stream = stderr;  // null: no progress and no lock messages
  bool progress_terminal = false;
  // While another connection holds the database lock, a finished row waits
  // for it (never dropped) and a line says so this often.
  std::chrono::steady_clock::duration lock_message_interval = std::chrono::seconds(10);
};

struct RunnerOutcome {
  int shard_total = 0;  // keys of the shard
  int done = 0;         // of them in the database at the end (by any run)
  bool stopped = false; // the stop request ended the run early
  std::string error;    // a replicate or the store failed; empty otherwise
};

// The threads a run starts for `wanted`: never more than the keys it has
// left to run, and at least one.
int threads_for_keys(int64_t wanted, size_t keys_to_run);

// Runs every key of `keys` (one shard's) that the store does not hold yet,
// on `threads` workers (never more than there are such keys), storing each
// row in its own transaction as it finishes: a row that another run stored
// meanwhile with the same results counts as stored, and a locked database
// is waited for. Returns early, with what is stored kept, on a stop request
// or the first error.
RunnerOutcome run_shard(const std::vector<StudyKey>& keys, StudyStore& store, const ReplicateFunction& replicate,
                        const RunnerSettings& settings);

}  // namespace estimator
