#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class ConfigStore;

// Where each setting lives in the main settings file, its element name and
// its default, for the pages and the service alike. The notification
// settings (trap destinations, levels, e-mail) join these when their
// readers are built.
//
// Threading: the getters may be called from any thread; the store locks
// itself.
namespace settings {

inline constexpr char kRootPath[] = "/root";

// The file beside the settings in which the service tells where its console
// listens (kConfigPort and, when it listens on one address, kListenAddress,
// in the settings' own form) to programs of any user: the settings file is
// the owner's alone, as it can hold the trap community. Written at each
// start; console_launcher reads it.
inline constexpr char kConsoleAddressFileName[] = "qvrlbnconsole.conf";

// Below kRootPath.
inline constexpr char kConfigPort[] = "configport";
inline constexpr char kIdleTimeout[] = "idletimeout";
// The console's HTTPS port; 0 switches HTTPS off.
inline constexpr char kConsoleHttpsPort[] = "consolehttpsport";
// Minutes between two looks for controllers found or gone since (0: none).
inline constexpr char kRescanInterval[] = "rescaninterval";
// The token of the controllers' event service (see notify/event_token.h).
inline constexpr char kEventToken[] = "eventtoken";
// Below kRootPath (the console) and ControllerPath(N) (controller N's
// tunnel): the one IPv4 address, in dotted decimal, that the listener binds
// (see GetListenAddress).
inline constexpr char kListenAddress[] = "listenaddress";
// Below kRootPath: further names (comma-separated) under which browsers may
// sign in to the console and change its settings (see GetConsoleHostNames).
inline constexpr char kConsoleHostNames[] = "consolehostnames";

// Below ControllerPath(N).
inline constexpr char kHttpPort[] = "httpport";
inline constexpr char kCliPort[] = "cliport";
// kIdleTimeout below ControllerPath(N): the tunnel's idle limit in seconds.
inline constexpr std::chrono::seconds kDefaultTunnelIdleTimeout{15 * 60};

inline constexpr uint16_t kDefaultConfigPort = 7402;
inline constexpr uint16_t kDefaultConsoleHttpsPort = 7403;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};
inline constexpr std::chrono::minutes kDefaultRescanInterval{10};
inline constexpr int kFirstHttpPort = 7412;
inline constexpr int kFirstCliPort = 7414;
inline constexpr int kControllerPortStep = 10;
// The listeners' address when listenaddress names none: every interface
// (INADDR_ANY, host byte order).
inline constexpr uint32_t kEveryInterface = 0;
// A listen address is read into a buffer of this size; a longer text reads
// as empty, which is the default.
inline constexpr size_t kListenAddressBufferSize = 64;
// Room for consolehostnames: a few full DNS names.
inline constexpr size_t kConsoleHostNamesBufferSize = 2048;

// The SNMP traps: "/root/snmp/trap" holds the level bits (1 information,
// 2 warning, 4 error) and, below it, destination N (1 to 3) its address and
// UDP port. Numbers there are hexadecimal text (see ConfigStore).
inline constexpr char kTrapPath[] = "/root/snmp/trap";
// Path of destination N, built from kTrapPath and N (see TrapDestinationPath).
inline constexpr char kTrapDestinationPathFormat[] = "%s/trap%d";
// Below kTrapPath.
inline constexpr char kTrapLevelFlag[] = "levelflag";
// Community of the traps; not shown on any page or console line.
inline constexpr char kTrapCommunity[] = "community";
// Private enterprise number inside the trap OID.
inline constexpr char kTrapEnterprise[] = "enterprise";
// Below TrapDestinationPath(N).
inline constexpr char kTrapAddress[] = "ip";
inline constexpr char kTrapPort[] = "port";
// How the destination is sent to: kTrapKindTrap (also when missing) or
// kTrapKindInform.
inline constexpr char kTrapKind[] = "kind";
inline constexpr char kTrapKindTrap[] = "v2c-trap";
inline constexpr char kTrapKindInform[] = "v2c-inform";
inline constexpr char kTrapKindV3Trap[] = "v3-trap";
inline constexpr char kTrapKindV3Inform[] = "v3-inform";
// SNMPv3 (user-based security, authPriv) of a destination, below
// TrapDestinationPath(N): the user name, the authentication protocol
// ("SHA-256" or "SHA-512"; privacy is AES-128) and the two pass phrases,
// sealed like the e-mail password.
inline constexpr char kTrapUser[] = "user";
inline constexpr char kTrapAuth[] = "auth";
inline constexpr char kTrapAuthPass[] = "authpass";
inline constexpr char kTrapPrivPass[] = "privpass";
inline constexpr size_t kTrapSecretBufferSize = 256;
// Below kTrapPath: this service's SNMPv3 engine ID (hexadecimal), made at
// its first use.
inline constexpr char kTrapEngineId[] = "engineid";
inline constexpr size_t kTrapKindBufferSize = 16;

