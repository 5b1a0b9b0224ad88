#include "web/http_response.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "common/critical_lock.h"
#include "web/microseconds_left.h"

namespace qv {
namespace {

// Makes every SendFile exchange, 404 fallback included, one at a time in the
// whole process.
CriticalLock g_sendLock;

// Guards the error-page folder. Threading: any thread.
std::mutex g_errorFolderMutex;
std::string g_errorFolder;

std::atomic<long long> g_sendTimeLimitMs{10000};

// The body goes out in pieces, each with the time left, so that a peer that
// stops reading fails the response within the limit instead of holding the
// send lock.
constexpr std::size_t kSendPiece = 2048;

using Clock = std::chrono::steady_clock;

// Sends all bytes before the deadline; false on a short send, a failure or
// when time runs out.
bool SendAll(CommClient* client, const char* data, std::size_t length,
             Clock::time_point deadline) {
  while (length > 0) {
    int timeout = MicrosecondsLeft(deadline);
    if (timeout == 0) return false;
    int piece = static_cast<int>(std::min(length, kSendPiece));
    if (client->Send(data, piece, timeout) != piece) return false;
    data += piece;
    length -= static_cast<std::size_t>(piece);
  }
  return true;
}

}  // namespace

std::string FormatResponseHeader(const std::string& status, const std::string& date,
                                 std::size_t length, bool keepAlive,
                                 const std::string& contentType) {
  std::string header;
  header.reserve(256);
  header.append("HTTP/1.0 ").append(status).append("\r\n");
  header.append("Date: ").append(date).append("\r\n");
  header.append("Server: ").append(kServerName).append("\r\n");
  header.append("Accept-Ranges: bytes\r\n");
  header.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  header.append("Connection: ").append(keepAlive ? "Keep-Alive" : "close").append("\r\n");
  header.append("Content-Type: ").append(contentType).append("\r\n\r\n");
  return header;
}

namespace {

// One response whose body is `body`; the type comes from `name`.
int32_t SendBody(CommClient* client, const std::string& name, std::string_view body,
                 const std::string& status, bool keepAlive) {
  if (body.empty()) return kResponseNoFile;
  if (client == nullptr) return kResponseSendFailed;
  std::string type;
  LookupMimeType(name, type);
  std::string date;
  FormatHttpDate(date);
  const std::string header = FormatResponseHeader(status, date, body.size(), keepAlive, type);
  const Clock::time_point deadline = Clock::now() + SendTimeLimit();
  if (!SendAll(client, header.data(), header.size(), deadline)) return kResponseSendFailed;
  if (!SendAll(client, body.data(), body.size(), deadline)) return kResponseSendFailed;
  return kResponseSent;
}

// SendFile's and SendContent's answer once the body is known, under the
// send lock.
bool SendOk(FileSystem& files, CommClient* client, const std::string& name,
            std::string_view body, bool keepAlive) {
  try {
    int32_t result = SendBody(client, name, body, kStatusOk, keepAlive);
    if (result == kResponseSent) return keepAlive;
    if (result == kResponseNoFile) SendNotFound(files, client);
    return false;
  } catch (const std::exception&) {
    // Nothing or only part of a response went out: the connection cannot
    // carry another one.
    return false;
  }
}

}  // namespace

int32_t SendResponse(FileSystem& files, CommClient* client, const std::string& path,
                     const std::string& status, bool keepAlive) {
  std::vector<char> body;
  std::size_t length = ReadWholeFile(files, path, body);
  return SendBody(client, path, std::string_view(body.data(), length), status, keepAlive);
}

bool SendNotFound(FileSystem& files, CommClient* client) {
  SendResponse(files, client, ErrorPagePath(kNotFoundPage), kStatusNotFound, false);
  return false;
}

bool SendFile(FileSystem& files, CommClient* client, const std::string& path, bool keepAlive) {
  CriticalLock::Holder hold(g_sendLock);
  std::vector<char> body;
  try {
    ReadWholeFile(files, path, body);
  } catch (const std::exception&) {
    return false;
  }
  return SendOk(files, client, path, std::string_view(body.data(), body.size()), keepAlive);
}

bool SendContent(FileSystem& files, CommClient* client, const std::string& name,
                 std::string_view body, bool keepAlive) {
  CriticalLock::Holder hold(g_sendLock);
  return SendOk(files, client, name, body, keepAlive);
}

void SetErrorPageFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_errorFolderMutex);
  g_errorFolder = folder;
  if (!g_errorFolder.empty() && g_errorFolder.back() != '/') g_errorFolder.push_back('/');
}

std::string ErrorPagePath(const char* page) {
  std::lock_guard<std::mutex> hold(g_errorFolderMutex);
  return g_errorFolder + page;
}

void SetSendTimeLimit(std::chrono::milliseconds limit) { g_sendTimeLimitMs = limit.count(); }

std::chrono::milliseconds SendTimeLimit() {
  return std::chrono::milliseconds(g_sendTimeLimitMs.load());
}

}  // namespace qv
