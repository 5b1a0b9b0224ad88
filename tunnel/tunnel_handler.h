#pragma once

#include <chrono>
#include <cstdint>

#include "net/protocol_handler.h"
#include "tunnel/sleeper.h"
#include "tunnel/stream_idle_watch.h"

namespace qv {

class ChunkBatch;
class ControllerChannel;
class ServiceMetrics;

// The handler of a controller port: relays one browser connection to the
// controller's management firmware and back, byte for byte. Browser bytes go
// out as WRITE BUFFER, the firmware's answers come back by polling with READ
// BUFFER, both on the session's controller, buffer ID and instance ID. The
// firmware learns of the stream's start and end from the connect and
// disconnect messages.
//
// The receive side hands over to the send side through the session
// (HandOver): kAwaitingBrowser after the connect message and after every
// chunk written, kReceiveEnded as it returns; the send side turns
// kAwaitingBrowser into kNoticed. Each hand-over signals the session, which
// ends the send side's current pause early.
//
// Right after activity (the stream connected, data sent to the browser,
// browser data handed over) the firmware's answer is usually a moment away,
// so the send side first looks again after short waits: `firstQuickLookUs`,
// doubling while shorter than a poll step. Only then does it fall back to the
// back-off in poll steps, counted as if the quick looks had not happened.
//
// Full chunks are gathered (up to `kBatchChunks`) and go to the browser in
// one send, with SendMore, so that a stream in full flow costs one send per
// batch and leaves in filled packets. A short chunk sends the batch plainly;
// an empty read sends what is gathered, or flushes what SendMore held back.
// What is gathered when the send side ends still goes to the browser. No
// chunk is held back longer than `kLongestHoldUs` (on the sleeper's clock):
// from a slow controller, whose every read takes long, each chunk goes to
// the browser plainly as soon as it is read.
//
// A stream that moves no byte either way for the idle limit (default 15
// minutes, on the sleeper's clock) is ended by its send side, which looks at
// each poll step and then shuts the browser connection down: the receive
// side sees it closed and sends the disconnect message. Each move of bytes
// is reported to the session, which tells a full server how long the stream
// has been quiet (see StreamIdleWatch).
//
// Threading: one handler serves every connection of its server from many
// threads at once. It keeps no per-connection state; the two sides of a
// connection share only the session (guarded by its own lock).
class TunnelHandler : public ProtocolHandler {
 public:
  static constexpr uint32_t kChunkSize = 2048;
  static constexpr int kSendTimeoutUs = 8'000'000;
  static constexpr int kPollStepMs = 20;
  static constexpr int kNotConnectedPauseMs = 100;
  static constexpr int kFirstQuickLookUs = 50;
  static constexpr uint32_t kBatchChunks = 16;
  static constexpr int kLongestHoldUs = 5'000;

  // The messages go out with their terminating zero byte: 16 and 19 bytes.
  static constexpr char kConnectMessage[] = "Socket connect!";
  static constexpr char kDisconnectMessage[] = "Socket disconnect!";

  // Neither is owned; both must outlive the handler's connections. The
  // channel has found its controllers before the handler is built, so that
  // the enumeration never runs on connection threads.
  // A `firstQuickLookUs` of 0 leaves the quick looks out.
  TunnelHandler(ControllerChannel& channel, Sleeper& sleeper,
                int firstQuickLookUs = kFirstQuickLookUs);

  void ServeReceive(CommClient* client, ClientSession* session) override;
  void ServeSend(CommClient* client, ClientSession* session) override;
  bool IsOwnProtocol(CommClient* client) override;
  // A browser can hold a stream by trickling bytes that the firmware never
  // answers: a full port judges newcomers by their address.
  bool AdmitsByAddress() const override { return true; }

  // Any thread: each stream's next look at its quiet time uses it.
  void SetIdleLimit(std::chrono::milliseconds limit) { m_idleWatch.SetLimit(limit); }
  // Where the connections and the bytes relayed are counted (must outlive
  // the handler); set before the server starts.
  void SetMetrics(ServiceMetrics* metrics) { m_metrics = metrics; }

 private:
  void RelayFromBrowser(ControllerChannel& channel, CommClient* client,
                        ClientSession* session);
  // Sends the gathered chunks (SendMore when `more`) and empties the batch;
  // false when the browser did not take them.
  static bool Deliver(CommClient* client, ChunkBatch& batch, bool more);
  // The last send of a side that ends: what is gathered, if anything.
  static void DeliverRest(CommClient* client, ChunkBatch& batch);
  // The pause after an empty read: a quick look while `quickLookUs` is
  // shorter than a poll step, else up to the back-off's steps; either is cut
  // short when the receive side has just written browser data or has ended.
  // Updates the back-off count and the next quick look (0: none).
  void PauseAfterEmptyRead(ClientSession& session, uint32_t& backoff, int& quickLookUs);
  void QuickLook(ClientSession& session, uint32_t& backoff, int& quickLookUs);
  void PauseInSteps(ClientSession& session, uint32_t& backoff, int& quickLookUs);
  // True (and kNoticed set) when the receive side has handed browser data
  // over; the back-off and the quick looks then start again.
  bool NoticeBrowserData(ClientSession& session, uint32_t& backoff, int& quickLookUs);

  ControllerChannel* const m_channel;
  Sleeper& m_sleeper;
  const int m_firstQuickLookUs;
  StreamIdleWatch m_idleWatch;
  ServiceMetrics* m_metrics = nullptr;  // written before the server starts only
};

}  // namespace qv
