#include "emulator/emulator_server.h"

#include <algorithm>
#include <cstring>

#include "platform/scsi_request_header.h"
#include "platform/scsi_socket_io.h"

namespace qv {

namespace {

constexpr int kStopCheckMs = 50;
constexpr size_t kReadChunk = 64 * 1024;

void AppendLe32(std::vector<uint8_t>& bytes, uint32_t value) {
  uint8_t le[4];
  StoreLe32(le, value);
  bytes.insert(bytes.end(), le, le + 4);
}

}  // namespace

EmulatorServer::EmulatorServer(std::string dir, std::vector<uint32_t> ports,
                               RequestProcessor& processor,
                               std::optional<scsi_socket::Endpoint> tcp)
    : m_dir(std::move(dir)), m_ports(std::move(ports)), m_processor(processor),
      m_tcp(std::move(tcp)), m_commands(processor, [this] { m_vanishRequested = true; }) {}

EmulatorServer::~EmulatorServer() { Close(); }

void EmulatorServer::AddCommands(const BufferServiceRegistry& registry) {
  for (const auto& [name, handler] : registry.Commands()) m_commands.Add(name, handler);
}

bool EmulatorServer::Open(std::string* error) {
  for (uint32_t port : m_ports) {
    const auto local = scsi_socket::Endpoint::Unix(m_dir + "/scsi" + std::to_string(port));
    if (!AddListener(local, false, port, error)) return false;
    if (!m_tcp) continue;
    const std::optional<scsi_socket::Endpoint> tcp = m_tcp->Above(port);
    if (!tcp) {
      *error = "port " + std::to_string(port) + " has no TCP port above " + m_tcp->Text();
      return false;
    }
    if (!AddListener(*tcp, false, port, error)) return false;
  }
  return AddListener(scsi_socket::Endpoint::Unix(m_dir + "/control"), true, 0, error);
}

bool EmulatorServer::AddListener(scsi_socket::Endpoint end, bool control, uint32_t port,
                                 std::string* error) {
  UniqueFd fd = scsi_socket::Listen(end, error);
  if (!fd.Valid()) return false;
  m_listeners.push_back(Listener{std::move(fd), control, port, std::move(end)});
  return true;
}

void EmulatorServer::CloseListener(Listener& listener) {
  listener.fd.Reset();
  if (!listener.end.IsTcp()) scsi_socket::RemovePath(listener.end.path);
}

void EmulatorServer::Run(const std::function<bool()>& stopRequested) {
  while (!stopRequested()) ServeOnce();
}

void EmulatorServer::Close() {
  m_connections.clear();
  for (Listener& listener : m_listeners) CloseListener(listener);
  m_listeners.clear();
}

void EmulatorServer::ServeOnce() {
  std::vector<scsi_socket::PollItem> items;
  // Listeners come first, then connections, and the loops after the poll match items by position,
  // so they must keep this order. New connections are appended at the end and do not shift the
  // polled ones.
  for (const Listener& listener : m_listeners) items.push_back({listener.fd.Get(), true});
  for (const Connection& connection : m_connections) {
    scsi_socket::PollItem item;
    item.fd = connection.fd.Get();
    // While a reply is pending, further input stays in the socket instead of piling up in `in`.
    item.wantRead = !Busy(connection);
    item.wantWrite = connection.outDone < connection.out.size();
    items.push_back(item);
  }
  if (scsi_socket::Poll(items, PollTimeoutMs()) < 0) return;
  size_t next = 0;
  for (const Listener& listener : m_listeners) {
    if (items[next++].readable) AcceptAll(listener);
  }
  for (Connection& connection : m_connections) {
    if (next >= items.size()) break;  // accepted during this pass
    const scsi_socket::PollItem& item = items[next++];
    if (item.writable) WriteTo(connection);
    if (item.readable) ReadFrom(connection);
    // If input is still readable, ReadFrom takes it first and finds the end of the stream itself.
    if (item.broken && !item.readable) connection.closing = true;
    // Called without a socket event too, since a delayed reply falls due by time alone.
    Advance(connection);
  }
  m_connections.remove_if([](const Connection& c) { return c.closing; });
  if (m_vanishRequested) Vanish();
}

int EmulatorServer::PollTimeoutMs() const {
  int timeout = kStopCheckMs;
  const Clock::time_point now = Clock::now();
  for (const Connection& connection : m_connections) {
    if (!connection.due) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*connection.due - now);
    // The cast drops fractions, so 1 ms is added: with 7.6 ms left the poll waits up to 8, not 7,
    // and does not wake early. A reply overdue by 1 ms or more gives 0, and the upper bound keeps
    // the shortest wait found so far.
    timeout = std::clamp(static_cast<int>(left.count()) + 1, 0, timeout);
  }
  return timeout;
}

