#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "launcher/console_address.h"
#include "platform/file_system.h"
#include "platform/local_address.h"

namespace qv {

// The desktop program that opens the local web console in the user's
// browser: it reads the console port and listen address from
// "qvrlbnsvr.conf" in its own folder and hands "http://localhost:<port>/"
// (or, for a console on one address, "http://<address>:<port>/") to the
// desktop's URL opener.
//
// Threading: one thread.
class ConsoleLauncher {
 public:
  // Hands a URL to the browser: 0, or the error number of why it could not.
  using UrlOpener = std::function<int(const std::string& url)>;

  // `isHostAddress` tells the addresses of this host, as the service checks
  // its listen address.
  ConsoleLauncher(FileSystem& files, UrlOpener opener, std::ostream& errors,
                  HostAddressCheck isHostAddress = IsInterfaceAddress);

  // `programFolder` ends with "/" (empty when unknown). The result is the
  // process exit code: 0 once the URL is handed on, 1 (after a line on
  // `errors`) when it could not be.
  int Run(const std::string& programFolder);

 private:
  std::string UrlFromSettings(const std::string& programFolder);

  FileSystem& m_files;
  UrlOpener m_opener;
  std::ostream& m_errors;
  HostAddressCheck m_isHostAddress;
};

}  // namespace qv
