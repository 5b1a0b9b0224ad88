#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/critical_lock.h"
#include "console/console_access.h"
#include "console/controllers_page.h"
#include "console/page_document.h"
#include "console/private_folder.h"
#include "console/xslt_renderer.h"
#include "platform/file_system.h"
#include "web/cgi_pages.h"
#include "web/http_response.h"
#include "web/web_options.h"

namespace qv {

class ConfigStore;

inline constexpr char kFatalErrorText[] = "***************Fatal error!***************";

// The console's CGI pages: picks the page by the requested name, has it
// build its document, writes the document into a folder private to the
// process, sends it and deletes it again. A browser whose Accept header
// names text/html gets the page rendered with its stylesheet from the web
// root's "xsl/" folder instead, sent from memory; every other client gets
// the XML document. A page file that cannot be written is reported on the
// console and answered with the not-found page.
//
// A name of the table that is no page (a "func" value), or a page that
// builds no document, prints kFatalErrorText and shows the controllers page;
// a name not in the table shows the controllers page.
//
// A request that would change something (see RequestOrigin) and that the
// browser sent from another site's page is refused before the page is
// built: it gets a 403 page saying why, the console a line naming the
// client, the page and the reason, and nothing changes. Showing a page is
// never refused for that. The rendered pages carry kBrowserPageHeaders; the
// XML documents go out exactly as the files they are.
//
// With access rules set (SetAccess), every request is then judged by them
// (sign-in, sessions, Basic credentials, the Host header) before any page
// sees it, and each change that passes is one console line naming the user,
// the client, the page and the names of the fields it sets (never a value).
//
// A text page (SetTextPage) answers with a text made in memory in its own
// content type instead of a page document. Text pages only show: once the
// access rules admit the request they are answered without the response
// lock and the CGI lock, so that no page under way holds them up, and no
// cross-site rule applies.
//
// Threading: HandleCgi may be called from any thread, without the
// console's response lock: the access rules (password checks) and a page's
// slow step run first, outside every console lock; then the response lock
// and the CGI lock make the rest one at a time (build, write, send,
// delete). The setters are meant for start-up, before the first request.
class CgiDispatcher : public CgiPages {
 public:
  using PageBuilder = std::function<std::unique_ptr<PageDocument>(const HttpRequest&)>;
  // Work of a request that may take long (a session with a mail server) and
  // touches nothing the console's locks guard: it runs before they are
  // taken, and yields what builds the page afterwards under them, or
  // nothing when the request has no such work (the page builder then
  // builds it as usual).
  using PageFinisher = std::function<std::unique_ptr<PageDocument>()>;
  using SlowStep = std::function<PageFinisher(const HttpRequest&)>;
  // Makes a text page's body; may run on several threads at once.
  using TextBuilder = std::function<std::string()>;
  using ConsoleSink = std::function<void(const std::string& text)>;

  using ControllerCounter = std::function<uint32_t()>;

  // `store` (not owned, must outlive the dispatcher) holds the settings;
  // `webRoot` is the folder holding "xsl/"; `controllerCount` tells how many
  // controllers the controllers page lists. Every file operation goes
  // through `files` (must outlive the dispatcher). The pages go out with
  // `web`'s options under `sendLock` (not owned, shared with the console
  // handler). The local address defaults to the host's.
  CgiDispatcher(ConfigStore& store, std::string webRoot, ControllerCounter controllerCount,
                FileSystem& files, const WebOptions& web, CriticalLock& sendLock);
  ~CgiDispatcher() override;
  CgiDispatcher(const CgiDispatcher&) = delete;
  CgiDispatcher& operator=(const CgiDispatcher&) = delete;

