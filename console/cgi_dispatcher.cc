#include "console/cgi_dispatcher.h"

#include <cstdio>

#include "common/line_priority.h"
#include "console/accepts_html.h"
#include "console/cgi_names.h"
#include "console/email_page.h"
#include "console/snmp_page.h"
#include "platform/local_address.h"
#include "web/http_response.h"
#include "web/request_origin.h"

namespace qv {
namespace {

// A page file on disk; deleted when the object goes, also when a failure
// unwinds through the response.
class PageFile {
 public:
  PageFile(FileSystem& files, std::string path) : m_files(files), m_path(std::move(path)) {}
  ~PageFile() { m_files.Remove(m_path); }
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  FileSystem& m_files;
  std::string m_path;
};

// "controllers.xml" -> "controllers.htm" (served as text/html).
std::string HtmlNameOf(const std::string& documentName) {
  return documentName.substr(0, documentName.rfind('.')) + ".htm";
}

constexpr char kRefusalPageStart[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Request refused</title></head>\n"
    "<body><h1>Request refused</h1>\n"
    "<p>This request would change the settings of the QVR Inband Management Server, but the "
    "browser sent it from a page of another site, so nothing was changed. (";
constexpr char kRefusalPageEnd[] =
    ")</p>\n<p>To make the change, open the <a href=\"controllers.cgi\">console</a> "
    "itself and use its forms.</p>\n</body></html>\n";

std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return escaped;
}

// The request's page and its "func", as a console line shows them: bytes
// outside printable ASCII (a decoded line break, an escape sequence) as '?'.
std::string PageShown(const HttpRequest& request) {
  std::string shown = request.m_path;
  std::string func;
  if (request.GetParameter("func", func)) shown += "?func=" + func;
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) c = '?';
  }
  return shown;
}

// Every line of the dispatcher tells of a page that failed or a refusal.
void PrintToConsole(const std::string& text) {
  std::fputs(LinePrefix(kLineWarning), stdout);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

CgiDispatcher::CgiDispatcher(ConfigStore& store, std::string webRoot,
                             ControllerCounter controllerCount, FileSystem& files,
                             const WebOptions& web, CriticalLock& sendLock)
    : m_files(files),
      m_webRoot(std::move(webRoot)),
      m_sender(files, web, sendLock),
      m_console(PrintToConsole),
      m_renderer(files),
      m_folder("qvrlbnsvr-pages", files) {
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

void CgiDispatcher::SetTunnelPortApplier(
    std::function<std::string(uint32_t index, uint16_t port)> applier) {
  m_sources.applyTunnelPort = std::move(applier);
}

void CgiDispatcher::SetControllerRescan(std::function<std::string()> rescan) {
  m_sources.rescanControllers = std::move(rescan);
}

void CgiDispatcher::SetControllerAnswering(std::function<bool(uint32_t index)> answering) {
  m_sources.controllerAnswering = std::move(answering);
}

void CgiDispatcher::SetConsoleSink(ConsoleSink sink) { m_console = std::move(sink); }

void CgiDispatcher::SetHeaderInfo(std::string hostName, std::string version) {
  m_hostName = std::move(hostName);
  m_version = std::move(version);
}

bool CgiDispatcher::HandleCgi(CommClient* client, HttpRequest& request) {
  CriticalLock::Holder hold(m_cgiLock);
  const RequestOrigin origin(request.m_source);
  std::unique_ptr<PageDocument> page = BuildPage(request, origin.IsOtherSite());
  if (page == nullptr) return RefuseChange(client, request, origin.Reason());
  return SendPage(client, *page, request);
}

std::unique_ptr<PageDocument> CgiDispatcher::BuildPage(const HttpRequest& request,
                                                       bool fromOtherSite) {
  const int code = LookupCgiCode(request.m_path);
  if (code != kCgiControllers) {
    // Only page names have builders; a "func" name requested as a page has none.
    auto builder = m_builders.find(code);
    if ((code == kCgiSnmp || code == kCgiEmail) && builder != m_builders.end() &&
        builder->second) {
      const bool changes = code == kCgiSnmp ? SnmpPage::ChangesSomething(request)
                                            : EmailPage::ChangesSomething(request);
      if (fromOtherSite && changes) return nullptr;
      if (std::unique_ptr<PageDocument> page = builder->second(request)) return page;
    }
    m_console(kFatalErrorText);
  }
  if (fromOtherSite && ChangesControllerPorts(request)) return nullptr;
  return BuildControllersPage(request, m_sources);
}

bool CgiDispatcher::RefuseChange(CommClient* client, const HttpRequest& request,
                                 const std::string& reason) {
  std::string address = client != nullptr ? client->PeerAddress() : std::string();
  if (address.empty()) address = "unknown";
  m_console("Refused a change from another site: client " + address + ", page " +
            PageShown(request) + ", " + reason + "\n");
  return m_sender.SendErrorPage(client, kStatusForbidden,
                                kRefusalPageStart + EscapeHtml(reason) + kRefusalPageEnd);
}

bool CgiDispatcher::SendPage(CommClient* client, PageDocument& page,
                             const HttpRequest& request) {
  std::string html;
  if (AcceptsHtml(request.m_accept) && RenderWithHeader(page, html)) {
    return m_sender.SendContent(client, HtmlNameOf(page.Value()), html, request.m_keepAlive,
                                kBrowserPageHeaders);
  }
  return SendDocument(client, page, request.m_keepAlive);
}

bool CgiDispatcher::RenderWithHeader(PageDocument& page, std::string& html) {
  TiXmlElement* root = page.Root();
  if (root == nullptr) return Render(page, html);
  TiXmlElement* header = PageDocument::AppendElement(root, "console");
  PageDocument::AppendTextElement(header, "host", m_hostName);
  PageDocument::AppendTextElement(header, "version", m_version);
  const bool rendered = Render(page, html);
  // A page that goes out as XML after all stays the document it was built as.
  root->RemoveChild(header);
  return rendered;
}

bool CgiDispatcher::Render(const PageDocument& page, std::string& html) {
  if (page.StylesheetHref().empty()) return false;
  std::string error;
  if (!m_renderer.Render(page.PrintedText(), m_webRoot + "xsl/" + page.StylesheetHref(), html,
                         error)) {
    m_console("Page sent as XML, HTML rendering failed: " + error + "\n");
    return false;
  }
  return true;
}

// The XML document goes out as a file of the page's name, written for this
// response only. When it cannot be written (a full or unwritable temporary
// folder) the page goes out from memory all the same, byte for byte as the
// file would have: a change it reports has happened, and the administrator
// must see so.
bool CgiDispatcher::SendDocument(CommClient* client, const PageDocument& page, bool keepAlive) {
  const std::string text = page.PrintedText();
  if (!m_folder.IsValid()) {
    return m_sender.SendContent(client, page.Value(), text, keepAlive);
  }
  PageFile document(m_files, m_folder.Path() + page.Value());
  const FileStatus written = m_files.WriteWhole(document.Path(), text, kPrivateFileMode);
  if (!written) {
    m_console("Page file " + document.Path() + " could not be written: " + written.Text() +
              "; the page is sent from memory\n");
    // A half-written file must not stay behind.
    m_files.Remove(document.Path());
    return m_sender.SendContent(client, page.Value(), text, keepAlive);
  }
  return m_sender.SendFile(client, document.Path(), keepAlive);
}

}  // namespace qv