void EmulatorServer::AcceptAll(const Listener& listener) {
  for (;;) {
    UniqueFd accepted = scsi_socket::Accept(listener.fd.Get());
    if (!accepted.Valid()) return;
    Connection connection;
    connection.fd = std::move(accepted);
    connection.control = listener.control;
    connection.port = listener.port;
    m_connections.push_back(std::move(connection));
  }
}

// Takes at most one chunk per pass, so a large request arrives over several passes and other
// connections get their turn in between.
void EmulatorServer::ReadFrom(Connection& connection) {
  uint8_t chunk[kReadChunk];
  const long got = scsi_socket::ReceiveSome(connection.fd.Get(), chunk, sizeof(chunk));
  if (got == scsi_socket::kWouldBlock) return;
  if (got <= 0) {
    connection.closing = true;
    return;
  }
  connection.in.insert(connection.in.end(), chunk, chunk + got);
}

void EmulatorServer::WriteTo(Connection& connection) {
  const long sent = scsi_socket::SendSome(connection.fd.Get(),
                                          connection.out.data() + connection.outDone,
                                          connection.out.size() - connection.outDone);
  if (sent == scsi_socket::kWouldBlock) return;
  if (sent < 0) {
    connection.closing = true;
    return;
  }
  // A partial send leaves the rest for a later pass. `out` is emptied only once all of it has
  // gone, because Busy tests whether it is empty.
  connection.outDone += static_cast<size_t>(sent);
  if (connection.outDone == connection.out.size()) {
    connection.out.clear();
    connection.outDone = 0;
  }
}

bool EmulatorServer::Busy(const Connection& connection) const {
  return !connection.out.empty() || connection.due.has_value();
}

// Releases a due reply, then takes as many complete requests as may be
// answered now.
void EmulatorServer::Advance(Connection& connection) {
  if (connection.due && Clock::now() >= *connection.due) {
    connection.out = std::move(connection.held);
    connection.held.clear();
    connection.due.reset();
  }
  // Each request or line taken fills `out` or sets `due`, so Busy ends the loop after one. Input
  // already gathered is taken in the pass that finishes sending the reply.
  while (!connection.closing && !Busy(connection)) {
    const bool took = connection.control ? TakeControlLine(connection) : TakeRequest(connection);
    if (!took) break;
  }
}

// A request is two little-endian 32-bit sizes, input then output, followed by the input bytes:
// with an input size of 60 it is complete at 68 bytes. The reply is framed as result, length and
// bytes.
bool EmulatorServer::TakeRequest(Connection& connection) {
  std::vector<uint8_t>& in = connection.in;
  if (in.size() < 8) return false;
  const uint32_t inSize = LoadLe32(in.data());
  const uint32_t outSize = LoadLe32(in.data() + 4);
  // Tested on the header alone, before the input arrives, so a huge size does not make the
  // connection gather that many bytes.
  if (inSize > kMaxImageSize || outSize > kMaxImageSize) {
    connection.closing = true;
    return false;
  }
  if (in.size() < 8 + static_cast<size_t>(inSize)) return false;
  // The request is processed now; a delay postpones just its reply.
  EmulatorReply reply = m_processor.Process(connection.port, in.data() + 8, inSize, outSize);
  in.erase(in.begin(), in.begin() + 8 + inSize);
  std::vector<uint8_t> framed;
  framed.reserve(8 + reply.bytes.size());
  AppendLe32(framed, reply.result);
  AppendLe32(framed, static_cast<uint32_t>(reply.bytes.size()));
  framed.insert(framed.end(), reply.bytes.begin(), reply.bytes.end());
  if (reply.delayMs > 0) {
    connection.held = std::move(framed);
    connection.due = Clock::now() + std::chrono::milliseconds(reply.delayMs);
  } else {
    connection.out = std::move(framed);
  }
  return true;
}

bool EmulatorServer::TakeControlLine(Connection& connection) {
  std::vector<uint8_t>& in = connection.in;
  auto end = std::find(in.begin(), in.end(), '\n');
  if (end == in.end()) {
    // Bounds how much an unfinished line can gather.
    if (in.size() > kMaxControlLine) connection.closing = true;
    return false;
  }
  std::string line(in.begin(), end);
  in.erase(in.begin(), end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string reply = m_commands.Execute(line) + "\n";
  connection.out.assign(reply.begin(), reply.end());
  return true;
}

// Drops the ports (listeners and connections) but keeps the control socket.
void EmulatorServer::Vanish() {
  m_vanishRequested = false;
  m_connections.remove_if([](const Connection& c) { return !c.control; });
  std::vector<Listener> kept;
  for (Listener& listener : m_listeners) {
    if (listener.control) {
      kept.push_back(std::move(listener));
      continue;
    }
    CloseListener(listener);
  }
  m_listeners = std::move(kept);
}

}  // namespace qv
