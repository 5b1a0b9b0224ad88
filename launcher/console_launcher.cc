#include "launcher/console_launcher.h"

#include <ostream>

#include "console/settings_layout.h"
#include "platform/platform_error.h"

namespace qv {

// `files` and `errors` are kept by reference, so both must outlive the launcher.
ConsoleLauncher::ConsoleLauncher(FileSystem& files, UrlOpener opener, std::ostream& errors,
                                 HostAddressCheck isHostAddress)
    : m_files(files),
      m_opener(std::move(opener)),
      m_errors(errors),
      m_isHostAddress(std::move(isHostAddress)) {}

int ConsoleLauncher::Run(const std::string& programFolder) {
  const std::string url = UrlFromSettings(programFolder);
  int error = m_opener(url);
  if (error == 0) return 0;
  // Reporting success for a URL nobody received would leave the user
  // waiting for a browser that never comes.
  m_errors << "console_launcher: cannot open " << url << ": " << ErrnoText(error) << "\n";
  m_errors.flush();
  return 1;
}

// The file the running service writes for every user comes first; the
// settings themselves (readable by their owner only, since they can hold
// the trap community) serve a service that has not written it yet.
std::string ConsoleLauncher::UrlFromSettings(const std::string& programFolder) {
  std::string settings;
  if (programFolder.empty() ||
      (!m_files.ReadAll(programFolder + settings::kConsoleAddressFileName, &settings) &&
       !m_files.ReadAll(programFolder + "qvrlbnsvr.conf", &settings))) {
    return ConsoleUrl(kDefaultConsolePort);
  }
  return ConsoleUrl(ConsoleHostFromSettings(settings, m_isHostAddress),
                    ConsolePortFromSettings(settings));
}

}  // namespace qv
