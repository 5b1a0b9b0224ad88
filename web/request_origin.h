#pragma once

#include <string>

#include "web/http_request.h"

namespace qv {

// Whether a request was sent by a page of another site, judged by the
// headers browsers add to what they send. Any page a browser opens can make
// it send requests to the console (a form, an image, a script), and the
// console authenticates nobody, so a request that changes something must
// not be taken from another site's page.
//
// Judged in this order:
// - "Sec-Fetch-Site" present: "same-origin" and "none" (typed by the user)
//   pass; every other value marks the request, also one no browser sends.
// - otherwise "Origin" present, else "Referer" present: it must name the
//   console's own origin, "http://" and the request's Host header: scheme and
//   host name in any case, the port 80 when not written. "null", a text that
//   cannot be read, or a missing or unreadable Host mark the request.
// - none of these headers (scripts, curl): the request passes.
//
// Threading: a value; made and used by one thread.
class RequestOrigin {
 public:
  explicit RequestOrigin(const HttpRequest::SourceHeaders& headers);

  bool IsOtherSite() const { return !m_reason.empty(); }
  // Why the request counts as another site's: one line of printable ASCII
  // ("Sec-Fetch-Site is cross-site"); empty when it does not.
  const std::string& Reason() const { return m_reason; }

 private:
  std::string m_reason;
};

}  // namespace qv
