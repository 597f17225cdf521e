#include "estimation/worker_pool.h"

#include <sched.h>

namespace estimator {

namespace {
// Polling covers the gap between two batches of a search (a few
// microseconds of selection and sorting); about 50 microseconds of pause
// instructions, then the thread sleeps, so that a spinner never holds a
// processor that a working thread needs for long.
constexpr int spin_iterations = 2500;

inline void cpu_relax() { __builtin_ia32_pause(); }

template <class Atomic, class Value>
void spin_then_wait_while_equal(const Atomic& a, Value old) {
  for (int i = 0; i < spin_iterations; ++i) {
    if (a.load(std::memory_order_acquire) != old) return;
    cpu_relax();
  }
  while (a.load(std::memory_order_acquire) == old) a.wait(old, std::memory_order_acquire);
}
}  // namespace

int available_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

int resolve_thread_count(int requested) { return requested > 0 ? requested : available_processor_count(); }

WorkerPool::WorkerPool(int thread_count) {
  try {
    for (int t = 1; t < thread_count; ++t) workers_.emplace_back([this, t] { worker_loop(t); });
  } catch (...) {
    stop_workers();  // the threads already started must not outlive a failed construction
    throw;
  }
}

WorkerPool::~WorkerPool() { stop_workers(); }

void WorkerPool::stop_workers() {
  stopping_.store(true, std::memory_order_release);
  round_.fetch_add(1, std::memory_order_acq_rel);
  round_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

void WorkerPool::dispatch_and_wait() {
  const int others = static_cast<int>(workers_.size());
  pending_.store(others, std::memory_order_relaxed);
  round_.fetch_add(1, std::memory_order_release);
  if (others > 0) round_.notify_all();
  invoke_(task_, 0);
  for (int left = pending_.load(std::memory_order_acquire); left != 0;
       left = pending_.load(std::memory_order_acquire)) {
    spin_then_wait_while_equal(pending_, left);
  }
}

void WorkerPool::worker_loop(int index) {
  uint64_t seen = 0;
  for (;;) {
    spin_then_wait_while_equal(round_, seen);
    seen = round_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_acquire)) return;
    invoke_(task_, index);
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    pending_.notify_one();  // the caller may sleep on any count, not only the last
  }
}

}  // namespace estimator
