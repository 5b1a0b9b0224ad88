#pragma once

#include "net/comm_client.h"
#include "web/http_request.h"

namespace qv {

// The console's CGI pages, as the web console handler sees them. Implemented
// above web/ (it keeps web/ free of the settings and page code).
//
// HandleCgi answers one request whose path is not a static file: `request`'s
// m_path has already lost its leading "/" ("controllers.cgi"). It sends its
// answer itself (normally with SendFile) and returns whether the connection
// may stay open.
//
// Threading: called on console receive threads with the handler's response
// lock held, so calls never overlap within one handler.
class CgiPages {
 public:
  virtual ~CgiPages() = default;
  virtual bool HandleCgi(CommClient* client, HttpRequest& request) = 0;
};

}  // namespace qv