inline constexpr int kTrapDestinationCount = 3;
// A destination's address is read into a buffer of this size (at most 31
// characters); a longer stored address reads as missing.
inline constexpr size_t kTrapAddressBufferSize = 32;
// Longest community read from the settings, plus its terminating zero.
inline constexpr size_t kTrapCommunityBufferSize = 256;
inline constexpr char kDefaultTrapCommunity[] = "public";
// The enterprise number reserved for documentation (RFC 5612).
inline constexpr uint32_t kDefaultTrapEnterprise = 32473;
// The standard trap port: the port a destination gets on the SNMP page when
// none is stored, and the one a trap goes to for a stored port 0.
inline constexpr uint16_t kStandardTrapPort = 162;

// "/root/controller<N>", N in decimal.
std::string ControllerPath(uint32_t controllerIndex);
// "/root/snmp/trap/trap<N>", N in decimal (any N: the page does not bound it).
std::string TrapDestinationPath(int destination);
// 7412 + 10 N and 7414 + 10 N.
uint16_t DefaultHttpPort(uint32_t controllerIndex);
uint16_t DefaultCliPort(uint32_t controllerIndex);

// The console's TCP port: configport, kDefaultConfigPort when missing (the
// default is not written back). A value that is not a port in hexadecimal
// (other characters, empty, above ffff) also gives kDefaultConfigPort, with
// a notice on the store's sink naming it, instead of a port the text
// happens to convert to. An explicit 0 ("0") is kept: it asks for any free
// port (test set-ups use it).
uint16_t GetConfigPort(ConfigStore& store);
// The console's HTTPS port: consolehttpsport, 0 when HTTPS is off. When the
// entry is missing, kDefaultConsoleHttpsPort, which is then written back
// into the settings, so that the file shows where HTTPS answers. A value
// that is not a port in hexadecimal gives the default too, with a notice
// naming it (the entry is left as it is).
uint16_t GetConsoleHttpsPort(ConfigStore& store);
// How often the service looks for controllers: rescaninterval minutes,
// kDefaultRescanInterval when missing (not written back); 0 means never.
std::chrono::minutes GetRescanInterval(ConfigStore& store);
// How long a console connection may stay silent: idletimeout seconds,
// kDefaultIdleTimeout when missing or 0 (not written back either).
std::chrono::milliseconds GetConsoleIdleLimit(ConfigStore& store);
// How long a stream through controller N's tunnel may move no byte either
// way: idletimeout seconds below ControllerPath(N), kDefaultTunnelIdleTimeout
// when missing or 0 (not written back).
std::chrono::milliseconds GetTunnelIdleLimit(ConfigStore& store, uint32_t controllerIndex);

// Whether an IPv4 address (host byte order) belongs to this host; the
// service passes IsInterfaceAddress (platform/local_address.h).
// Threading: called on the thread that reads the setting.
using HostAddressCheck = std::function<bool(uint32_t address)>;

// The address (host byte order) that the listener whose settings element is
// `path` binds: its listenaddress, blanks (space, CR, LF) around it
// ignored. kEveryInterface when the entry is missing, empty or "0.0.0.0"
// (the default is not written back), and also, with a notice on the
// store's sink naming the value, when the text is not a dotted-decimal IPv4
// address or `isHostAddress` says it is not one of this host's. `listener`
// names the listener in the notice ("the console").
uint32_t GetListenAddress(ConfigStore& store, const std::string& path, std::string_view listener,
                          const HostAddressCheck& isHostAddress);

// The address listenaddress below `path` names, read as GetListenAddress
// reads it, or nothing when it names none that can be used; `why` then
// says so ("Setting listenaddress "192.0.2.1" of /root is not an address
// of this host"). Nothing is noticed: a reload keeps what is served.
std::optional<uint32_t> ReadListenAddress(ConfigStore& store, const std::string& path,
                                          const HostAddressCheck& isHostAddress, std::string* why);

// The names of consolehostnames, blanks around each dropped; none when the
// entry is missing or empty (nothing is written back).
std::vector<std::string> GetConsoleHostNames(ConfigStore& store);

}  // namespace settings
}  // namespace qv
