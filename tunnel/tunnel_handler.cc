#include "tunnel/tunnel_handler.h"

#include <algorithm>

#include "controller/controller_channel.h"

namespace qv {
namespace {

constexpr uint32_t kConnectLength = sizeof(TunnelHandler::kConnectMessage);
constexpr uint32_t kDisconnectLength = sizeof(TunnelHandler::kDisconnectMessage);

// Back-off count: the pause after an empty read lasts max(1, k - 60) steps;
// k grows by one per empty read up to this bound (40 steps, 800 ms).
constexpr uint32_t kBackoffCap = 100;
constexpr uint32_t kBackoffGrace = 60;

int32_t WriteStream(ControllerChannel& channel, const ClientSession& session,
                    const char* bytes, uint32_t length) {
  return channel.Write(static_cast<uint32_t>(session.controllerIndex),
                       static_cast<uint32_t>(session.bufferId),
                       session.instanceId,
                       reinterpret_cast<const uint8_t*>(bytes), length);
}

int32_t ReadStream(ControllerChannel& channel, const ClientSession& session,
                   char* buffer, uint32_t length) {
  return channel.Read(static_cast<uint32_t>(session.controllerIndex),
                      static_cast<uint32_t>(session.bufferId),
                      session.instanceId, reinterpret_cast<uint8_t*>(buffer),
                      length);
}

}  // namespace

TunnelHandler::TunnelHandler(ControllerChannel& channel, Sleeper& sleeper)
    : m_channel(&channel), m_sleeper(sleeper) {}

bool TunnelHandler::IsOwnProtocol(CommClient*) { return true; }

void TunnelHandler::ServeReceive(CommClient* client, ClientSession* session) {
  if (m_channel != nullptr && AwaitRunning(*session)) {
    RelayFromBrowser(*m_channel, client, session);
  }
  session->sentFlag.store(kReceiveEnded);
}

void TunnelHandler::RelayFromBrowser(ControllerChannel& channel, CommClient* client,
                                     ClientSession* session) {
  if (WriteStream(channel, *session, kConnectMessage, kConnectLength) !=
      static_cast<int32_t>(kConnectLength)) {
    return;  // the firmware never opened the stream: nothing to close
  }
  char buffer[kChunkSize];
  for (;;) {
    session->sentFlag.store(kAwaitingBrowser);
    if (session->state.load() != kSessionRunning) break;
    int received = client->Receive(buffer, sizeof buffer, kTimeoutForever);
    if (received < 1) break;
    if (WriteStream(channel, *session, buffer,
                    static_cast<uint32_t>(received)) != received) {
      break;
    }
  }
  WriteStream(channel, *session, kDisconnectMessage, kDisconnectLength);
}

void TunnelHandler::ServeSend(CommClient* client, ClientSession* session) {
  if (m_channel == nullptr || !AwaitRunning(*session)) return;
  char buffer[kChunkSize];
  uint32_t backoff = 1;
  while (session->state.load() == kSessionRunning) {
    int flag = session->sentFlag.load();
    if (flag == kReceiveEnded) return;
    if (flag == kNotConnected) {
      m_sleeper.SleepMs(kNotConnectedPauseMs);
      continue;
    }
    int32_t count = ReadStream(*m_channel, *session, buffer, sizeof buffer);
    if (count < 0) return;
    if (count == 0) {
      PauseAfterEmptyRead(*session, backoff);
      continue;
    }
    backoff = 1;
    if (client->Send(buffer, count, kSendTimeoutUs) < 1) return;
  }
}

void TunnelHandler::PauseAfterEmptyRead(ClientSession& session,
                                        uint32_t& backoff) {
  uint32_t steps = backoff > kBackoffGrace ? backoff - kBackoffGrace : 1;
  for (uint32_t i = 0; i < steps; ++i) {
    int expected = kAwaitingBrowser;
    if (session.sentFlag.compare_exchange_strong(expected, kNoticed)) {
      backoff = 2;
      return;
    }
    m_sleeper.SleepMs(kPollStepMs);
  }
  backoff = std::min(backoff + 1, kBackoffCap);
}

}  // namespace qv
