#include "net/thread_pool.h"

#include <exception>
#include <utility>

#include "net/spawn_thread.h"

namespace qv {

ThreadPool::ThreadPool(std::size_t maxParked) : m_maxParked(maxParked) {}

ThreadPool::~ThreadPool() { Stop(); }

int ThreadPool::Run(std::function<void()> task) {
  if (!task) return -1;
  std::unique_lock<std::mutex> hold(m_mutex);
  if (m_stopping) return -1;
  JoinReturned();
  if (m_parked > m_tasks.size()) {
    try {
      m_tasks.push_back(std::move(task));
    } catch (const std::exception&) {
      return -1;
    }
    // Woken after the lock is free, the parked thread need not wait for it.
    hold.unlock();
    m_taskHanded.notify_one();
    return 0;
  }
  try {
    m_workers.emplace_back();
  } catch (const std::exception&) {
    return -1;
  }
  Worker* worker = &m_workers.back();
  // The new thread takes the lock only after this call has released it.
  if (SpawnThread(worker->thread, [this, worker, first = std::move(task)]() mutable {
        Work(worker, std::move(first));
      }) != 0) {
    m_workers.pop_back();
    return -1;
  }
  return 0;
}

void ThreadPool::Work(Worker* worker, std::function<void()> task) {
  std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
  do {
    try {
      task();
    } catch (...) {
      // A failing task ends only itself; the thread stays usable.
    }
    task = nullptr;  // whatever the task holds goes before the thread parks
    lock.lock();
  } while (NextTask(lock, task));
  // NextTask returned false with the lock still held, so the flag is set under it.
  worker->returned = true;
}

bool ThreadPool::NextTask(std::unique_lock<std::mutex>& lock, std::function<void()>& task) {
  if (m_tasks.empty()) {
    if (m_stopping || m_parked >= m_maxParked) return false;
    ++m_parked;
    // A thread finishing another task may take the queued one first, so the condition is tested
    // again on every wake-up.
    m_taskHanded.wait(lock, [this] { return !m_tasks.empty() || m_stopping; });
    --m_parked;
    if (m_tasks.empty()) return false;
  }
  task = std::move(m_tasks.front());
  m_tasks.pop_front();
  lock.unlock();
  return true;
}

void ThreadPool::JoinReturned() {
  for (auto worker = m_workers.begin(); worker != m_workers.end();) {
    if (!worker->returned) {
      ++worker;
      continue;
    }
    // It has left its loop under the lock and no longer needs it.
    worker->thread.join();
    worker = m_workers.erase(worker);
  }
}

void ThreadPool::Stop() {
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stopping = true;
    m_taskHanded.notify_all();
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      // Joining happens outside the lock, which the workers need in order to leave. Splicing keeps
      // the list nodes in place, so each thread's `worker` pointer stays valid.
      workers.splice(workers.end(), m_workers);
      if (workers.empty()) {
        m_stopping = false;
        return;
      }
    }
    for (Worker& worker : workers) worker.thread.join();
    workers.clear();
  }
}

std::size_t ThreadPool::ThreadCount() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_workers.size();
}

std::size_t ThreadPool::ParkedCount() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_parked;
}

}  // namespace qv
