// The processors of the process's affinity mask on Windows.

#include <windows.h>

#include <bit>
#include <thread>

#include "platform/usable_processors.h"

namespace qv {

unsigned UsableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
  }
  return std::thread::hardware_concurrency();
}

}  // namespace qv
