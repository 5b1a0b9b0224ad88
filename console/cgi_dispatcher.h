#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/critical_lock.h"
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
// never refused. The rendered pages carry kBrowserPageHeaders; the XML
// documents go out exactly as the files they are.
//
// Threading: HandleCgi may be called from any thread; the CGI lock makes
// calls one at a time (build, write, send, delete). The setters are meant
// for start-up, before the first request.
class CgiDispatcher : public CgiPages {
 public:
  using PageBuilder = std::function<std::unique_ptr<PageDocument>(const HttpRequest&)>;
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
  void SetLocalAddress(std::function<std::string()> address);
  // Tells the controllers page which controllers answer (unset: all do).
  void SetControllerAnswering(std::function<bool(uint32_t index)> answering);
  // What moves a controller's tunnel to a saved port (see
  // ControllersPageSources::applyTunnelPort). Before the first request.
  void SetTunnelPortApplier(std::function<std::string(uint32_t index, uint16_t port)> applier);
  // What the controllers page's "Rescan controllers" button runs (see
  // ControllersPageSources::rescanControllers). Before the first request.
  void SetControllerRescan(std::function<std::string()> rescan);
  // Where the fatal-error text goes; the default prints it on standard output.
  void SetConsoleSink(ConsoleSink sink);
  // What the rendered pages show in their header: this machine's name and
  // the program's version. They reach the stylesheet as a "console" element
  // (children "host" and "version") appended to the root of pages rendered
  // for a browser; the XML documents other clients get stay without it.
  void SetHeaderInfo(std::string hostName, std::string version);

  bool HandleCgi(CommClient* client, HttpRequest& request) override;

  // The folder the page files are written to, ending with "/".
  const std::string& PageFolder() const { return m_folder.Path(); }

 private:
  // Null when building the page would change something and the request
  // comes from another site.
  std::unique_ptr<PageDocument> BuildPage(const HttpRequest& request, bool fromOtherSite);
  bool RefuseChange(CommClient* client, const HttpRequest& request, const std::string& reason);
  bool SendPage(CommClient* client, PageDocument& page, const HttpRequest& request);
  // Render with the header element appended for the stylesheet only.
  bool RenderWithHeader(PageDocument& page, std::string& html);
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
  ConsoleSink m_console;
  std::string m_hostName;  // set at start-up, read by HandleCgi
  std::string m_version;
  XsltRenderer m_renderer;
  PrivateFolder m_folder;
};

}  // namespace qv
