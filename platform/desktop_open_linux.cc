// The Linux desktop's opener: xdg-open with the URL as its one argument.

#include "platform/desktop_open.h"
#include "platform/detached_spawn.h"

namespace qv {

int OpenWithDesktop(const std::string& url) { return SpawnDetached("xdg-open", {url}); }

}  // namespace qv
