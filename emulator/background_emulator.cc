/*
 * Builds the chain from trace to processor to server in the constructor, then runs the server's
 * loop on a second thread. Each stage works on the one before, and a failed stage returns early
 * with an error text and no thread. Control reaches the loop through a socket, not by direct
 * calls.
 */
#include "emulator/background_emulator.h"

#include "emulator/control_line_exchange.h"
#include "platform/scsi_socket_io.h"

namespace qv {

namespace {

constexpr int kControlTimeoutMs = 5000;

}  // namespace

BackgroundEmulator::BackgroundEmulator(EmulatorLayout layout, std::string dir,
                                       std::string tracePath, BufferServiceRegistry registry)
    : m_layout(std::move(layout)), m_dir(std::move(dir)), m_registry(std::move(registry)) {
  if (!tracePath.empty() && !m_trace.Open(tracePath)) {
    m_error = "cannot open trace " + tracePath;
    return;
  }
  m_processor = std::make_unique<RequestProcessor>(m_layout, m_registry, m_trace);
  m_server = std::make_unique<EmulatorServer>(m_dir, m_layout.PortNumbers(), *m_processor);
  m_server->AddCommands(m_registry);
  if (!m_server->Open(&m_error)) return;
  m_ready = true;
  m_thread = std::thread([this] { m_server->Run([this] { return m_stop.load(); }); });
}

BackgroundEmulator::~BackgroundEmulator() {
  // The flag ends the loop, and the join must precede Close because the loop uses the server until
  // it returns.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_server) m_server->Close();
}

std::string BackgroundEmulator::Control(const std::string& command) const {
  UniqueFd connection = scsi_socket::Connect(m_dir + "/control");
  if (!connection.Valid()) return "";
  return ExchangeControlLine(connection.Get(), command, kControlTimeoutMs).value_or("");
}

}  // namespace qv
