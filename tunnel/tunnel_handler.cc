#include "tunnel/tunnel_handler.h"

#include <algorithm>

#include "common/service_metrics.h"
#include "controller/controller_channel.h"
#include "tunnel/chunk_batch.h"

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

TunnelHandler::TunnelHandler(ControllerChannel& channel, Sleeper& sleeper,
                             int firstQuickLookUs)
    : m_channel(&channel),
      m_sleeper(sleeper),
      m_firstQuickLookUs(firstQuickLookUs),
      m_idleWatch(sleeper.PauseClock()) {}

bool TunnelHandler::IsOwnProtocol(CommClient*) { return true; }

void TunnelHandler::ServeReceive(CommClient* client, ClientSession* session) {
  if (m_channel != nullptr && AwaitRunning(*session)) {
    RelayFromBrowser(*m_channel, client, session);
  }
  // The send side stops polling at once instead of after the server lowers
  // the state.
  session->SetHandOver(HandOver::kReceiveEnded);
}

void TunnelHandler::RelayFromBrowser(ControllerChannel& channel, CommClient* client,
                                     ClientSession* session) {
  {
    auto connecting = m_idleWatch.Connecting(*session);
    if (WriteStream(channel, *session, kConnectMessage, kConnectLength) !=
        static_cast<int32_t>(kConnectLength)) {
      return;  // the firmware never opened the stream: nothing to close
    }
  }
  const auto index = static_cast<uint32_t>(session->controllerIndex);
  if (m_metrics != nullptr) m_metrics->TunnelOpened(index);
  char buffer[kChunkSize];
  for (;;) {
    session->SetHandOver(HandOver::kAwaitingBrowser);
    if (session->State() != SessionState::kRunning) break;
    int received = client->Receive(buffer, sizeof buffer, kTimeoutForever);
    if (received < 1) break;
    auto moving = m_idleWatch.MovingFromBrowser(*session, static_cast<uint64_t>(received));
    if (WriteStream(channel, *session, buffer,
                    static_cast<uint32_t>(received)) != received) {
      break;
    }
    if (m_metrics != nullptr) {
      m_metrics->CountTunnelBytes(index, TunnelDirection::kToController,
                                  static_cast<uint64_t>(received));
    }
  }
  WriteStream(channel, *session, kDisconnectMessage, kDisconnectLength);
  if (m_metrics != nullptr) m_metrics->TunnelClosed(index);
}

void TunnelHandler::ServeSend(CommClient* client, ClientSession* session) {
  if (m_channel == nullptr || !AwaitRunning(*session)) return;
  ChunkBatch batch(kChunkSize, kBatchChunks);
  uint32_t backoff = 1;
  int quickLookUs = m_firstQuickLookUs;
  bool corked = false;  // a batch went out with SendMore
  Clock& clock = m_sleeper.PauseClock();
  Clock::TimePoint gatherStart;  // when the read of the batch's first chunk began
  for (;;) {
    uint64_t seen = session->Signals();
    if (session->State() != SessionState::kRunning) return DeliverRest(client, batch);
    HandOver handed = session->Handed();
    if (handed == HandOver::kReceiveEnded) return DeliverRest(client, batch);
    if (handed == HandOver::kNothing) {
      // Not connected yet: the connect message written ends the pause.
      m_sleeper.PauseMs(*session, seen, kNotConnectedPauseMs);
      continue;
    }
    if (batch.Empty()) gatherStart = clock.Now();
    int32_t count = ReadStream(*m_channel, *session, batch.Space(), kChunkSize);
    if (count < 0) return DeliverRest(client, batch);
    if (count == 0) {
      if (!batch.Empty()) {
        auto moving = m_idleWatch.Moving(*session);
        if (!Deliver(client, batch, false)) return;
      } else if (corked) {
        client->Flush();
      }
      corked = false;
      PauseAfterEmptyRead(*session, backoff, quickLookUs);
      if (m_idleWatch.LimitPassed(*session)) {
        client->Shutdown();  // the receive side sees the close and disconnects
        return;
      }
      continue;
    }
    backoff = 1;
    quickLookUs = m_firstQuickLookUs;
    auto moving = m_idleWatch.Moving(*session);
    batch.Add(static_cast<uint32_t>(count));
    if (m_metrics != nullptr) {
      m_metrics->CountTunnelBytes(static_cast<uint32_t>(session->controllerIndex),
                                  TunnelDirection::kFromController,
                                  static_cast<uint64_t>(count));
    }
    // A full chunk is most likely followed by more: the browser gets them
    // in large sends, until a short chunk or an empty read.
    const bool fullChunk = count == static_cast<int32_t>(kChunkSize);
    const bool heldLong =
        clock.Now() - gatherStart >= std::chrono::microseconds(kLongestHoldUs);
    if (fullChunk && !batch.Full() && !heldLong) continue;
    const bool more = fullChunk && !heldLong;
    if (!Deliver(client, batch, more)) return;
    corked = more;
  }
}

bool TunnelHandler::Deliver(CommClient* client, ChunkBatch& batch, bool more) {
  int sent = more ? client->SendMore(batch.Data(), batch.Size(), kSendTimeoutUs)
                  : client->Send(batch.Data(), batch.Size(), kSendTimeoutUs);
  batch.Clear();
  return sent >= 1;
}

void TunnelHandler::DeliverRest(CommClient* client, ChunkBatch& batch) {
  if (!batch.Empty()) Deliver(client, batch, false);
}

void TunnelHandler::PauseAfterEmptyRead(ClientSession& session, uint32_t& backoff,
                                        int& quickLookUs) {
  if (quickLookUs > 0 && quickLookUs < kPollStepMs * 1000) {
    QuickLook(session, backoff, quickLookUs);
  } else {
    PauseInSteps(session, backoff, quickLookUs);
  }
}

void TunnelHandler::QuickLook(ClientSession& session, uint32_t& backoff, int& quickLookUs) {
  uint64_t seen = session.Signals();
  if (NoticeBrowserData(session, backoff, quickLookUs)) return;
  if (session.Handed() == HandOver::kReceiveEnded) return;
  if (session.State() != SessionState::kRunning) return;
  m_sleeper.PauseUs(session, seen, quickLookUs);
  quickLookUs *= 2;
}

void TunnelHandler::PauseInSteps(ClientSession& session, uint32_t& backoff, int& quickLookUs) {
  uint32_t steps = backoff > kBackoffGrace ? backoff - kBackoffGrace : 1;
  for (uint32_t i = 0; i < steps; ++i) {
    uint64_t seen = session.Signals();
    if (NoticeBrowserData(session, backoff, quickLookUs)) return;
    // An ended side or session ends the pause too; the send loop then
    // returns at its next look.
    if (session.Handed() == HandOver::kReceiveEnded) return;
    if (session.State() != SessionState::kRunning) return;
    if (m_idleWatch.LimitPassed(session)) return;
    m_sleeper.PauseMs(session, seen, kPollStepMs);
  }
  backoff = std::min(backoff + 1, kBackoffCap);
}

bool TunnelHandler::NoticeBrowserData(ClientSession& session, uint32_t& backoff,
                                      int& quickLookUs) {
  if (!session.ExchangeHandOver(HandOver::kAwaitingBrowser, HandOver::kNoticed)) return false;
  backoff = 2;
  quickLookUs = m_firstQuickLookUs;
  return true;
}

}  // namespace qv
