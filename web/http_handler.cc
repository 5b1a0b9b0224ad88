#include "web/http_handler.h"

#include <cstring>

#include "web/microseconds_left.h"

namespace qv {

void HttpHandler::ServeReceive(CommClient* client, ClientSession* session) {
  // Hands the end over (also when a failure unwinds through the requests),
  // which wakes the send side at once.
  struct EndMark {
    ClientSession* session;
    ~EndMark() { session->SetHandOver(HandOver::kReceiveEnded); }
  } mark{session};
  ServeRequests(client, session);
}

void HttpHandler::ServeRequests(CommClient* client, ClientSession* session) {
  HttpRequest request;
  std::string text;
  char buffer[kReceiveBufferSize];
  if (!AwaitRunning(*session)) return;
  const auto opened = std::chrono::steady_clock::now();
  session->MarkOpened(opened);
  auto deadline = opened + std::chrono::milliseconds(m_idleLimitMs);
  // True while `text` holds bytes received after the last answered request:
  // they are parsed before anything more is read.
  bool kept = false;
  for (;;) {
    if (!kept) {
      int timeout = MicrosecondsLeft(deadline);
      if (timeout == 0) break;
      int received = client->Receive(buffer, kReceiveBufferSize, timeout);
      if (received < 1) break;
      if (text.empty() && !session->BeginRequest(std::chrono::steady_clock::now())) break;
      text.append(buffer, static_cast<std::size_t>(received));
    }
    kept = false;
    ParseResult result = request.Parse(text);
    if (result == ParseResult::NeedMore) {
      if (text.size() > m_requestLimit) break;
      continue;
    }
    if (result == ParseResult::Malformed) break;
    session->BeginResponse();
    if (!Respond(client, request)) break;
    request.Reset();
    text.erase(0, request.Length());
    auto idleFrom = std::chrono::steady_clock::now();
    deadline = idleFrom + std::chrono::milliseconds(m_idleLimitMs);
    // Between requests the server may ask this connection to leave for a
    // waiting client; one asked while answering leaves once the answer is out.
    if (!session->MarkIdle(idleFrom)) break;
    if (text.empty()) continue;
    // A pipelined request has already begun arriving.
    if (!session->BeginRequest(std::chrono::steady_clock::now())) break;
    kept = true;
  }
}

// Sends nothing; keeps the connection's send thread until the receive side
// is done (or the session ended without it), woken by the session's signal.
void HttpHandler::ServeSend(CommClient* /*client*/, ClientSession* session) {
  for (;;) {
    uint64_t seen = session->Signals();
    SessionState state = session->State();
    if (state == SessionState::kEnded || state == SessionState::kClosing) return;
    if (session->Handed() == HandOver::kReceiveEnded) return;
    session->WaitForSignal(seen);
  }
}

bool HttpHandler::IsOwnProtocol(CommClient* client) {
  if (client == nullptr) return false;
  char head[4];
  if (client->Peek(head, sizeof head, 1) != static_cast<int>(sizeof head)) return false;
  return std::memcmp(head, "GET ", 4) == 0 || std::memcmp(head, "POST", 4) == 0;
}

void HttpHandler::SetRootFolder(const std::string& folder) {
  m_rootFolder = folder;
  if (m_rootFolder.empty()) return;
  char last = m_rootFolder.back();
  if (last != '/' && last != '\\') m_rootFolder.push_back('/');
}

}  // namespace qv
