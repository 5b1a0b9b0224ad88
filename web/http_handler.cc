#include "web/http_handler.h"

#include <cstring>
#include <thread>

#include "web/microseconds_left.h"

namespace qv {
namespace {

// Marks in the session's sentFlag that the receive side has finished. The
// send side cannot rely on the state alone: a receive side that ends before
// the send thread has seen the state at 2 takes it from 2 back to 1, which
// looks just like "still launching".
constexpr int kReceiveEnded = 1;
// How often the send side looks while the connection runs. A connection's
// slot is freed only when this side returns, so the look must be frequent:
// with at most five slots per server, a 100 ms look capped the console at
// about fifty requests a second.
constexpr std::chrono::milliseconds kSendSidePoll{2};

}  // namespace

void HttpHandler::ServeReceive(CommClient* client, ClientSession* session) {
  // Marks the end also when a failure unwinds through the requests.
  struct EndMark {
    ClientSession* session;
    ~EndMark() { session->sentFlag.store(kReceiveEnded); }
  } mark{session};
  ServeRequests(client, session);
}

void HttpHandler::ServeRequests(CommClient* client, ClientSession* session) {
  HttpRequest request;
  std::string text;
  char buffer[kReceiveBufferSize];
  if (!AwaitRunning(*session)) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_idleLimitMs);
  for (;;) {
    int timeout = MicrosecondsLeft(deadline);
    if (timeout == 0) break;
    int received = client->Receive(buffer, kReceiveBufferSize, timeout);
    if (received < 1) break;
    text.append(buffer, static_cast<std::size_t>(received));
    ParseResult result = request.Parse(text);
    if (result == ParseResult::NeedMore) {
      if (text.size() > m_requestLimit) break;
      continue;
    }
    if (result == ParseResult::Malformed) break;
    if (!Respond(client, request)) break;
    request.Reset();
    text.clear();
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_idleLimitMs);
  }
}

// Sends nothing; keeps the connection's send thread until the receive side
// is done (or the session ended without it).
void HttpHandler::ServeSend(CommClient* /*client*/, ClientSession* session) {
  bool seenRunning = false;
  for (;;) {
    int state = session->state.load();
    if (state == kSessionEnded || session->sentFlag.load() == kReceiveEnded) return;
    if (state == kSessionRunning) {
      seenRunning = true;
    } else if (seenRunning) {
      return;  // the other side has gone
    }
    std::this_thread::sleep_for(seenRunning ? kSendSidePoll : std::chrono::milliseconds(1));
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
