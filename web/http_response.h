#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/critical_lock.h"
#include "common/service_metrics.h"
#include "net/comm_client.h"
#include "platform/file_system.h"
#include "web/web_options.h"

namespace qv {

// Status texts of the console's responses.
inline constexpr char kStatusOk[] = "200 OK";
inline constexpr char kStatusSeeOther[] = "303 See Other";
inline constexpr char kStatusUnauthorized[] = "401 Unauthorized";
inline constexpr char kStatusForbidden[] = "403 Forbidden";
inline constexpr char kStatusTooManyRequests[] = "429 Too Many Requests";
inline constexpr char kStatusServiceUnavailable[] = "503 Service Unavailable";
inline constexpr char kStatusNotFound[] = "404 Resource not found";
inline constexpr char kStatusNotImplemented[] = "501 Not Implemented";

// The fixed error pages, relative to the error-page folder.
inline constexpr char kNotFoundPage[] = "HTML/fnf.html";
inline constexpr char kNotImplementedPage[] = "HTML/mna.html";

inline constexpr char kServerName[] = "Corvane Volumark WebServer/0.1b";

// Header lines of the pages the console makes as HTML for a browser: no page
// of any site may show them in a frame (where a click meant for the other
// page would press the console's buttons), and the browser takes the
// declared type instead of guessing one.
inline constexpr char kBrowserPageHeaders[] =
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n";

// Results of SendResponse.
inline constexpr int32_t kResponseSent = 0;
inline constexpr int32_t kResponseNoFile = -1;      // unreadable or empty, nothing sent
inline constexpr int32_t kResponseSendFailed = -2;  // a send failed or ran out of time

// Sends the console's responses with one set of web options, under a send
// lock shared by every sender of the process. Every file (page, static file,
// error page) is read through `files`.
//
// Threading: any thread; SendFile and SendContent hold the send lock (not
// owned, must outlive the sender) for their whole exchange. The file system
// must outlive the sender; the options are fixed at construction.
class ResponseSender {
 public:
  ResponseSender(FileSystem& files, const WebOptions& options, CriticalLock& sendLock);

  // Sends the file at `path` as "200 OK"; when it cannot be read, sends the
  // not-found page instead. Returns whether the connection may stay open:
  // `keepAlive` after a complete send, false otherwise. The whole exchange
  // runs under the send lock.
  bool SendFile(CommClient* client, const std::string& path, bool keepAlive) const;

  // Sends `body`, made in memory, as "200 OK" with the content type of
  // `name`'s extension, exactly as SendFile sends a file of that name holding
  // those bytes (an empty body gets the not-found page); `extraLines`
  // (complete header lines, such as kBrowserPageHeaders) go after the
  // content type.
  bool SendContent(CommClient* client, const std::string& name, std::string_view body,
                   bool keepAlive, std::string_view extraLines = {}) const;

  // The same with the content type given (a text made for a program, such
  // as the metrics page).
  bool SendTyped(CommClient* client, const std::string& contentType, std::string_view body,
                 bool keepAlive) const;

  // Sends `html`, made in memory, with `status` (kStatusForbidden), as
  // "text/html" with kBrowserPageHeaders and "Connection: close"; returns
  // false, as the connection ends after it. Under the send lock.
  bool SendErrorPage(CommClient* client, const std::string& status, std::string_view html) const;

  // Sends `body`, made in memory, with `status` and the content type of
  // `name`'s extension; `extraLines` (complete header lines) go after the
  // content type. Returns whether the connection may stay open (`keepAlive`
  // after a complete send). Under the send lock.
  bool SendWithStatus(CommClient* client, const std::string& status, const std::string& name,
                      std::string_view body, bool keepAlive,
                      std::string_view extraLines = {}) const;

  // Sends the not-found page with "Connection: close"; returns false, as the
  // connection ends after it.
  bool SendNotFound(CommClient* client) const;

  // Sends one response: status line, header block, then the file's bytes.
  // Header and body together must go out within the send time limit; a peer
  // that stops reading makes the response fail with kResponseSendFailed.
  // They go out as one stream of pieces of at most 2 KiB (the header and the
  // body's start share the first), all but the last with SendMore: a small
  // response takes a single Send.
  int32_t SendResponse(CommClient* client, const std::string& path,
                       const std::string& status, bool keepAlive) const;

  // `page` (kNotFoundPage, kNotImplementedPage) in the error-page folder.
  std::string ErrorPagePath(const char* page) const;

 private:
  // One response whose body is `body`; the type comes from `name`.
  int32_t SendBody(CommClient* client, const std::string& name, std::string_view body,
                   const std::string& status, bool keepAlive,
                   std::string_view extraLines = {}) const;
  // The same with the content type itself; each response is counted in
  // the metrics by its status code.
  int32_t SendTypedBody(CommClient* client, const std::string& type, std::string_view body,
                        const std::string& status, bool keepAlive,
                        std::string_view extraLines) const;
  // SendFile's, SendContent's and SendTyped's answer once the body and its
  // type are known, under the send lock.
  bool SendOk(CommClient* client, const std::string& type, std::string_view body,
              bool keepAlive, std::string_view extraLines) const;

  FileSystem& m_files;
  std::string m_errorFolder;
  std::chrono::milliseconds m_sendTimeLimit;
  CriticalLock& m_sendLock;
  ServiceMetrics* m_metrics;  // may be null
};

// The header block SendResponse sends, for a body of `length` bytes;
// `extraLines` (complete header lines) go after the content type.
std::string FormatResponseHeader(const std::string& status, const std::string& date,
                                 std::size_t length, bool keepAlive,
                                 const std::string& contentType,
                                 std::string_view extraLines = {});

// Reads the whole file into `block` (replacing its content); returns the
// byte count, 0 when it cannot be read or memory runs out.
std::size_t ReadWholeFile(FileSystem& files, const std::string& path, std::vector<char>& block);

// The current time as "Sun, 06 Nov 1994 08:49:37 GMT", English names always.
void FormatHttpDate(std::string& text);
std::string FormatHttpDate(std::chrono::system_clock::time_point when);

// The content type for the text after the path's last "." (exact, case
// sensitive); `type` is emptied when there is no dot or no such entry.
void LookupMimeType(const std::string& path, std::string& type);
// The number of entries of the extension table.
std::size_t MimeTableSize();

}  // namespace qv
