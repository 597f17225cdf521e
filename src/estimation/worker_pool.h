#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// Persistent worker threads for work that lasts well under a millisecond:
// run(task) calls task(t) for t = 0..thread_count()-1, t = 0 on the calling
// thread, and returns when every call has finished. Workers spin briefly for
// the next task and then sleep, so no thread is created per task.
class WorkerPool {
 public:
  explicit WorkerPool(int thread_count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int thread_count() const { return static_cast<int>(workers_.size()) + 1; }

  template <class Task>
  void run(Task& task) {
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
