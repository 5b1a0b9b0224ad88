#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace qv {

// Runs tasks on threads that are kept after their task instead of ending:
// a finished thread parks (at most `maxParked` of them) and takes the next
// task, so a server does not create and destroy two threads per connection.
// A thread that finds the park full returns and is joined by a later Run or
// by Stop.
//
// Lifetime: no thread is killed. Stop wakes the parked threads, waits for
// every running task to return and joins every thread; the pool may be used
// again afterwards. The destructor stops the pool.
//
// Threading: Run, Stop and the counts may be called from any thread (Run
// also from a task); Stop must not be called from a task of the same pool.
// Everything below is guarded by `m_mutex`.
class ThreadPool {
 public:
  explicit ThreadPool(std::size_t maxParked);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `task` on a parked thread or, without one, on a new thread. 0, or
  // -1 when no thread could be created (the task is dropped) or the pool is
  // stopping.
  int Run(std::function<void()> task);
  void Stop();

  // Threads that exist (running or parked), and those parked.
  std::size_t ThreadCount();
  std::size_t ParkedCount();

 private:
  struct Worker {
    std::thread thread;
    bool returned = false;  // its loop has left; only joining is left to do
  };

  void Work(Worker* worker, std::function<void()> task);
  // Takes the next task for a thread that has just finished one; false when
  // the thread is to return.
  bool NextTask(std::unique_lock<std::mutex>& lock, std::function<void()>& task);
  void JoinReturned();  // with m_mutex held

  const std::size_t m_maxParked;
  std::mutex m_mutex;
  std::condition_variable m_taskHanded;         // a task queued, or stopping
  std::deque<std::function<void()>> m_tasks;    // handed to parked threads, not yet taken
  std::list<Worker> m_workers;
  std::size_t m_parked = 0;
  bool m_stopping = false;
};

}  // namespace qv
