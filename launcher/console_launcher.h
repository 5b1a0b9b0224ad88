#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "platform/file_system.h"

namespace qv {

// The desktop program that opens the local web console in the user's
// browser: it reads the console port from "qvrlbnsvr.conf" in its own folder
// and hands "http://localhost:<port>/" to the desktop's URL opener.
//
// Threading: one thread.
class ConsoleLauncher {
 public:
  // Hands a URL to the browser: 0, or the error number of why it could not.
  using UrlOpener = std::function<int(const std::string& url)>;

  ConsoleLauncher(FileSystem& files, UrlOpener opener, std::ostream& errors);

  // `programFolder` ends with "/" (empty when unknown). The result is the
  // process exit code: 0 once the URL is handed on, 1 (after a line on
  // `errors`) when it could not be.
  int Run(const std::string& programFolder);

 private:
  std::string UrlFromSettings(const std::string& programFolder);

  FileSystem& m_files;
  UrlOpener m_opener;
  std::ostream& m_errors;
};

// The opener of a Linux desktop: xdg-open with the URL as its one argument.
int OpenWithXdgOpen(const std::string& url);

}  // namespace qv
