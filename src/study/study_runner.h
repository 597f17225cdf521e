#pragma once

#include <atomic>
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
  std::FILE* progress_stream = stderr;
  bool progress_terminal = false;
};

struct RunnerOutcome {
  int shard_total = 0;  // keys of the shard
  int done = 0;         // of them stored, before and during this run
  bool stopped = false; // the stop request ended the run early
  std::string error;    // a replicate or the store failed; empty otherwise
};

// Runs every key of `keys` (one shard's) that the store does not hold yet,
// on `threads` workers, storing each row in its own transaction as it
// finishes. Returns early, with what is stored kept, on a stop request or
// the first error.
RunnerOutcome run_shard(const std::vector<StudyKey>& keys, StudyStore& store, const ReplicateFunction& replicate,
                        const RunnerSettings& settings);

}  // namespace estimator
