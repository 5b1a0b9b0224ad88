/*
 * Answers console requests by taking each through the same gates in HandleCgi: the cross-site
 * check for changes, the access rules, the audit line, then a text page, or a slow step followed
 * by a page document. Password checks and slow steps run before any lock is taken; documents are
 * built and sent under the response lock first, then m_cgiLock. ChangesSomething and BuildPage
 * choose a page by the same rules and must stay in step, because the first decides what is checked
 * and the second what is done. The setters take no lock, so they must finish before requests
 * arrive.
 */
#include "console/cgi_dispatcher.h"

#include <cstdio>

#include "common/line_priority.h"
#include "common/printable_text.h"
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
  // Only remembers the path. The file is written later by the owner of this object, so the removal
  // also covers a write that failed halfway.
  PageFile(FileSystem& files, std::string path) : m_files(files), m_path(std::move(path)) {}
  ~PageFile() { m_files.Remove(m_path); }
  // A copy would remove the same path a second time, perhaps after another response had written it
  // anew.
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  FileSystem& m_files;
  std::string m_path;
};

// "controllers.xml" -> "controllers.htm" (served as text/html).
std::string HtmlNameOf(const std::string& documentName) {
  // A name without a dot is kept whole, because rfind then gives npos and substr takes everything:
  // "page" becomes "page.htm".
  return documentName.substr(0, documentName.rfind('.')) + ".htm";
}

// The two halves enclose the reason for the refusal, which has to go through EscapeHtml because it
// quotes request headers.
constexpr char kRefusalPageStart[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Request refused</title></head>\n"
    "<body><h1>Request refused</h1>\n"
    "<p>This request would change the settings of the QVR Inband Management Server, but the "
    "browser sent it from a page of another site, so nothing was changed. (";
constexpr char kRefusalPageEnd[] =
    ")</p>\n<p>To make the change, open the <a href=\"controllers.cgi\">console</a> "
    "itself and use its forms.</p>\n</body></html>\n";

// Works character by character on the input, so the '&' of an entity just added is not escaped
// again: <b>& becomes &lt;b&gt;&amp;.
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
  // Cleaning the joined text covers the path and the "func" value at once; a value of "a", line
  // break, "b" is shown as a?b.
  return PrintableText(shown);
}

std::string ClientAddress(CommClient* client) {
  std::string address = client != nullptr ? client->PeerAddress() : std::string();
  // A null client and a client without an address read the same in the console lines.
  return address.empty() ? "unknown" : address;
}

// A small page of the console's answers that are no page document.
std::string SimplePage(const std::string& title, const std::string& bodyHtml) {
  // Both arguments are inserted as they are, which lets bodyHtml hold a link.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head>\n<body><h1>" + title + "</h1>\n<p>" + bodyHtml + "</p>\n</body></html>\n";
}

// The sign-in page's document: its messages, and the form unless the
// decision says it cannot be used here.
std::unique_ptr<PageDocument> BuildSignInPage(const AccessDecision& decision) {
  auto page = std::make_unique<PageDocument>("signin.xml");
  page->AddStylesheet("signin.xsl");
  TiXmlElement* root = page->CreateRoot(kPageRootName);
  page->SetTitle("Sign in");
  if (!decision.message.empty()) {
    page->AddMessage(decision.isError ? kMessageError : kMessageInfo, decision.message);
  }
  TiXmlElement* signin = PageDocument::AppendElement(root, "signin");
  // The element is empty; its presence alone tells that the form can be used.
  if (decision.showForm) PageDocument::AppendElement(signin, "form");
  // Carries the page first asked for through the form, so that a successful sign-in can lead back
  // to it.
  PageDocument::AppendTextElement(signin, "next", decision.next);
  return page;
}

