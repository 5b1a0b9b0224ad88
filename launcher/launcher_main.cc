#include <iostream>

#include "launcher/console_launcher.h"
#include "platform/desktop_open.h"
#include "platform/file_system.h"
#include "platform/program_folder.h"

// The arguments are ignored: the launcher always opens the local console.
int main() {
  qv::ConsoleLauncher launcher(qv::DefaultFileSystem(), qv::OpenWithDesktop, std::cerr);
  return launcher.Run(qv::ProgramFolder());
}
