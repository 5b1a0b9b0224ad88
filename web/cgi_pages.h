#pragma once

#include "common/critical_lock.h"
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
// Threading: called on console receive threads without the handler's
// response lock, so that work which takes long on purpose or by its nature
// (checking a password, talking to a mail server) holds up no other
// console request. The pages take `responseLock` themselves around building
// and sending their answer, which keeps whole responses one at a time.
class CgiPages {
 public:
  virtual ~CgiPages() = default;
  virtual bool HandleCgi(CommClient* client, HttpRequest& request,
                         CriticalLock& responseLock) = 0;
};

}  // namespace qv
