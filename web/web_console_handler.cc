#include "web/web_console_handler.h"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "common/line_priority.h"
#include "web/http_response.h"

namespace qv {
namespace {

struct KindEntry {
  std::string_view extension;
  int kind;
};

// Having a kind does not make a file static: Route has no case for xml and log, so they go to the
// CGI pages like unknown extensions.
constexpr KindEntry kKinds[] = {
    {"gif", kKindGif}, {"xml", kKindXml}, {"xsl", kKindXsl}, {"ico", kKindIco},
    {"log", kKindLog}, {"bmp", kKindBmp}, {"jpg", kKindJpg}, {"htm", kKindHtm},
    {"jar", kKindJar}, {"class", kKindClass},
};

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

int FileKindOf(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return kKindOther;
  std::string_view extension = path.substr(dot + 1);
  for (const KindEntry& entry : kKinds) {
    if (entry.extension == extension) return entry.kind;
  }
  return kKindOther;
}

bool HasParentSegment(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return true;
    // Tested after the comparison so that the last segment counts too: "a/.." is caught although
    // no separator follows it.
    if (end >= path.size()) return false;
    start = end + 1;
  }
}

WebConsoleHandler::WebConsoleHandler(FileSystem& files, const WebOptions& options,
                                     CriticalLock& sendLock)
    : m_files(files),
      m_sender(files, options, sendLock),
      m_responseLock(LockWaiting::kSpinInTurn, options.processors) {}

bool WebConsoleHandler::Respond(CommClient* client, HttpRequest& request) {
  try {
    return Route(client, request);
  } catch (const std::exception&) {
    std::printf("%sException ocurred when response Method=%d,File Name=%s\n",
                LinePrefix(kLineError), request.m_method,
                request.m_path.c_str());
    std::fflush(stdout);
    // Nothing or only part of a response went out: end the connection
    // rather than leave the browser waiting on it.
    return false;
  }
}

// Static files and the fixed answers are sent under the response lock here;
// the CGI pages take it themselves, after the work that must not hold it.
bool WebConsoleHandler::Route(CommClient* client, HttpRequest& request) {
  if (request.m_method != kMethodGet && request.m_method != kMethodPost) {
    CriticalLock::Holder hold(m_responseLock);
    m_sender.SendResponse(client, m_sender.ErrorPagePath(kNotImplementedPage),
                          kStatusNotImplemented, false);
    return false;
  }
  // An empty target (or one that starts with "?") names nothing.
  if (request.m_path.empty()) {
    CriticalLock::Holder hold(m_responseLock);
    return m_sender.SendNotFound(client);
  }
  request.m_path.erase(0, 1);
  switch (FileKindOf(request.m_path)) {
    case kKindXml:
    case kKindLog:
    case kKindOther:
      return HandleCgi(client, request);
    case kKindXsl: {
      CriticalLock::Holder hold(m_responseLock);
      return SendStatic(client, request, "xsl/");
    }
    default: {
      CriticalLock::Holder hold(m_responseLock);
      return SendStatic(client, request, "images/");
    }
  }
}

// The file is sent as SendFile would send it under its resolved name; it is
// read here, from the same opening that resolved it.
bool WebConsoleHandler::SendStatic(CommClient* client, const HttpRequest& request,
                                   const char* folder) {
  if (HasParentSegment(request.m_path)) return m_sender.SendNotFound(client);
  std::string resolved;
  std::string bytes;
  if (!ReadInsideRoot(m_rootFolder + folder + request.m_path, resolved, bytes)) {
    return m_sender.SendNotFound(client);
  }
  return m_sender.SendContent(client, resolved, bytes, request.m_keepAlive);
}

bool WebConsoleHandler::ReadInsideRoot(const std::string& path, std::string& resolved,
                                       std::string& bytes) {
  if (m_resolvedRoot.empty() || m_resolvedRootOf != m_rootFolder) {
    m_resolvedRoot.clear();
    if (!m_files.ResolvePath(m_rootFolder.empty() ? "." : m_rootFolder, &m_resolvedRoot)) {
      return false;
    }
    if (m_resolvedRoot.back() != '/') m_resolvedRoot.push_back('/');
    m_resolvedRootOf = m_rootFolder;
  }
  try {
    return static_cast<bool>(m_files.ReadWithin(path, m_resolvedRoot, &resolved, &bytes));
  } catch (const std::bad_alloc&) {
    return false;  // a file too big to hold gets the not-found page
  } catch (const std::length_error&) {
    return false;
  }
}

bool WebConsoleHandler::HandleCgi(CommClient* client, HttpRequest& request) {
  CgiPages* pages = m_cgiPages.load();
  if (pages == nullptr) {
    CriticalLock::Holder hold(m_responseLock);
    return m_sender.SendNotFound(client);
  }
  return pages->HandleCgi(client, request, m_responseLock);
}

}  // namespace qv
