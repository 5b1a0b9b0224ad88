#pragma once

#include <functional>
#include <thread>

namespace qv {

// Starts `body` on a new thread stored in `handle`. 0 when the thread was
// created, -1 when the system refused or `handle` still holds a thread (it is
// left as it was).
//
// There is deliberately no way to kill a thread: a thread is ended by making
// it return, and joined.
int SpawnThread(std::thread& handle, std::function<void()> body);
// The routine-and-argument form.
int SpawnThread(std::thread& handle, void (*routine)(void*), void* argument);

}  // namespace qv
