#include "console/cgi_dispatcher.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "console/accepts_html.h"
#include "console/cgi_names.h"
#include "platform/local_address.h"
#include "web/http_response.h"

namespace qv {
namespace {

// A page file on disk; deleted when the object goes, also when a failure
// unwinds through the response.
class PageFile {
 public:
  explicit PageFile(std::string path) : m_path(std::move(path)) {}
  ~PageFile() {
    std::error_code ignored;
    std::filesystem::remove(m_path, ignored);
  }
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

// "controllers.xml" -> "controllers.htm" (served as text/html).
std::string HtmlNameOf(const std::string& documentName) {
  return documentName.substr(0, documentName.rfind('.')) + ".htm";
}

void PrintToConsole(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

CgiDispatcher::CgiDispatcher(ConfigStore& store, std::string webRoot,
                             ControllerCounter controllerCount, const WebOptions& web,
                             CriticalLock& sendLock)
    : m_webRoot(std::move(webRoot)),
      m_sender(web, sendLock),
      m_console(PrintToConsole),
      m_folder("qvrlbnsvr-pages") {
  if (!m_webRoot.empty() && m_webRoot.back() != '/') m_webRoot.push_back('/');
  m_sources.store = &store;
  m_sources.controllerCount = std::move(controllerCount);
  m_sources.localAddress = GetLocalAddress;
}

CgiDispatcher::~CgiDispatcher() = default;

void CgiDispatcher::SetPageBuilder(int code, PageBuilder builder) {
  m_builders[code] = std::move(builder);
}

void CgiDispatcher::SetLocalAddress(std::function<std::string()> address) {
  m_sources.localAddress = std::move(address);
}

void CgiDispatcher::SetConsoleSink(ConsoleSink sink) { m_console = std::move(sink); }

bool CgiDispatcher::HandleCgi(CommClient* client, HttpRequest& request) {
  CriticalLock::Holder hold(m_cgiLock);
  std::unique_ptr<PageDocument> page = BuildPage(request);
  return SendPage(client, *page, request);
}

std::unique_ptr<PageDocument> CgiDispatcher::BuildPage(const HttpRequest& request) {
  const int code = LookupCgiCode(request.m_path);
  if (code == kCgiControllers) return BuildControllersPage(request, m_sources);
  // Only page names have builders; a "func" name requested as a page has none.
  auto builder = m_builders.find(code);
  if ((code == kCgiSnmp || code == kCgiEmail) && builder != m_builders.end() && builder->second) {
    if (std::unique_ptr<PageDocument> page = builder->second(request)) return page;
  }
  m_console(kFatalErrorText);
  return BuildControllersPage(request, m_sources);
}

bool CgiDispatcher::SendPage(CommClient* client, const PageDocument& page,
                             const HttpRequest& request) {
  if (!m_folder.IsValid()) return m_sender.SendNotFound(client);
  PageFile document(m_folder.Path() + page.Value());
  // A file that cannot be written makes SendFile answer "not found".
  page.SaveFile(document.Path());
  if (AcceptsHtml(request.m_accept)) {
    bool sent = false;
    const bool result = SendRendered(client, page, request.m_keepAlive, sent);
    if (sent) return result;
  }
  return m_sender.SendFile(client, document.Path(), request.m_keepAlive);
}

// Sends the page rendered as HTML; `sent` stays false when it cannot be
// rendered, and the caller then sends the XML document.
bool CgiDispatcher::SendRendered(CommClient* client, const PageDocument& page, bool keepAlive,
                                 bool& sent) {
  if (page.StylesheetHref().empty()) return false;
  std::string html;
  std::string error;
  if (!m_renderer.Render(page.PrintedText(), m_webRoot + "xsl/" + page.StylesheetHref(), html,
                         error)) {
    m_console("Page sent as XML, HTML rendering failed: " + error + "\n");
    return false;
  }
  PageFile rendered(m_folder.Path() + HtmlNameOf(page.Value()));
  if (!WriteText(rendered.Path(), html)) return false;
  sent = true;
  return m_sender.SendFile(client, rendered.Path(), keepAlive);
}

}  // namespace qv
