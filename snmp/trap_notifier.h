#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>

#include "common/critical_lock.h"
#include "console/config_store.h"
#include "console/settings_layout.h"
#include "console/trap_control.h"
#include "snmp/trap_sender.h"

namespace qv {

class ServiceMetrics;

// Turns controller events into SNMPv2c traps: up to three destinations and
// a set of level bits, loaded from the main settings file at start and
// changed by the SNMP page while the service runs.
//
// Threading: every public operation may be called from any thread. One lock
// (m_lock) guards the level bits, the destinations, the community and the
// enterprise number; SendTrap holds it from the level check until the last
// destination has been sent to. No other lock is taken while it is held
// (the settings store is read before it is taken).
class TrapNotifier : public TrapControl {
 public:
  // `store`, `sender` and `out` must outlive the notifier. Console lines go
  // to `out`.
  TrapNotifier(ConfigStore& store, TrapSender& sender,
               std::ostream& out = std::cout);

  // Reads the community, the enterprise number, the level bits and the
  // three destinations from the store and applies them, printing a
  // set-trap-client line for each destination.
  void LoadSettings();

  int SetTrapClient(int index, const char* address, uint16_t port,
                    const char* community) override;
  void SetLevelFlags(uint8_t flags) override;
  // Sends one event, `level` being its level letter ('I', 'W' or 'E'), to
  // every valid destination when the level's bit is set.
  void SendTrap(int level, const char* text);
  int SendTestTrap(const std::string& text) override;
  // Where each trap sent or failed is counted by destination (must outlive
  // the notifier); set before the first trap.
  void SetMetrics(ServiceMetrics* metrics) { m_metrics = metrics; }

 private:
  struct Destination {
    bool isValid = false;
    TrapTarget target;
  };

  // How many destinations the trap reached; called with m_lock held.
  int SendToAllLocked(std::string_view text);
  void WriteLine(std::string_view line);

  ConfigStore& m_store;
  TrapSender& m_sender;
  std::ostream& m_out;
  ServiceMetrics* m_metrics = nullptr;  // written before the first trap only

  CriticalLock m_lock;  // guards everything below
  uint8_t m_levelFlags = 0;
  std::array<Destination, settings::kTrapDestinationCount> m_destinations;
  std::string m_community = settings::kDefaultTrapCommunity;
  uint32_t m_enterprise = settings::kDefaultTrapEnterprise;
};

}  // namespace qv
