#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "emulator/control_commands.h"
#include "emulator/request_processor.h"
#include "platform/scsi_socket_io.h"
#include "platform/unique_fd.h"

namespace qv {

// The emulator's sockets: a listener DIR/scsi<n> per port of the layout (and,
// when given a TCP end, one at its port + n as well) and DIR/control, and
// every connection accepted on them, served by one poll loop. Requests on a
// port connection are answered one at a time (a delayed reply holds only its
// own connection).
//
// Threading: Open, Run and Close on one thread; only `stop` may be set by
// another (Run polls it).
class EmulatorServer {
 public:
  // Largest inSize or outSize accepted; bigger requests close the connection.
  static constexpr uint32_t kMaxImageSize = 0x1000000 + 60;
  static constexpr size_t kMaxControlLine = 4096;

  EmulatorServer(std::string dir, std::vector<uint32_t> ports, RequestProcessor& processor,
                 std::optional<scsi_socket::Endpoint> tcp = std::nullopt);
  ~EmulatorServer();
  EmulatorServer(const EmulatorServer&) = delete;
  EmulatorServer& operator=(const EmulatorServer&) = delete;

  ControlCommands& Commands() { return m_commands; }
  // Offers the buffer services' commands on the control socket too.
  void AddCommands(const BufferServiceRegistry& registry);

  // Creates every socket; false (with `error`) if one cannot be made.
  bool Open(std::string* error);
  // Serves until `stopRequested` returns true; it is asked at least every 50 ms.
  void Run(const std::function<bool()>& stopRequested);
  // Closes every socket and removes the socket files.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    UniqueFd fd;
    bool control = false;
    uint32_t port = 0;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t outDone = 0;
    std::vector<uint8_t> held;             // a delayed reply
    std::optional<Clock::time_point> due;  // when `held` goes out
    bool closing = false;
  };
  struct Listener {
    UniqueFd fd;
    bool control = false;
    uint32_t port = 0;
    scsi_socket::Endpoint end;
  };

  bool AddListener(scsi_socket::Endpoint end, bool control, uint32_t port, std::string* error);
  void CloseListener(Listener& listener);

  void ServeOnce();
  int PollTimeoutMs() const;
  void AcceptAll(const Listener& listener);
  void ReadFrom(Connection& connection);
  void WriteTo(Connection& connection);
  void Advance(Connection& connection);
  bool TakeRequest(Connection& connection);
  bool TakeControlLine(Connection& connection);
  void Vanish();
  bool Busy(const Connection& connection) const;

  const std::string m_dir;
  const std::vector<uint32_t> m_ports;
  RequestProcessor& m_processor;
  const std::optional<scsi_socket::Endpoint> m_tcp;
  ControlCommands m_commands;
  std::vector<Listener> m_listeners;
  std::list<Connection> m_connections;
  bool m_vanishRequested = false;
};

}  // namespace qv
