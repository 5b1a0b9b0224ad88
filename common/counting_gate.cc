#include "common/counting_gate.h"

#include <algorithm>

namespace qv {

CountingGate::CountingGate(std::size_t limit) : m_limit(std::max<std::size_t>(limit, 1)) {}

CountingGate::Pass::Pass(CountingGate& gate) : m_gate(gate) { m_gate.Enter(); }

CountingGate::Pass::~Pass() { m_gate.Leave(); }

std::size_t CountingGate::Inside() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_inside;
}

void CountingGate::Enter() {
  std::unique_lock<std::mutex> hold(m_mutex);
  m_placeFree.wait(hold, [this] { return m_inside < m_limit; });
  ++m_inside;
}

void CountingGate::Leave() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    --m_inside;
  }
  m_placeFree.notify_one();
}

}  // namespace qv
