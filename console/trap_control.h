#pragma once

#include <cstdint>
#include <string>

namespace qv {

// What the SNMP page changes in the running trap notifier. Declared here so
// that the pages depend on this interface only, never on snmp/ (which
// itself depends on the settings store of this folder).
//
// Threading: implementations are safe to call from any thread.
class TrapControl {
 public:
  virtual ~TrapControl() = default;

  // Sets destination `index` (1 to 3) to `address` and `port`; a null
  // `community` selects the configured one. 0 on success or for an index
  // outside 1 to 3 (nothing changes), -1 when the address is not valid
  // (the destination is cleared).
  virtual int SetTrapClient(int index, const char* address, uint16_t port,
                            const char* community) = 0;
  // Replaces the level bits (1 information, 2 warning, 4 error).
  virtual void SetLevelFlags(uint8_t flags) = 0;
  // Sets how destination `index` (1 to 3) is sent to: "v2c-trap",
  // "v2c-inform", "v3-trap" or "v3-inform". 0 on success or for an index
  // outside 1 to 3, -1 for another kind (nothing changes).
  virtual int SetTrapKind(int index, const std::string& kind) = 0;
  // The SNMPv3 credentials of destination `index`: the user, "SHA-256" or
  // "SHA-512" (privacy is AES-128) and the two pass phrases in the clear. 0
  // on success or for an index outside 1 to 3; -1 when refused (an empty
  // user, another protocol, a pass phrase under 8 characters).
  virtual int SetUsm(int index, const std::string& user, const std::string& auth,
                     const std::string& authPassPhrase, const std::string& privPassPhrase) = 0;
  // Replaces the community of every destination whose SetTrapClient named
  // none and that has none of its own.
  virtual void SetCommunity(const std::string& community) = 0;
  // Destination `index`'s own community (1 to 3; another index changes
  // nothing); the empty text gives it the one of SetCommunity again. It
  // holds across SetTrapClient calls without a community.
  virtual void SetDestinationCommunity(int index, const std::string& community) = 0;
  // Sends one trap carrying `text` to every valid destination, whatever the
  // level bits; returns how many destinations it was sent to.
  virtual int SendTestTrap(const std::string& text) = 0;
};

}  // namespace qv
