#pragma once

#include <exception>
#include <thread>
#include <vector>

namespace estimator {

// Calls work(t) for t = 0..count-1, t = 0 on the calling thread and each
// other on a thread of its own, and returns once every call has returned.
// If a thread cannot be started, the calls already started are joined
// before the failure (std::system_error) is rethrown, so no running thread
// outlives the caller's frame and none is destroyed joinable. `work` must
// not throw: it runs on threads that have no one to catch for them.
template <class Work>
void run_on_threads(int count, Work&& work) {
  static_assert(noexcept(work(0)), "the work of run_on_threads must be noexcept");
  std::vector<std::thread> started;
  std::exception_ptr failure;
  try {
    if (count > 1) started.reserve(static_cast<size_t>(count - 1));
    for (int t = 1; t < count; ++t) started.emplace_back([&work, t] { work(t); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) work(0);
  for (auto& thread : started) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace estimator
