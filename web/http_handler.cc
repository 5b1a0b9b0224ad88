#include "web/http_handler.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

namespace qv {

void HttpHandler::ServeReceive(CommClient* client, ClientSession* session) {
  HttpRequest request;
  std::string text;
  char buffer[kReceiveBufferSize];
  if (!AwaitRunning(*session)) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_idleLimitMs);
  for (;;) {
    int timeout = ReceiveTimeoutUs(deadline);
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

// Microseconds left before the deadline, at least 1 while any is left, 0 once
// it has passed.
int HttpHandler::ReceiveTimeoutUs(std::chrono::steady_clock::time_point deadline) const {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

void HttpHandler::ServeSend(CommClient* /*client*/, ClientSession* session) {
  if (!AwaitRunning(*session)) return;
  while (session->state.load() == kSessionRunning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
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
