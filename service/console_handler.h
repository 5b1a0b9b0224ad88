#pragma once

#include <memory>

#include "console/cgi_dispatcher.h"
#include "web/web_console_handler.h"

namespace qv {

// The console port's handler together with the CGI pages it forwards to.
// The connection server owns its handler, so keeping the pages here makes
// them live exactly as long as the handler that points at them.
//
// Threading: built and destroyed by the owner thread (the server's threads
// have all returned by the time it is destroyed).
class ConsoleHandler : public WebConsoleHandler {
 public:
  // `files` and `sendLock` (not owned) must outlive the handler.
  ConsoleHandler(std::unique_ptr<CgiDispatcher> pages, FileSystem& files, const WebOptions& web,
                 CriticalLock& sendLock);
  ~ConsoleHandler() override;
  ConsoleHandler(const ConsoleHandler&) = delete;
  ConsoleHandler& operator=(const ConsoleHandler&) = delete;

 private:
  std::unique_ptr<CgiDispatcher> m_pages;
};

}  // namespace qv
