/*
 * Keeps the console's plain and HTTPS servers on one shared handler and moves them when the
 * settings change while they run. The constructor builds the servers and Start lets them listen;
 * Reload then compares the store with what is served and changes only what differs. The members
 * for ports, addresses and the certificate pair describe the current state, so they are updated
 * only once a change has succeeded. A refused move writes the served value back into the store, so
 * that settings and reality agree again. Replaced servers wait in m_retired until a reload finds
 * them without clients.
 */
#include "service/console_servers.h"

#include "common/dotted_ipv4.h"
#include "common/line_priority.h"
#include "console/console_access.h"
#include "console/settings_layout.h"
#include "net/tls_comm_agent.h"
#include "platform/local_address.h"
#include "service/console_certificate.h"
#include "service/console_print.h"
#include "service/server_move.h"
#include "web/http_handler.h"

namespace qv {
namespace {

// Inside the move methods a cause text means refusal and an empty one means go on, so this text
// alone is enough to stop a move.
std::string UsedBy(uint16_t port, const char* listener) {
  return "Port " + std::to_string(port) + " is already used by the " + listener + ".";
}

// Accepts null and leaves null behind, which lets Stop run again from the destructor after an
// explicit call.
void StopAndDelete(std::unique_ptr<ConnectionServer>& server) {
  if (!server) return;
  server->Stop();
  server.reset();
}

}  // namespace

ConsoleServers::ConsoleServers(ConsoleServerSetup setup, ServiceComponents& components,
                               std::ostream& out)
    : m_setup(std::move(setup)), m_components(components), m_out(out) {
  // The handler comes first because Make hands m_parts.handler to each server.
  m_parts = BuildConsoleHandler(m_setup, components, out);
  ConfigStore& store = components.Store();
  m_idleLimit = settings::GetConsoleIdleLimit(store);
  m_address = ConsoleListenAddress(store);
  m_httpsAddress = m_address;
  m_port = m_setup.port;
  // The wanted HTTPS port is recorded even if no server comes of it below. A nonzero m_httpsPort
  // therefore does not prove that m_https exists, and MoveHttps tests both.
  m_httpsPort = m_setup.httpsPort;
  WriteConsoleAddressFile(components.Files(), m_setup.addressFile, m_setup.port, m_address, out);
  m_plain = Make(m_setup.port, m_address, false, nullptr);
  Print(out, "Configuration server runs on port %d\n", static_cast<int>(m_setup.port));
  if (m_setup.httpsPort == 0) return;
  m_pair = Certificate().Load(CertificateNames());
  // Only the plain server runs then; a later Reload that finds a usable pair tries the HTTPS port
  // again.
  if (!m_pair) return;
  m_https = Make(m_setup.httpsPort, m_address, true, &m_httpsListener);
  Print(out, "Configuration server (HTTPS) runs on port %d\n",
        static_cast<int>(m_setup.httpsPort));
}

ConsoleServers::~ConsoleServers() { Stop(); }

void ConsoleServers::Start() {
  if (m_plain) m_plain->Start();
  if (m_https) m_https->Start();
}

void ConsoleServers::Stop() {
  StopAndDelete(m_plain);
  StopAndDelete(m_https);
  // It pointed into the listener that the deleted HTTPS server owned.
  m_httpsListener = nullptr;
  for (auto& server : m_retired) StopAndDelete(server);
  m_retired.clear();
}

// A server that does not exist counts as making progress, so a console without HTTPS is judged by
// its plain server alone. Retired servers are not asked.
bool ConsoleServers::ShowsProgressSince(Clock::TimePoint since) const {
  return (!m_plain || m_plain->ShowsProgressSince(since)) &&
         (!m_https || m_https->ShowsProgressSince(since));
}

// Moving leaves both members null, so the destructor no longer stops the servers handed out. The
// plain server comes first.
std::vector<std::unique_ptr<ConnectionServer>> ConsoleServers::TakeServers() {
  std::vector<std::unique_ptr<ConnectionServer>> servers;
  if (m_plain) servers.push_back(std::move(m_plain));
  if (m_https) servers.push_back(std::move(m_https));
  m_httpsListener = nullptr;
  return servers;
}

// `secure` with a null m_pair would give an unencrypted listener, since MakeConsoleServer reads a
// null context as plain HTTP. Callers check m_pair before they ask for a secure server.
std::unique_ptr<ConnectionServer> ConsoleServers::Make(uint16_t port, uint32_t address,
                                                       bool secure, TlsCommAgent** agent) {
  return MakeConsoleServer(m_parts.handler, port, address, secure ? m_pair : nullptr,
                           m_components, agent);
}

ConsoleCertificate ConsoleServers::Certificate() {
  return ConsoleCertificate(m_components.Files(), m_setup.programFolder, m_out);
}

ConsoleCertificate::HostNames ConsoleServers::CertificateNames() const {
  return m_setup.certificateNames ? m_setup.certificateNames() : ConsoleCertificate::OfThisHost();
}

// The order matters. The certificate is loaded first because Make uses m_pair, and the plain
// server moves before the HTTPS one because MoveHttps follows the m_address and m_port that
// MovePlain leaves. The HTTPS port is read early so that MovePlain can refuse to take it.
void ConsoleServers::Reload(const PortUse& otherUse) {
  std::erase_if(m_retired, [](const std::unique_ptr<ConnectionServer>& server) {
    return server->ClientCount() == 0;
  });
  ConfigStore& store = m_components.Store();
  ReloadIdleLimit();
  const uint16_t httpsPort = settings::GetConsoleHttpsPort(store);
  const bool newPair = ReloadCertificate(httpsPort);
  MovePlain(settings::GetConfigPort(store), WantedAddress(), httpsPort, otherUse);
  MoveHttps(httpsPort, newPair, otherUse);
}

void ConsoleServers::ReloadIdleLimit() {
  const std::chrono::milliseconds limit = settings::GetConsoleIdleLimit(m_components.Store());
  if (limit == m_idleLimit) return;
  // Set on the shared handler, so it covers both ports.
  m_parts.http->SetIdleLimit(limit);
  Print(m_out, "The console now closes connections idle for %lld s (it closed them after %lld s)\n",
        WholeSeconds(limit), WholeSeconds(m_idleLimit));
  m_idleLimit = limit;
}

// Returns true only when m_pair was replaced, which tells MoveHttps to refresh a listener that
// stays in place. A failed load keeps the old pair, and an equal fingerprint counts as no change.
bool ConsoleServers::ReloadCertificate(uint16_t httpsPort) {
  if (httpsPort == 0) return false;
  ConsoleCertificate certificate = Certificate();
  std::string why;
  std::shared_ptr<const TlsServerContext> pair = certificate.LoadPair(CertificateNames(), &why);
  if (!pair) {
    Print(m_out, "%s%s: %s\n", LinePrefix(kLineError),
          m_pair ? "The HTTPS console keeps its certificate" : "The console has no HTTPS",
          why.c_str());
    return false;
  }
  if (m_pair && pair->Sha256Fingerprint() == m_pair->Sha256Fingerprint()) return false;
  m_pair = std::move(pair);
  Print(m_out, "The HTTPS console now uses the certificate with SHA-256 fingerprint %s\n",
        m_pair->Sha256Fingerprint().c_str());
  certificate.WarnWhenExpired(*m_pair);
  return true;
}

uint32_t ConsoleServers::WantedAddress() {
  std::string why;
  const std::optional<uint32_t> address = settings::ReadListenAddress(
      m_components.Store(), settings::kRootPath, IsInterfaceAddress, &why);
  if (address) return *address;
  Print(m_out, "%sThe console keeps %s: %s\n", LinePrefix(kLineError),
        PlaceText(m_port.load(), m_address).c_str(), why.c_str());
  // Returning the served address makes the caller see no address change, and the corrected setting
  // keeps the next reload from reporting the same error.
  PutBackAddress(m_address);
  return m_address;
}

void ConsoleServers::MovePlain(uint16_t port, uint32_t address, uint16_t httpsPort,
                               const PortUse& otherUse) {
  const uint16_t served = m_port.load();
  if (port == served && address == m_address) return;
  // Other listeners are asked about a new port only; on an address change alone, the port is the
  // console's own.
  std::string cause = port == served ? std::string() : otherUse(port);
  // Compared with the HTTPS port now wanted, not the one served. If both settings say 8443 while
  // the plain console is on 7402, it stays on 7402 and MoveHttps may still take 8443.
  if (cause.empty() && httpsPort != 0 && port == httpsPort) cause = UsedBy(port, "HTTPS console");
  if (cause.empty()) {
    // The second factory rebuilds the server at the old place, so m_port and m_address must keep
    // their old values until the move has succeeded.
    cause = MoveServer(
        m_plain, port == served, [&] { return Make(port, address, false, nullptr); },
        [&] { return Make(served, m_address, false, nullptr); }, m_retired);
  }
  const std::string before = PlaceText(served, m_address);
  if (!cause.empty()) {
    Print(m_out, "%sThe console keeps %s: %s\n", LinePrefix(kLineError), before.c_str(),
          cause.c_str());
    if (port != served) m_components.Store().SetShort(settings::kRootPath, settings::kConfigPort,
                                                      served);
    if (address != m_address) PutBackAddress(m_address);
    return;
  }
  Print(m_out, "The console now serves %s (it served %s)\n", PlaceText(port, address).c_str(),
        before.c_str());
  // MoveHttps reads both right after this.
  m_port = port;
  m_address = address;
  WriteConsoleAddressFile(m_components.Files(), m_setup.addressFile, port, address, m_out);
}

void ConsoleServers::MoveHttps(uint16_t port, bool newPair, const PortUse& otherUse) {
  const uint16_t served = m_httpsPort.load();
  if (port == 0) {
    if (served == 0) return;
    if (m_https) {
      // No new connections are taken, while the retired server stays alive for the clients it
      // still has.
      m_https->StopAccepting();
      m_retired.push_back(std::move(m_https));
      m_httpsListener = nullptr;
    }
    Print(m_out, "The HTTPS console is off (it served %s)\n",
          PlaceText(served, m_httpsAddress).c_str());
    SetHttpsPort(0);
    return;
  }
  // Without a usable pair nothing can listen; the cause has been printed.
  if (!m_pair) {
    // The port is remembered and passed to the access rules although nothing new listens on it.
    SetHttpsPort(port);
    return;
  }
  const bool samePlace = m_https && port == served && m_address == m_httpsAddress;
  if (samePlace) {
    // The place is unchanged, so the running listener gets the new pair without the server being
    // rebuilt.
    if (newPair) m_httpsListener->SetContext(m_pair);
    return;
  }
  // An unchanged port is still checked when no HTTPS server runs, because the console is not
  // holding it then.
  std::string cause = port == served && m_https ? std::string() : otherUse(port);
  if (cause.empty() && port == m_port.load()) cause = UsedBy(port, "console");
  // Each factory reports its listener separately, since the outcome of the move decides which of
  // the two m_httpsListener must follow.
  TlsCommAgent* movedListener = nullptr;
  TlsCommAgent* againListener = nullptr;
  const bool samePort = m_https && port == served;
  const bool hadServer = m_https != nullptr;
  const std::string before = PlaceText(served, m_httpsAddress);
  const uint32_t address = m_address;
  if (cause.empty()) {
    cause = MoveServer(
        m_https, samePort, [&] { return Make(port, address, true, &movedListener); },
        [&] { return Make(served, m_httpsAddress, true, &againListener); }, m_retired);
  }
  if (!cause.empty()) {
    const std::string place = hadServer ? before : PlaceText(port, address);
    Print(m_out, "%sThe HTTPS console %s %s: %s\n", LinePrefix(kLineError),
          hadServer ? "keeps" : "does not serve", place.c_str(), cause.c_str());
    // With the port unchanged, the way back is a rebuilt server with a listener of its own, so the
    // earlier pointer cannot be kept.
    if (samePort) m_httpsListener = againListener;
    if (m_httpsListener != nullptr && newPair) m_httpsListener->SetContext(m_pair);
    // For example, with HTTPS off (0) and a wanted port 8443 that is taken, the setting goes back
    // to 0.
    if (port != served) m_components.Store().SetShort(settings::kRootPath,
                                                      settings::kConsoleHttpsPort, served);
    return;
  }
  Print(m_out, "The HTTPS console now serves %s%s%s%s\n", PlaceText(port, address).c_str(),
        hadServer ? " (it served " : "", hadServer ? before.c_str() : "", hadServer ? ")" : "");
  m_httpsListener = movedListener;
  m_httpsAddress = address;
  SetHttpsPort(port);
}

// Keeps the recorded port and the one the access rules name in step; there are no rules to tell
// when the console has no accounts.
void ConsoleServers::SetHttpsPort(uint16_t port) {
  m_httpsPort = port;
  if (m_parts.access != nullptr) m_parts.access->SetHttpsPort(port);
}

void ConsoleServers::PutBackAddress(uint32_t address) {
  m_components.Store().SetString(settings::kRootPath, settings::kListenAddress,
                                 DottedIpv4Text(address).c_str());
}

}  // namespace qv
