#pragma once

#include <atomic>
#include <string_view>

#include "common/critical_lock.h"
#include "platform/file_system.h"
#include "web/cgi_pages.h"
#include "web/http_handler.h"
#include "web/http_response.h"
#include "web/web_options.h"

namespace qv {

// File kinds by extension; FileKindOf's result.
enum FileKind : int {
  kKindHtm = 0,
  kKindXml = 1,
  kKindGif = 2,
  kKindXsl = 3,
  kKindIco = 4,
  kKindBmp = 5,
  kKindJpg = 6,
  kKindLog = 7,
  kKindJar = 8,
  kKindClass = 9,
  kKindOther = 10,
};

// The kind of the text after the path's last "." (exact, case-sensitive);
// kKindOther without a dot or for an unknown extension.
int FileKindOf(std::string_view path);

// True when the path has a ".." segment: ".." between two separators or at
// either end, separators being "/" and "\\".
bool HasParentSegment(std::string_view path);

// The handler of the console port: static files from the web root's
// "images/" and "xsl/" folders, everything else to the CGI pages, other
// methods refused with the 501 page.
//
// Threading: Respond runs on every console receive thread; the response lock
// makes whole responses one at a time (the CGI pages take it themselves,
// after their work that must hold up no other request). SetCgiPages is meant for start-up but
// is safe at any time (the pointer is atomic); the pages must outlive the
// handler's use. The send lock is shared with every other sender of the
// process and must outlive the handler.
class WebConsoleHandler : public HttpHandler {
 public:
  // Static files and error pages are read through `files`, which must
  // outlive the handler.
  WebConsoleHandler(FileSystem& files, const WebOptions& options, CriticalLock& sendLock);
  ~WebConsoleHandler() override = default;

  // The CGI pages requests are forwarded to; not owned. Null: CGI requests
  // get the not-found page.
  void SetCgiPages(CgiPages* pages) { m_cgiPages.store(pages); }

  bool Respond(CommClient* client, HttpRequest& request) override;

  // Forwards to the CGI pages (or answers with the not-found page).
  bool HandleCgi(CommClient* client, HttpRequest& request);

 private:
  bool Route(CommClient* client, HttpRequest& request);
  bool SendStatic(CommClient* client, const HttpRequest& request, const char* folder);
  // The file at `path` into `bytes`, and its name with every link resolved
  // into `resolved`, when that lies inside the resolved root folder; false
  // otherwise (a link placed in the root must not serve a file from
  // elsewhere). Called under m_responseLock.
  bool ReadInsideRoot(const std::string& path, std::string& resolved, std::string& bytes);

  FileSystem& m_files;
  const ResponseSender m_sender;
  CriticalLock m_responseLock;
  // The root folder resolved once, and the setting it was resolved from;
  // guarded by m_responseLock.
  std::string m_resolvedRootOf;
  std::string m_resolvedRoot;
  std::atomic<CgiPages*> m_cgiPages{nullptr};
};

}  // namespace qv
