#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

// Events raised on the emulated controllers (through the built-in web page or
// by other means), kept until the event service hands them out.
//
// Threading: any thread; `m_mutex` guards the queue.
class PendingEvents {
 public:
  struct Event {
    uint32_t controller = 0;  // ordinal of the controller in the layout
    char level = 'I';         // 'I', 'W' or 'E'
    std::string text;
    uint32_t packedDate = 0;  // when it was raised, see PackDate
  };

  // Events kept at most; the oldest goes when a new one would exceed it.
  static constexpr size_t kCapacity = 256;

  void Push(Event event);
  // The oldest event of `controller`, removed from the queue.
  std::optional<Event> Pop(uint32_t controller);
  size_t Size() const;

 private:
  mutable std::mutex m_mutex;
  std::deque<Event> m_events;
};

}  // namespace qv
