/*
 * Starts a thread in a caller's handle and turns refusals into -1; the routine form wraps its
 * arguments and uses the other.
 */
#include "net/spawn_thread.h"

#include <system_error>
#include <utility>

namespace qv {

int SpawnThread(std::thread& handle, std::function<void()> body) {
  if (handle.joinable() || !body) return -1;
  try {
    handle = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

int SpawnThread(std::thread& handle, void (*routine)(void*), void* argument) {
  // Tested before wrapping, because the lambda would make a non-empty function even around a null
  // routine.
  if (routine == nullptr) return -1;
  return SpawnThread(handle, [routine, argument] { routine(argument); });
}

}  // namespace qv