// A line of the console at the journal priority of `level`.
void PrintToConsole(int level, const std::string& text) {
  std::fputs(LinePrefix(level), stdout);
  std::fputs(text.c_str(), stdout);
  // Without the flush a line would sit in the buffer when standard output is a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

CgiDispatcher::CgiDispatcher(ConfigStore& store, std::string webRoot,
                             ControllerCounter controllerCount, FileSystem& files,
                             const WebOptions& web, CriticalLock& sendLock)
    : m_files(files),
      m_webRoot(std::move(webRoot)),
      m_sender(files, web, sendLock),
      m_console([](const std::string& text) { PrintToConsole(kLineWarning, text); }),
      // The lines of changes made are information.
      m_audit([](const std::string& text) { PrintToConsole(kLineInformation, text); }),
      m_renderer(files),
      m_folder("qvrlbnsvr-pages", files) {
  // Render appends "xsl/" directly, so "/srv/web" must become "/srv/web/". An empty root stays
  // empty and gives a path relative to the working directory.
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

void CgiDispatcher::SetAuditSink(ConsoleSink sink) { m_audit = std::move(sink); }

void CgiDispatcher::SetHeaderInfo(std::string hostName, std::string version) {
  m_hostName = std::move(hostName);
  m_version = std::move(version);
}

void CgiDispatcher::SetTextPage(std::string name, std::string contentType,
                                TextBuilder builder) {
  m_textPages[std::move(name)] = TextPage{std::move(contentType), std::move(builder)};
}

void CgiDispatcher::SetSlowStep(int code, SlowStep step) { m_slowSteps[code] = std::move(step); }

void CgiDispatcher::SetAccess(std::unique_ptr<ConsoleAccess> access) {
  m_access = std::move(access);
}

bool CgiDispatcher::HandleCgi(CommClient* client, HttpRequest& request,
                              CriticalLock& responseLock) {
  const RequestOrigin origin(request.m_source);
  // Worked out once and used three times: for the cross-site check, for the access rules and for
  // the audit line.
  const bool changes = ChangesSomething(request);
  // Comes before the access rules, so a change sent from another site is refused even when the
  // browser adds a valid session cookie.
  if (origin.IsOtherSite() && changes) {
    // Each branch that locks takes the response lock before the CGI lock. Taking them in the
    // opposite order anywhere would let two requests wait for each other for ever.
    CriticalLock::Holder holdResponse(responseLock);
    CriticalLock::Holder hold(m_cgiLock);
    return RefuseChange(client, request, origin.Reason());
  }
  // Outside every console lock: a password check takes a while on purpose.
  AccessDecision access;
  // Without access rules this decision stands as it is and the request goes on as the local user.
  access.user = kLocalUser;
  if (m_access) {
    ConsoleClient who;
    if (client != nullptr) {
      who.address = client->PeerAddress();
      who.encrypted = client->IsEncrypted();
    }
    access = m_access->Judge(who, request, changes, AcceptsHtml(request.m_accept));
  }
  if (access.kind != AccessDecision::Kind::kAdmit) {
    CriticalLock::Holder holdResponse(responseLock);
    CriticalLock::Holder hold(m_cgiLock);
    return AnswerAccess(client, request, access);
  }
  // Written before the page is built, so it records the change that was asked for; a port value
  // that the page then turns down is named here too.
  if (changes) PrintChange(client, request, access.user);
  if (auto text = m_textPages.find(request.m_path);
      text != m_textPages.end() && text->second.builder) {
    // A view made in memory from figures that need no lock: outside the
    // console's locks, so that no page under way holds it up.
    return m_sender.SendTyped(client, text->second.contentType, text->second.builder(),
                              request.m_keepAlive);
  }
  PageFinisher finish;
  if (auto slow = m_slowSteps.find(LookupCgiCode(request.m_path)); slow != m_slowSteps.end()) {
    // The step may return an empty finisher, which means that it had nothing to do for this
    // request.
    finish = slow->second(request);
  }
  CriticalLock::Holder holdResponse(responseLock);
  CriticalLock::Holder hold(m_cgiLock);
  std::unique_ptr<PageDocument> page = finish ? finish() : nullptr;
  // Covers both a request without a finisher and a finisher that built no page.
  if (page == nullptr) page = BuildPage(request);
  // The local user has not signed in, so the header of the rendered page names nobody.
  const std::string shownUser = m_access && access.user != kLocalUser ? access.user : "";
  return SendPage(client, *page, request, shownUser);
}

bool CgiDispatcher::ChangesSomething(const HttpRequest& request) const {
  if (m_textPages.count(request.m_path) != 0) return false;  // a view, whatever it carries
  // Posting the sign-in form counts as a change, so a sign-in sent from another site's page is
  // refused like one.
  if (request.m_path == kSignInPage) return request.m_method == kMethodPost;
  const int code = LookupCgiCode(request.m_path);
  const bool built = m_builders.find(code) != m_builders.end();
  if (code == kCgiSnmp && built) return SnmpPage::ChangesSomething(request);
  if (code == kCgiEmail && built) return EmailPage::ChangesSomething(request);
  return ChangesControllerPorts(request);
}

std::unique_ptr<PageDocument> CgiDispatcher::BuildPage(const HttpRequest& request) {
  const int code = LookupCgiCode(request.m_path);
  if (code != kCgiControllers) {
    // Only page names have builders; a "func" name requested as a page has none.
    auto builder = m_builders.find(code);
    if ((code == kCgiSnmp || code == kCgiEmail) && builder != m_builders.end() &&
        builder->second) {
      if (std::unique_ptr<PageDocument> page = builder->second(request)) return page;
      // The controllers page is then only shown: the request was judged as
      // one of this page, not as a port change.
      m_console(kFatalErrorText);
      HttpRequest shown = request;
      shown.m_params.clear();
      return BuildControllersPage(shown, m_sources);
    }
    // The request keeps its parameters here, unlike above: ChangesSomething has judged such a name
    // by its port parameters, so they may take effect.
    m_console(kFatalErrorText);
  }
  return BuildControllersPage(request, m_sources);
}

bool CgiDispatcher::RefuseChange(CommClient* client, const HttpRequest& request,
                                 const std::string& reason) {
  // The console line takes the reason as it is, while the page below needs it escaped for HTML.
  m_console("Refused a change from another site: client " + ClientAddress(client) + ", page " +
            PageShown(request) + ", " + reason + "\n");
  return m_sender.SendErrorPage(client, kStatusForbidden,
                                kRefusalPageStart + EscapeHtml(reason) + kRefusalPageEnd);
}

void CgiDispatcher::PrintChange(CommClient* client, const HttpRequest& request,
                                const std::string& user) {
  std::string fields;
  for (const auto& [name, value] : request.m_params) {
    // PageShown has already put the "func" value behind the page name, so listing it again would
    // only repeat it.
    if (name == "func") continue;
    // Adds the name and leaves the value out, so passwords and addresses stay out of the log. Two
    // fields a and b give "a, b".
    fields += (fields.empty() ? "" : ", ") + ShownInLine(name);
  }
  m_audit("Change by " + ShownInLine(user) + ", client " + ClientAddress(client) + ", page " +
            PageShown(request) + (fields.empty() ? "" : ": " + fields) + "\n");
}

bool CgiDispatcher::AnswerAccess(CommClient* client, const HttpRequest& request,
                                 const AccessDecision& decision) {
  // Keeps these answers out of caches; otherwise a stored sign-in form could be shown in place of
  // the page after signing in.
  std::string lines = "Cache-Control: no-store\r\n";
  if (!decision.cookie.empty()) lines += "Set-Cookie: " + decision.cookie + "\r\n";
  switch (decision.kind) {
    case AccessDecision::Kind::kSignInForm: {
      std::unique_ptr<PageDocument> page = BuildSignInPage(decision);
      // The extra lines are not empty, so SendPage sends this page from memory and writes no page
      // file.
      return SendPage(client, *page, request, "", kStatusOk, lines);
    }
    case AccessDecision::Kind::kRedirect:
      // A 303 answer makes the browser fetch the location with GET, so reloading the page reached
      // does not post the password again.
      lines += "Location: " + decision.location + "\r\n";
      return m_sender.SendWithStatus(client, kStatusSeeOther, "page.htm",
                                     SimplePage("Signed in", "Go on to <a href=\"" +
                                                                 decision.location + "\">" +
                                                                 decision.location + "</a>."),
                                     request.m_keepAlive, lines + kBrowserPageHeaders);
    case AccessDecision::Kind::kAskBasic:
      // HTTP requires this header with a 401; it tells the client which scheme to repeat the
      // request with.
      lines += "WWW-Authenticate: Basic realm=\"qvrlbnsvr\", charset=\"UTF-8\"\r\n";
      return m_sender.SendWithStatus(client, kStatusUnauthorized, "page.htm",
                                     SimplePage("Sign-in needed", EscapeHtml(decision.message)),
                                     request.m_keepAlive, lines + kBrowserPageHeaders);
    case AccessDecision::Kind::kWait:
    case AccessDecision::Kind::kBusy:
      // The two kinds differ only in status, 429 for kWait and 503 for kBusy; both give the wait
      // as a bare count, such as 60.
      lines += "Retry-After: " + std::to_string(decision.retryAfter.count()) + "\r\n";
      return m_sender.SendWithStatus(
          client,
          decision.kind == AccessDecision::Kind::kWait ? kStatusTooManyRequests
                                                        : kStatusServiceUnavailable,
          "page.htm", SimplePage("Please wait", EscapeHtml(decision.message)), false,
          lines + kBrowserPageHeaders);
    case AccessDecision::Kind::kRefuse:
    // HandleCgi does not call this method for an admitted request; the kind is listed to keep the
    // switch complete.
    case AccessDecision::Kind::kAdmit:
      break;
  }
  m_console("Refused a request: client " + ClientAddress(client) + ", page " +
            PageShown(request) + ", " + decision.message + "\n");
  return m_sender.SendErrorPage(client, kStatusForbidden,
                                SimplePage("Request refused", EscapeHtml(decision.message)));
}

// Tries HTML first when the client asks for it and falls back to the XML document if rendering
// fails, so a stylesheet problem does not leave the client without an answer.
bool CgiDispatcher::SendPage(CommClient* client, PageDocument& page, const HttpRequest& request,
                             const std::string& user, const std::string& status,
                             const std::string& extraLines) {
  std::string html;
  // SendDocument has no way to carry another status or extra header lines, so only a plain page
  // may go through the page file.
  const bool plain = status == kStatusOk && extraLines.empty();
  if (AcceptsHtml(request.m_accept) && RenderWithHeader(page, user, html)) {
    if (plain) {
      return m_sender.SendContent(client, HtmlNameOf(page.Value()), html, request.m_keepAlive,
                                  kBrowserPageHeaders);
    }
    return m_sender.SendWithStatus(client, status, HtmlNameOf(page.Value()), html,
                                   request.m_keepAlive, extraLines + kBrowserPageHeaders);
  }
  if (plain) return SendDocument(client, page, request.m_keepAlive);
  return m_sender.SendWithStatus(client, status, page.Value(), page.PrintedText(),
                                 request.m_keepAlive, extraLines);
}

bool CgiDispatcher::RenderWithHeader(PageDocument& page, const std::string& user,
                                     std::string& html) {
  // A document without a root has nowhere to hang the header and is rendered as it is.
  TiXmlElement* root = page.Root();
  if (root == nullptr) return Render(page, html);
  TiXmlElement* header = PageDocument::AppendElement(root, "console");
  PageDocument::AppendTextElement(header, "host", m_hostName);
  PageDocument::AppendTextElement(header, "version", m_version);
  if (!user.empty()) PageDocument::AppendTextElement(header, "user", user);
  const bool rendered = Render(page, html);
  // A page that goes out as XML after all stays the document it was built as.
  root->RemoveChild(header);
  return rendered;
}

bool CgiDispatcher::Render(const PageDocument& page, std::string& html) {
  // A page without a stylesheet is no error; it goes out as XML without a console line.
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
  // Printed once, so the file and both ways of sending from memory carry the same bytes.
  const std::string text = page.PrintedText();
  if (!m_folder.IsValid()) {
    return m_sender.SendContent(client, page.Value(), text, keepAlive);
  }
  // The file is named after the page, so two requests for one page share a path. The CGI lock held
  // by the caller keeps one from overwriting or removing the file while the other is sent.
  PageFile document(m_files, m_folder.Path() + page.Value());
  const FileStatus written = m_files.WriteWhole(document.Path(), text, kPrivateFileMode);
  if (!written) {
    m_console("Page file " + document.Path() + " could not be written: " + written.Text() +
              "; the page is sent from memory\n");
    // A half-written file must not stay behind.
    m_files.Remove(document.Path());
    return m_sender.SendContent(client, page.Value(), text, keepAlive);
  }
  // The file is removed when `document` goes out of scope, after SendFile has returned.
  return m_sender.SendFile(client, document.Path(), keepAlive);
}

}  // namespace qv
