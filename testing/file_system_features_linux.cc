/*
 * Linux has both, so only making the FIFO can fail.
 */
#include <sys/stat.h>

#include "testing/file_system_features.h"

namespace qv {

bool HasFifosAndDevices() { return true; }

bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

}  // namespace qv
