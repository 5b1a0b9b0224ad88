#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace qv {

class FileSystem;
class SocketApi;

// What an SMTP session takes from the machine, so tests can give fixed
// values and short waits.
//
// Threading: a value each session copies; System()'s parts may be used by
// any thread.
struct SmtpEnvironment {
  SocketApi* sockets = nullptr;
  FileSystem* files = nullptr;  // reads the TLS trust anchors
  std::function<std::optional<std::string>()> hostName;
  std::function<std::string()> date;                 // the Date header's value
  std::function<std::string(int bytes)> randomToken;  // hexadecimal, `bytes` random bytes
  int connectWaitUs = 10'000'000;
  int waitUs = 10'000'000;  // per reply and per send
  // When set (by another thread), the session's waits end within a fraction
  // of a second and the session fails at its next step. May be null.
  const std::atomic<bool>* cancel = nullptr;

  // The machine's own: its sockets and files, host name, clock and OpenSSL's
  // random generator.
  static SmtpEnvironment System();
};

}  // namespace qv