  // The builder of page `code` (kCgiSnmp, kCgiEmail); pages without one
  // fall back to the controllers page.
  void SetPageBuilder(int code, PageBuilder builder);
  // The text page requested as `name` (exact, as in the request path
  // without its leading "/"), sent as `contentType`.
  void SetTextPage(std::string name, std::string contentType, TextBuilder builder);
  // The slow step of page `code`'s requests; called without any console
  // lock, from several threads at once.
  void SetSlowStep(int code, SlowStep step);
  // The access rules every request passes first; without them (tests of the
  // pages) every request is admitted as the local user.
  void SetAccess(std::unique_ptr<ConsoleAccess> access);
  void SetLocalAddress(std::function<std::string()> address);
  // Tells the controllers page which controllers answer (unset: all do).
  void SetControllerAnswering(std::function<bool(uint32_t index)> answering);
  // What moves a controller's tunnel to a saved port (see
  // ControllersPageSources::applyTunnelPort). Before the first request.
  void SetTunnelPortApplier(std::function<std::string(uint32_t index, uint16_t port)> applier);
  // What the controllers page's "Rescan controllers" button runs (see
  // ControllersPageSources::rescanControllers). Before the first request.
  void SetControllerRescan(std::function<std::string()> rescan);
  // Where the fatal-error text and the refusals go; the default prints them
  // on standard output as warnings.
  void SetConsoleSink(ConsoleSink sink);
  // Where the line of each change made goes; the default prints it on
  // standard output as information.
  void SetAuditSink(ConsoleSink sink);
  // What the rendered pages show in their header: this machine's name and
  // the program's version. They reach the stylesheet as a "console" element
  // (children "host" and "version") appended to the root of pages rendered
  // for a browser; the XML documents other clients get stay without it.
  void SetHeaderInfo(std::string hostName, std::string version);

  bool HandleCgi(CommClient* client, HttpRequest& request, CriticalLock& responseLock) override;

  // The folder the page files are written to, ending with "/".
  const std::string& PageFolder() const { return m_folder.Path(); }

 private:
  // Whether answering the request would change something.
  bool ChangesSomething(const HttpRequest& request) const;
  std::unique_ptr<PageDocument> BuildPage(const HttpRequest& request);
  bool RefuseChange(CommClient* client, const HttpRequest& request, const std::string& reason);
  // The answer for a request the access rules did not admit; under the
  // console's locks.
  bool AnswerAccess(CommClient* client, const HttpRequest& request,
                    const AccessDecision& decision);
  void PrintChange(CommClient* client, const HttpRequest& request, const std::string& user);
  // `user`: shown in the header of a rendered page (empty: nobody signed in).
  // `status` and `extraLines` (complete header lines) for answers other
  // than a plain page.
  bool SendPage(CommClient* client, PageDocument& page, const HttpRequest& request,
                const std::string& user, const std::string& status = kStatusOk,
                const std::string& extraLines = {});
  // Render with the header element appended for the stylesheet only.
  bool RenderWithHeader(PageDocument& page, const std::string& user, std::string& html);
  // The page rendered as HTML into `html`; false (with a console line when
  // rendering failed) when it cannot be rendered.
  bool Render(const PageDocument& page, std::string& html);
  bool SendDocument(CommClient* client, const PageDocument& page, bool keepAlive);

  CriticalLock m_cgiLock;  // guards every call of HandleCgi
  FileSystem& m_files;
  std::string m_webRoot;
  const ResponseSender m_sender;
  ControllersPageSources m_sources;
  std::map<int, PageBuilder> m_builders;
  struct TextPage {
    std::string contentType;
    TextBuilder builder;
  };
  std::map<std::string, TextPage, std::less<>> m_textPages;  // set at start-up only
  std::map<int, SlowStep> m_slowSteps;
  std::unique_ptr<ConsoleAccess> m_access;  // null: everybody is the local user
  ConsoleSink m_console;
  ConsoleSink m_audit;
  std::string m_hostName;  // set at start-up, read by HandleCgi
  std::string m_version;
  XsltRenderer m_renderer;
  PrivateFolder m_folder;
};

}  // namespace qv
