#include "emulator/pending_events.h"

#include <utility>

namespace qv {

void PendingEvents::Push(Event event) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // The front entry goes whichever controller it belongs to, so one busy controller can push out
  // the events of another.
  if (m_events.size() >= kCapacity) m_events.pop_front();
  m_events.push_back(std::move(event));
}

std::optional<PendingEvents::Event> PendingEvents::Pop(uint32_t controller) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // New events join at the back, so the first match from the front is the oldest.
  for (auto it = m_events.begin(); it != m_events.end(); ++it) {
    if (it->controller == controller) {
      Event event = std::move(*it);
      m_events.erase(it);
      return event;
    }
  }
  return std::nullopt;
}

size_t PendingEvents::Size() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_events.size();
}

}  // namespace qv
