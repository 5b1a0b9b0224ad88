#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "net/protocol_handler.h"
#include "web/http_request.h"

namespace qv {

// A ProtocolHandler that reads HTTP/1.0 requests from each connection and
// hands every complete one to Respond, in the order they arrived. Bytes
// received after the end of one request are kept as the start of the next
// (pipelined requests are answered one after another). Subclasses decide the
// answers.
//
// Limits (both settable before the server starts):
// - the idle limit: a connection that does not complete a request within it
//   (counted from its start or from the previous answer) is ended; default
//   30 s. Without it a few silent connections would occupy every slot of
//   the console port.
// - the request limit: a connection whose buffered, still incomplete
//   request grows beyond it is ended without an answer; default 64 KiB.
//   Bytes kept over from the previous request count toward it.
//
// Threading: one handler serves all connections of its server from many
// threads; per-connection state lives in ServeReceive's locals. The settings
// are atomics; m_rootFolder is set before the server starts and only read
// afterwards.
class HttpHandler : public ProtocolHandler {
 public:
  static constexpr std::chrono::milliseconds kDefaultIdleLimit{30000};
  static constexpr std::size_t kDefaultRequestLimit = 64 * 1024;
  static constexpr int kReceiveBufferSize = 2048;

  // Reads and answers requests until the connection ends (or, between
  // requests, is asked to leave: ClientSession::MarkIdle), then hands
  // kReceiveEnded over so that ServeSend returns. Reports the connection's
  // opening, each request's first bytes, its answer and the idle time after
  // it to the session (on the real clock, the console server's).
  void ServeReceive(CommClient* client, ClientSession* session) override;
  // Sends nothing; returns once the receive side is done or the session has
  // ended.
  void ServeSend(CommClient* client, ClientSession* session) override;
  // True when the first four queued bytes are "GET " or "POST"; the bytes
  // stay queued.
  bool IsOwnProtocol(CommClient* client) override;

  // Answers one complete request; true keeps the connection open.
  virtual bool Respond(CommClient* client, HttpRequest& request) = 0;

  // The folder request paths are resolved under; a "/" is appended unless
  // the text ends with "/" or "\\". An empty text leaves paths relative.
  void SetRootFolder(const std::string& folder);
  const std::string& RootFolder() const { return m_rootFolder; }

  void SetIdleLimit(std::chrono::milliseconds limit) { m_idleLimitMs = limit.count(); }
  void SetRequestLimit(std::size_t bytes) { m_requestLimit = bytes; }

 protected:
  std::string m_rootFolder;

 private:
  void ServeRequests(CommClient* client, ClientSession* session);

  std::atomic<long long> m_idleLimitMs{kDefaultIdleLimit.count()};
  std::atomic<std::size_t> m_requestLimit{kDefaultRequestLimit};
};

}  // namespace qv
