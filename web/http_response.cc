#include "web/http_response.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "common/critical_lock.h"
#include "web/microseconds_left.h"

namespace qv {
namespace {

// The body goes out in pieces, each with the time left, so that a peer that
// stops reading fails the response within the limit instead of holding the
// send lock.
constexpr std::size_t kSendPiece = 2048;

using Clock = std::chrono::steady_clock;

// Sends all bytes before the deadline; false on a short send, a failure or
// when time runs out. Every piece but the response's last goes with SendMore,
// so that the system fills whole packets; `endsResponse` tells whether these
// bytes are the response's last.
bool SendAll(CommClient* client, const char* data, std::size_t length, bool endsResponse,
             Clock::time_point deadline) {
  while (length > 0) {
    int timeout = MicrosecondsLeft(deadline);
    if (timeout == 0) return false;
    int piece = static_cast<int>(std::min(length, kSendPiece));
    bool last = endsResponse && length == static_cast<std::size_t>(piece);
    int sent = last ? client->Send(data, piece, timeout) : client->SendMore(data, piece, timeout);
    if (sent != piece) return false;
    data += piece;
    length -= static_cast<std::size_t>(piece);
  }
  return true;
}

// The header block and the body as one stream: the first piece carries the
// header and as much of the body as fills it, so that a small response
// leaves in one send (one packet, one wake-up of the peer) and no more than
// one piece of the body is copied.
bool SendHeaderAndBody(CommClient* client, std::string header, std::string_view body,
                       Clock::time_point deadline) {
  const std::size_t room = header.size() < kSendPiece ? kSendPiece - header.size() : 0;
  const std::string_view lead = body.substr(0, room);
  header.append(lead);
  body.remove_prefix(lead.size());
  return SendAll(client, header.data(), header.size(), body.empty(), deadline) &&
         SendAll(client, body.data(), body.size(), true, deadline);
}

}  // namespace

std::string FormatResponseHeader(const std::string& status, const std::string& date,
                                 std::size_t length, bool keepAlive,
                                 const std::string& contentType, std::string_view extraLines) {
  std::string header;
  // Room for the body's start too, which SendHeaderAndBody puts after it.
  header.reserve(kSendPiece);
  header.append("HTTP/1.0 ").append(status).append("\r\n");
  header.append("Date: ").append(date).append("\r\n");
  header.append("Server: ").append(kServerName).append("\r\n");
  header.append("Accept-Ranges: bytes\r\n");
  header.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  header.append("Connection: ").append(keepAlive ? "Keep-Alive" : "close").append("\r\n");
  header.append("Content-Type: ").append(contentType).append("\r\n");
  header.append(extraLines).append("\r\n");
  return header;
}

ResponseSender::ResponseSender(FileSystem& files, const WebOptions& options,
                               CriticalLock& sendLock)
    : m_files(files),
      m_errorFolder(options.errorPageFolder),
      m_sendTimeLimit(options.sendTimeLimit),
      m_sendLock(sendLock),
      m_metrics(options.metrics) {
  if (!m_errorFolder.empty() && m_errorFolder.back() != '/') m_errorFolder.push_back('/');
}

int32_t ResponseSender::SendBody(CommClient* client, const std::string& name,
                                 std::string_view body, const std::string& status,
                                 bool keepAlive, std::string_view extraLines) const {
  std::string type;
  LookupMimeType(name, type);
  return SendTypedBody(client, type, body, status, keepAlive, extraLines);
}

int32_t ResponseSender::SendTypedBody(CommClient* client, const std::string& type,
                                      std::string_view body, const std::string& status,
                                      bool keepAlive, std::string_view extraLines) const {
  if (body.empty()) return kResponseNoFile;
  if (client == nullptr) return kResponseSendFailed;
  if (m_metrics != nullptr) m_metrics->CountConsoleResponse(std::atoi(status.c_str()));
  std::string date;
  FormatHttpDate(date);
  std::string header = FormatResponseHeader(status, date, body.size(), keepAlive, type, extraLines);
  const Clock::time_point deadline = Clock::now() + m_sendTimeLimit;
  if (!SendHeaderAndBody(client, std::move(header), body, deadline)) return kResponseSendFailed;
  return kResponseSent;
}

bool ResponseSender::SendOk(CommClient* client, const std::string& type,
                            std::string_view body, bool keepAlive,
                            std::string_view extraLines) const {
  try {
    int32_t result = SendTypedBody(client, type, body, kStatusOk, keepAlive, extraLines);
    if (result == kResponseSent) return keepAlive;
    if (result == kResponseNoFile) SendNotFound(client);
    return false;
  } catch (const std::exception&) {
    // Nothing or only part of a response went out: the connection cannot
    // carry another one.
    return false;
  }
}

int32_t ResponseSender::SendResponse(CommClient* client, const std::string& path,
                                     const std::string& status, bool keepAlive) const {
  std::vector<char> body;
  std::size_t length = ReadWholeFile(m_files, path, body);
  return SendBody(client, path, std::string_view(body.data(), length), status, keepAlive);
}

bool ResponseSender::SendNotFound(CommClient* client) const {
  SendResponse(client, ErrorPagePath(kNotFoundPage), kStatusNotFound, false);
  return false;
}

bool ResponseSender::SendFile(CommClient* client, const std::string& path,
                              bool keepAlive) const {
  CriticalLock::Holder hold(m_sendLock);
  std::vector<char> body;
  try {
    ReadWholeFile(m_files, path, body);
  } catch (const std::exception&) {
    return false;
  }
  std::string type;
  LookupMimeType(path, type);
  return SendOk(client, type, std::string_view(body.data(), body.size()), keepAlive, {});
}

bool ResponseSender::SendContent(CommClient* client, const std::string& name,
                                 std::string_view body, bool keepAlive,
                                 std::string_view extraLines) const {
  std::string type;
  LookupMimeType(name, type);
  CriticalLock::Holder hold(m_sendLock);
  return SendOk(client, type, body, keepAlive, extraLines);
}

bool ResponseSender::SendTyped(CommClient* client, const std::string& contentType,
                               std::string_view body, bool keepAlive) const {
  CriticalLock::Holder hold(m_sendLock);
  return SendOk(client, contentType, body, keepAlive, {});
}

bool ResponseSender::SendErrorPage(CommClient* client, const std::string& status,
                                   std::string_view html) const {
  CriticalLock::Holder hold(m_sendLock);
  try {
    SendBody(client, "page.htm", html, status, false, kBrowserPageHeaders);
  } catch (const std::exception&) {
    // Nothing or only part of it went out; the connection ends either way.
  }
  return false;
}

bool ResponseSender::SendWithStatus(CommClient* client, const std::string& status,
                                    const std::string& name, std::string_view body,
                                    bool keepAlive, std::string_view extraLines) const {
  CriticalLock::Holder hold(m_sendLock);
  try {
    return SendBody(client, name, body, status, keepAlive, extraLines) == kResponseSent &&
           keepAlive;
  } catch (const std::exception&) {
    return false;
  }
}

std::string ResponseSender::ErrorPagePath(const char* page) const {
  return m_errorFolder + page;
}

}  // namespace qv
