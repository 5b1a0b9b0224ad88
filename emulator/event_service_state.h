#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "emulator/pending_events.h"

namespace qv {

// What every controller's event service shares with the control commands:
// the token the open record must carry, the queue of raised events, and the
// fault the services are to play.
//
// Threading: any thread; `m_mutex` guards the fault.
class EventServiceState {
 public:
  enum class Fault {
    kNone,
    kStuck,       // every READ BUFFER moves 0 bytes
    kShort,       // a reply record claims fewer bytes moved than it has
    kWrongMagic,  // reply records carry "QVR_STOR"
  };

  // `events` must outlive the state.
  EventServiceState(std::string token, PendingEvents& events)
      : m_token(std::move(token)), m_events(events) {}

  const std::string& Token() const { return m_token; }
  PendingEvents& Events() { return m_events; }

  void SetFault(Fault fault, uint32_t shortBytes = 0) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_fault = fault;
    m_shortBytes = shortBytes;
  }
  Fault CurrentFault(uint32_t* shortBytes = nullptr) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (shortBytes != nullptr) *shortBytes = m_shortBytes;
    return m_fault;
  }

 private:
  const std::string m_token;
  PendingEvents& m_events;
  mutable std::mutex m_mutex;
  Fault m_fault = Fault::kNone;
  uint32_t m_shortBytes = 0;
};

}  // namespace qv
