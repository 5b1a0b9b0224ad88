// Drives one TrapNotifier with the real Net-SNMP sender, for the tests that
// check the traps a real snmptrapd receives.
//
// Usage: trap_notifier_host SETTINGS_FILE [INFORM_INTERVAL_MS]
// (the pause between an inform's tries; 15 s without it)
// Reads one command a line from standard input; texts are hex ("-" for an
// empty one) so that any byte can be given:
//   load                         LoadSettings
//   client INDEX HEXADDR PORT    SetTrapClient (no community)
//   flags N                      SetLevelFlags
//   trap LETTER HEXTEXT          SendTrap, LETTER a decimal number
//   test HEXTEXT                 SendTestTrap
//   kind INDEX KIND              SetTrapKind
//   usm INDEX USER AUTH HEXAUTHPASS HEXPRIVPASS
//                                SetUsm
//   engineid                     prints EngineId in hex
//   pending INDEX                PendingInforms
//   alert LETTER CONTROLLER Y M D H MI S HEXLINE HEXTEXT
//                                SendAlert, LETTER a decimal number, the
//                                time without a zone
//   nofiles                      no new descriptor can be opened any more
//                                (so the library cannot make a session);
//                                77 when the build has AddressSanitizer,
//                                whose checks need descriptors of their own
// After each command it prints "done RESULT" (0 when there is none).
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "console/config_store.h"
#include "snmp/net_snmp_trap_sender.h"
#include "snmp/trap_notifier.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

int Run(qv::TrapNotifier& notifier, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "load") {
    notifier.LoadSettings();
    return 0;
  }
  if (command == "client") {
    int index = 0;
    std::string address;
    unsigned port = 0;
    words >> index >> address >> port;
    return notifier.SetTrapClient(index, FromHex(address).c_str(),
                                  static_cast<uint16_t>(port), nullptr);
  }
  if (command == "flags") {
    unsigned flags = 0;
    words >> flags;
    notifier.SetLevelFlags(static_cast<uint8_t>(flags));
    return 0;
  }
  if (command == "trap") {
    int letter = 0;
    std::string text;
    words >> letter >> text;
    notifier.SendTrap(letter, FromHex(text).c_str());
    return 0;
  }
  if (command == "kind") {
    int index = 0;
    std::string kind;
    words >> index >> kind;
    return notifier.SetTrapKind(index, kind);
  }
  if (command == "usm") {
    int index = 0;
    std::string user, auth, authPass, privPass;
    words >> index >> user >> auth >> authPass >> privPass;
    return notifier.SetUsm(index, user, auth, FromHex(authPass), FromHex(privPass));
  }
  if (command == "engineid") {
    for (unsigned char byte : notifier.EngineId()) {
      static const char kHex[] = "0123456789ABCDEF";
      std::cout << kHex[byte >> 4] << kHex[byte & 0xF];
    }
    std::cout << "\n";
    return 0;
  }
  if (command == "pending") {
    int index = 0;
    words >> index;
    return static_cast<int>(notifier.PendingInforms(index));
  }
  if (command == "alert") {
    qv::AlertEvent alert;
    std::string hexLine, hexText;
    qv::AlertTime& time = alert.time;
    words >> alert.level >> alert.controller >> time.year >> time.month >> time.day >>
        time.hour >> time.minute >> time.second >> hexLine >> hexText;
    alert.line = FromHex(hexLine);
    alert.text = FromHex(hexText);
    notifier.SendAlert(alert);
    return 0;
  }
  if (command == "test") {
    std::string text;
    words >> text;
    return notifier.SendTestTrap(FromHex(text));
  }
  if (command == "nofiles") {
#ifdef __SANITIZE_ADDRESS__
    return 77;
#endif
    // Descriptors 0 to 2 stay open; the next one would be 3.
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 3;
    return setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::cerr << "unknown command: " << line << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: trap_notifier_host SETTINGS_FILE [INFORM_INTERVAL_MS]\n";
    return 2;
  }
  qv::ConfigStore store(qv::DefaultFileSystem());
  store.SetFileName(argv[1]);
  qv::NetSnmpTrapSender sender;
  qv::InformQueue::Timing timing;
  if (argc == 3) timing.interval = std::chrono::milliseconds(std::atoi(argv[2]));
  qv::TrapNotifier notifier(store, sender, std::cout, qv::Clock::Real(), timing);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    int result = Run(notifier, line);
    std::cout << "done " << result << "\n" << std::flush;
  }
  return 0;
}
