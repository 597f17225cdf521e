#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace estimator {

// Persistent worker threads for work that lasts well under a millisecond:
// run(task) calls task(t) for t = 0..thread_count()-1, t = 0 on the calling
// thread, and returns when every call has finished. Workers spin briefly for
// the next task and then sleep, so no thread is created per task.
//
// A task must be noexcept: an exception would unwind the caller's frame
// while the workers still run the task, so run() refuses any other.
// Thread safety: one thread at a time may call run(); the workers touch
// only the task they are handed, between its dispatch and their count-down.
class WorkerPool {
 public:
  explicit WorkerPool(int thread_count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int thread_count() const { return static_cast<int>(workers_.size()) + 1; }

  template <class Task>
  void run(Task& task) {
    static_assert(noexcept(task(0)), "a WorkerPool task must be noexcept");
    task_ = &task;
    invoke_ = [](void* t, int index) { (*static_cast<Task*>(t))(index); };
    dispatch_and_wait();
  }

 private:
  void dispatch_and_wait();
  void stop_workers();
  void worker_loop(int index);

  void* task_ = nullptr;
  void (*invoke_)(void*, int) = nullptr;
  std::atomic<uint64_t> round_{0};
  std::atomic<int> pending_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

// The processors this process may run on (at least 1).
int available_processor_count();

// A thread count as every option takes it: `requested` when positive,
// otherwise (0) one per available processor.
int resolve_thread_count(int requested);

}  // namespace estimator
