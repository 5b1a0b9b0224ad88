#include "tunnel/sleeper.h"

#include <chrono>
#include <thread>

namespace qv {

void Sleeper::SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Sleeper& Sleeper::Real() {
  static Sleeper real;
  return real;
}

}  // namespace qv
