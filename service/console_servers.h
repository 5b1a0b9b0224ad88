#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "net/connection_server.h"
#include "net/tls_server_context.h"
#include "service/console_certificate.h"
#include "service/console_port.h"

namespace qv {

// The console's listeners while the service runs: the plain HTTP server
// and, unless consolehttpsport is 0 or the certificate cannot be used, the
// HTTPS one, both around the one console handler, built with the lines of
// BuildConsoleServers. Reload applies the settings as they are now:
// configport, consolehttpsport and listenaddress of /root move a listener
// (see MoveServer); a move that is refused or cannot listen leaves the
// listener as it was and puts the setting back. idletimeout applies to the
// next wait of every connection. The certificate pair is read again: new
// handshakes use a new pair, one that cannot be used leaves the pair in
// use. One line per change applied, one per change that is not, with its
// cause; connections of a listener that moves go on to their own end.
//
// Threading: the owner's thread (under the proxy server's lifecycle lock);
// Port and HttpsPort from any thread.
class ConsoleServers {
 public:
  // Why another listener of the service holds `port` (empty: none does).
  using PortUse = std::function<std::string(uint16_t port)>;

  ConsoleServers(ConsoleServerSetup setup, ServiceComponents& components, std::ostream& out);
  ~ConsoleServers();
  ConsoleServers(const ConsoleServers&) = delete;
  ConsoleServers& operator=(const ConsoleServers&) = delete;

  // A server that cannot listen has logged why; the other still starts.
  void Start();
  // Stops and deletes every server, those that gave up their port too.
  void Stop();
  bool ShowsProgressSince(Clock::TimePoint since) const;
  // The servers built (plain, then HTTPS), handed over; nothing is left.
  std::vector<std::unique_ptr<ConnectionServer>> TakeServers();
  size_t Count() const { return (m_plain ? 1 : 0) + (m_https ? 1 : 0); }

  // The console's port, and its HTTPS port (0: off); both are the
  // console's even while nothing listens there.
  uint16_t Port() const { return m_port.load(); }
  uint16_t HttpsPort() const { return m_httpsPort.load(); }

  void Reload(const PortUse& otherUse);

 private:
  // A server on the console handler, over TLS on the pair when `secure`.
  std::unique_ptr<ConnectionServer> Make(uint16_t port, uint32_t address, bool secure,
                                         TlsCommAgent** agent);
  ConsoleCertificate Certificate();
  ConsoleCertificate::HostNames CertificateNames() const;
  // The reload's steps, in this order.
  void ReloadIdleLimit();
  // Reads the pair again when HTTPS is wanted; true when a new one loaded.
  bool ReloadCertificate(uint16_t httpsPort);
  // The address the setting names, or the one served (put back, with a
  // line) when it names none that can be used.
  uint32_t WantedAddress();
  void MovePlain(uint16_t port, uint32_t address, uint16_t httpsPort, const PortUse& otherUse);
  void MoveHttps(uint16_t port, bool newPair, const PortUse& otherUse);
  void SetHttpsPort(uint16_t port);
  void PutBackAddress(uint32_t address);

  const ConsoleServerSetup m_setup;
  ServiceComponents& m_components;
  std::ostream& m_out;
  ConsoleHandlerParts m_parts;
  std::shared_ptr<const TlsServerContext> m_pair;  // null: no usable pair yet
  std::unique_ptr<ConnectionServer> m_plain;
  std::unique_ptr<ConnectionServer> m_https;
  TlsCommAgent* m_httpsListener = nullptr;  // m_https's, while it lives
  uint32_t m_address = 0;       // where m_plain listens
  uint32_t m_httpsAddress = 0;  // where m_https listens
  std::chrono::milliseconds m_idleLimit{};
  std::atomic<uint16_t> m_port{0};
  std::atomic<uint16_t> m_httpsPort{0};
  std::vector<std::unique_ptr<ConnectionServer>> m_retired;
};

}  // namespace qv
