#pragma once

#include <cstdint>

#include "net/protocol_handler.h"
#include "tunnel/sleeper.h"

namespace qv {

class ControllerChannel;

// The handler of a controller port: relays one browser connection to the
// controller's management firmware and back, byte for byte. Browser bytes go
// out as WRITE BUFFER, the firmware's answers come back by polling with READ
// BUFFER, both on the session's controller, buffer ID and instance ID. The
// firmware learns of the stream's start and end from the connect and
// disconnect messages.
//
// Threading: one handler serves every connection of its server from many
// threads at once. It keeps no per-connection state; the two sides of a
// connection share only the session (state and sentFlag, both atomic).
class TunnelHandler : public ProtocolHandler {
 public:
  static constexpr uint32_t kChunkSize = 2048;
  static constexpr int kSendTimeoutUs = 8'000'000;
  static constexpr int kPollStepMs = 20;
  static constexpr int kNotConnectedPauseMs = 100;

  // The messages go out with their terminating zero byte: 16 and 19 bytes.
  static constexpr char kConnectMessage[] = "Socket connect!";
  static constexpr char kDisconnectMessage[] = "Socket disconnect!";

  // sentFlag values.
  static constexpr int kNotConnected = 0;
  static constexpr int kAwaitingBrowser = 1;  // receive side waits for data
  static constexpr int kNoticed = 2;          // send side has seen the 1
  // Set by the receive side as it returns, so that the send side stops
  // polling at once instead of after the server lowers the state.
  static constexpr int kReceiveEnded = -1;

  // Neither is owned; both must outlive the handler's connections. The
  // channel has found its controllers before the handler is built, so that
  // the enumeration never runs on connection threads.
  TunnelHandler(ControllerChannel& channel, Sleeper& sleeper);

  void ServeReceive(CommClient* client, ClientSession* session) override;
  void ServeSend(CommClient* client, ClientSession* session) override;
  bool IsOwnProtocol(CommClient* client) override;

 private:
  void RelayFromBrowser(ControllerChannel& channel, CommClient* client,
                        ClientSession* session);
  // The pause after an empty read: up to `limit` steps, cut short when the
  // receive side has just written browser data. Updates the back-off count.
  void PauseAfterEmptyRead(ClientSession& session, uint32_t& backoff);

  ControllerChannel* const m_channel;
  Sleeper& m_sleeper;
};

}  // namespace qv
