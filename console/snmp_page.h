#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "console/page_document.h"
#include "console/secret_sealer.h"
#include "console/trap_control.h"
#include "web/http_request.h"

namespace qv {

class ConfigStore;

inline constexpr char kInvalidAddressMessage[] = "Invalid IP address.";
inline constexpr char kUnknownKindMessage[] = "Unknown trap kind.";
inline constexpr char kWeakSecurityMessage[] =
    "SNMPv3 is offered with SHA-256 or SHA-512 authentication and AES-128 privacy only.";
inline constexpr char kIncompleteUsmMessage[] =
    "An SNMPv3 destination needs a user name and two pass phrases of 8 to 63 characters.";
inline constexpr char kNotSealedMessage[] =
    "The SNMPv3 pass phrases cannot be sealed; nothing of the destination was stored.";
inline constexpr char kInvalidCommunityMessage[] =
    "The community must be 1 to 255 characters without control characters.";
inline constexpr char kInvalidDestinationCommunityMessage[] =
    "The community of a destination must be 1 to 63 characters without control characters.";
inline constexpr char kCommunityNotSealedMessage[] =
    "The community of the destination cannot be sealed; it was not stored.";
// The "func" value of the page's test button; not a name of the CGI table.
inline constexpr char kTestTrapFunc[] = "TestTrap";

// The SNMP page ("snmp.cgi"): shows the three trap destinations and the
// trap levels stored in the settings, and changes them. A change is stored
// and handed at once to the running notifier, so the next event uses it.
//
// func=SetSnmp stores the destinations of the request in parameter name
// order (trap_port_<K> with its trap_client_<K>, trap_kind_<K> and its own
// community trap_community_<K>), and a trap_community that is not empty, the
// default of every destination without its own (the page shows only whether
// a community is stored, never the community), stopping at the first port
// outside 1 to 65535 and skipping an address that does not scan as four
// numbers or holds a control byte (which the settings file cannot hold);
// then it stores and applies the level byte (check_info 1,
// check_warn 2, check_error 4), also after a rejected port. An address the
// page stored but the notifier refuses (300.1.1.1) is reported as an invalid
// address, so the page never shows it as working. func=TestTrap by POST
// sends one trap to every valid destination whatever the levels (by GET it
// only shows the page). Any other func shows
// the page. A SetSnmp whose settings could not be written says so in an
// error message (the notifier uses them until the service restarts).
//
// Threading: called under the CGI lock; the store and the notifier lock
// themselves.
class SnmpPage {
 public:
  // `store` and `traps` must outlive the page; `hostName` names this
  // machine in the test trap's text.
  SnmpPage(ConfigStore& store, TrapControl& traps, std::function<std::string()> hostName);
  // Seals and opens the SNMPv3 pass phrases (must outlive the page); without
  // one, the v3 kinds are refused.
  void SetSealer(SecretSealer* sealer) { m_sealer = sealer; }

  std::unique_ptr<PageDocument> BuildSnmpPage(const HttpRequest& request);
  // Whether BuildSnmpPage changes something for `request` (stores settings
  // or sends the test trap) rather than only showing the page.
  static bool ChangesSomething(const HttpRequest& request);
  // The stored settings; a missing one is shown with its default (empty
  // address, port 162, levels 0), which is written back.
  std::unique_ptr<PageDocument> ShowSnmpPage();
  std::unique_ptr<PageDocument> SetSnmpPage(const HttpRequest& request);
  std::unique_ptr<PageDocument> SendTestTrap();

  // The text of the test trap.
  std::string TestTrapText() const;

 private:
  // Stores destination `index` from the request; the error text it sets, if
  // any, in `errorText`. False when the port is out of range (the caller
  // stops there).
  bool ApplyDestination(const HttpRequest& request, int index, const std::string& portText,
                        std::string& errorText);
  void ApplyLevels(const HttpRequest& request);
  // trap_kind_<K> of a destination the request stores: "v2c-trap" or
  // "v2c-inform".
  void ApplyKind(const HttpRequest& request, int index, const std::string& path,
                 std::string& errorText);
  // For a v3 kind: trap_user_<K>, trap_auth_<K> ("SHA-256" or "SHA-512"),
  // trap_priv_<K> (absent or "AES-128") and the pass phrases
  // trap_authpass_<K> and trap_privpass_<K> (empty: the stored one), all
  // checked before anything is stored; false (with the error) when refused.
  bool ApplyUsm(const HttpRequest& request, int index, const std::string& path,
                std::string& errorText);
  // trap_community: stored and applied when not empty.
  void ApplyCommunity(const HttpRequest& request, std::string& errorText);
  // trap_community_<K> of a destination the request stores: its own
  // community, stored sealed and applied when not empty.
  void ApplyDestinationCommunity(const HttpRequest& request, int index, const std::string& path,
                                 std::string& errorText);

  ConfigStore& m_store;
  TrapControl& m_traps;
  std::function<std::string()> m_hostName;
  SecretSealer* m_sealer = nullptr;
};

// Whether `text` scans as four decimal numbers separated by single dots,
// each with optional leading white space and sign, as "%d.%d.%d.%d" reads
// it: text after the fourth number and numbers above 255 pass.
bool ScansAsFourNumbers(std::string_view text);

}  // namespace qv
