#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qv {

// Lets at most a fixed number of threads through at once; the others wait
// their turn. For work that takes much memory or processor time per call
// (password hashing), so that a flood of callers runs it a few at a time
// instead of all at once.
//
// A mutex and a condition rather than std::counting_semaphore, whose
// waiting rests on std::atomic::wait.
//
// Threading: any thread may pass; the gate must outlive every Pass.
class CountingGate {
 public:
  // `limit` threads at once (at least 1).
  explicit CountingGate(std::size_t limit);
  CountingGate(const CountingGate&) = delete;
  CountingGate& operator=(const CountingGate&) = delete;

  // Holds one of the gate's places from construction (waiting for one when
  // all are taken) to destruction.
  class Pass {
   public:
    explicit Pass(CountingGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    CountingGate& m_gate;
  };

  // How many threads are through the gate now.
  std::size_t Inside();

 private:
  void Enter();
  void Leave();

  const std::size_t m_limit;
  std::mutex m_mutex;  // guards m_inside
  std::condition_variable m_placeFree;
  std::size_t m_inside = 0;
};

}  // namespace qv
