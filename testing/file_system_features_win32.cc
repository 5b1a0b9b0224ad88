/*
 * Answers no to both questions without looking at the path.
 */
#include "testing/file_system_features.h"

namespace qv {

bool HasFifosAndDevices() { return false; }

bool MakeFifo(const std::string&) { return false; }

}  // namespace qv
