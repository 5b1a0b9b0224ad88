#include "service/console_handler.h"

namespace qv {

ConsoleHandler::ConsoleHandler(std::unique_ptr<CgiDispatcher> pages, FileSystem& files,
                               const WebOptions& web, CriticalLock& sendLock)
    : WebConsoleHandler(files, web, sendLock), m_pages(std::move(pages)) {
  SetCgiPages(m_pages.get());
}

ConsoleHandler::~ConsoleHandler() {
  // The handler must not point at the pages once they are gone.
  SetCgiPages(nullptr);
}

}  // namespace qv
