#include "emulator/pending_events.h"

#include <utility>

namespace qv {

void PendingEvents::Push(Event event) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back(std::move(event));
}

std::optional<PendingEvents::Event> PendingEvents::Pop(uint32_t controller) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->controller == controller) {
      Event event = std::move(*it);
      events_.erase(it);
      return event;
    }
  }
  return std::nullopt;
}

size_t PendingEvents::Size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_.size();
}

PendingEvents& ProcessPendingEvents() {
  static PendingEvents events;
  return events;
}

}  // namespace qv
