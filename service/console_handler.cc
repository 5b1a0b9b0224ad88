#include "service/console_handler.h"

namespace qv {

ConsoleHandler::ConsoleHandler(std::unique_ptr<CgiDispatcher> pages)
    : WebConsoleHandler(DefaultFileSystem()), m_pages(std::move(pages)) {
  SetCgiPages(m_pages.get());
}

ConsoleHandler::~ConsoleHandler() {
  // The handler must not point at the pages once they are gone.
  SetCgiPages(nullptr);
}

}  // namespace qv
