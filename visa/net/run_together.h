// Runs tasks at once, each on a thread of its own, and returns when all
// have ended; a task whose thread cannot be started runs on the caller's.
// Platform threads, so that nothing here can throw. Header-only: the tool
// uses it too, for its parallel identification of found resources.
#ifndef MORVELT_VISA_RUN_TOGETHER_H
#define MORVELT_VISA_RUN_TOGETHER_H

#include <functional>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace run_together_detail {

#ifdef _WIN32
using ThreadHandle = HANDLE;

inline DWORD WINAPI run_task(void* task) {
  (*static_cast<std::function<void()>*>(task))();
  return 0;
}

inline bool start_thread(std::function<void()>& task, ThreadHandle& thread) {
  thread = ::CreateThread(nullptr, 0, run_task, &task, 0, nullptr);
  return thread != nullptr;
}

inline void join_thread(ThreadHandle thread) {
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
}
#else
using ThreadHandle = pthread_t;

inline void* run_task(void* task) {
  (*static_cast<std::function<void()>*>(task))();
  return nullptr;
}

inline bool start_thread(std::function<void()>& task, ThreadHandle& thread) {
  return pthread_create(&thread, nullptr, run_task, &task) == 0;
}

inline void join_thread(ThreadHandle thread) { pthread_join(thread, nullptr); }
#endif

}  // namespace run_together_detail

inline void run_together(std::vector<std::function<void()>>& tasks) {
  std::vector<run_together_detail::ThreadHandle> threads;
  for (std::function<void()>& task : tasks) {
    run_together_detail::ThreadHandle thread{};
    if (run_together_detail::start_thread(task, thread)) {
      threads.push_back(thread);
    } else {
      task();
    }
  }
  for (run_together_detail::ThreadHandle thread : threads) run_together_detail::join_thread(thread);
}

#endif
