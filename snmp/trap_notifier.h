#pragma once

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/alert_event.h"
#include "common/critical_lock.h"
#include "console/config_store.h"
#include "console/secret_sealer.h"
#include "console/settings_layout.h"
#include "console/trap_control.h"
#include "platform/clock.h"
#include "snmp/inform_queue.h"
#include "snmp/trap_sender.h"

namespace qv {

class ServiceMetrics;

// Turns controller events into SNMPv2c traps: up to three destinations and
// a set of level bits, loaded from the main settings file at start and
// changed by the SNMP page while the service runs.
//
// Every trap carries sysUpTime.0 (the time since the notifier was made,
// which is the service's start), snmpTrapOID.0 and sysDescr.0 (the whole
// line), then the objects of the trap MIB: the level, the controller
// number, the time and the text alone (see QVRLBN-TRAP-MIB.txt).
//
// A destination of the kind "v2c-inform" gets InformRequests instead: each
// is queued for the destination's own sender thread (InformQueue), which
// repeats it until it is acknowledged, so that sending never waits.
//
// Threading: every public operation may be called from any thread. One lock
// (m_lock) guards the level bits, the destinations, the community and the
// enterprise number; SendTrap holds it from the level check until the last
// destination has been sent to (or its inform queued). While it is held only
// an inform queue's lock, m_outMutex (the console stream's, also taken by
// the queues' threads) and the sender's own are taken; the settings store is
// read and written (the engine ID) without it.
class TrapNotifier : public TrapControl {
 public:
  // `store`, `sender`, `out` and `clock` must outlive the notifier. Console
  // lines go to `out`; `clock` measures sysUpTime.0 from now.
  TrapNotifier(ConfigStore& store, TrapSender& sender,
               std::ostream& out = std::cout, Clock& clock = Clock::Real(),
               InformQueue::Timing informTiming = {});

  // Reads the community, the enterprise number, the level bits and the
  // three destinations (with their own communities) from the store and
  // applies them, printing a set-trap-client line for each destination.
  void LoadSettings();

  int SetTrapClient(int index, const char* address, uint16_t port,
                    const char* community) override;
  void SetLevelFlags(uint8_t flags) override;
  int SetTrapKind(int index, const std::string& kind) override;
  int SetUsm(int index, const std::string& user, const std::string& auth,
             const std::string& authPassPhrase, const std::string& privPassPhrase) override;
  // Opens the stored SNMPv3 pass phrases at LoadSettings (must outlive the
  // notifier; without one, SNMPv3 destinations are not loaded).
  void SetSealer(SecretSealer* sealer) { m_sealer = sealer; }
  // The engine ID of this service's SNMPv3 traps, made (and stored) at the
  // first use.
  std::string EngineId();
  void SetCommunity(const std::string& community) override;
  void SetDestinationCommunity(int index, const std::string& community) override;
  // Informs of destination `index` (1 to 3) not yet acknowledged nor given up.
  std::size_t PendingInforms(int index);
  // Sends one alert to every valid destination when the bit of its level
  // letter ('I', 'W' or 'E') is set.
  void SendAlert(const AlertEvent& alert);
  // SendAlert of an alert of no controller, at the present time (UTC), whose
  // line and text are both `text`.
  void SendTrap(int level, const char* text);
  // An information alert of no controller, whatever the level bits.
  int SendTestTrap(const std::string& text) override;
  // Where each trap sent or failed is counted by destination (must outlive
  // the notifier); set before the first trap.
  void SetMetrics(ServiceMetrics* metrics) { m_metrics = metrics; }

  // The trap's objects after sysDescr.0 for `alert`: level, controller,
  // time (DateAndTime) and text, under `enterprise`.
  static std::vector<TrapBinding> AlertBindings(const AlertEvent& alert, uint32_t enterprise);
  // RFC 2579 DateAndTime: 8 octets, or 11 with the zone when it is UTC.
  static std::string DateAndTime(const AlertTime& time);

 private:
  struct Destination {
    bool isValid = false;
    bool ownCommunity = false;  // SetTrapClient named one, or one of its own is set
    TrapTarget target;
  };
  struct Mode {
    TrapKind kind = TrapKind::kTrap;
    bool isV3 = false;
  };

  void LoadUsm(int index, const char* path);
  // The destination's own community, stored sealed; empty when none.
  std::string LoadCommunity(int index, const char* path);
  // The stored engine ID, or a new one stored; called without m_lock.
  std::string LoadOrMakeEngineId();

  // How many destinations the trap reached; called with m_lock held.
  int SendToAllLocked(const AlertEvent& alert);
  void QueueInformLocked(size_t slot, const TrapTarget& target, const TrapContent& content);
  uint32_t UpTimeHundredths();
  void WriteLine(std::string_view line);

  ConfigStore& m_store;
  TrapSender& m_sender;
  SecretSealer* m_sealer = nullptr;  // set before LoadSettings
  std::ostream& m_out;
  Clock& m_clock;
  const Clock::TimePoint m_started;

  const InformQueue::Timing m_informTiming;
  std::mutex m_outMutex;  // one console line at a time
  ServiceMetrics* m_metrics = nullptr;  // written before the first trap only

  CriticalLock m_lock;  // guards everything below
  uint8_t m_levelFlags = 0;
  std::array<Destination, settings::kTrapDestinationCount> m_destinations;
  std::array<Mode, settings::kTrapDestinationCount> m_modes{};
  std::array<UsmCredentials, settings::kTrapDestinationCount> m_usm{};
  std::string m_engineId;  // empty until the first use
  std::string m_community = settings::kDefaultTrapCommunity;
  // Each destination's own community; empty: m_community.
  std::array<std::string, settings::kTrapDestinationCount> m_ownCommunities{};
  uint32_t m_enterprise = settings::kDefaultTrapEnterprise;
  // Made at a destination's first inform; destroyed (their threads joined)
  // first, before anything they use.
  std::array<std::unique_ptr<InformQueue>, settings::kTrapDestinationCount> m_informs;
};

}  // namespace qv
