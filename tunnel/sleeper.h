#pragma once

namespace qv {

// How the tunnel handler pauses between polls. The default sleeps for real;
// tests put a recorder in its place to see the exact pace without waiting.
//
// Threading: one sleeper serves every connection of a handler, so an
// implementation must allow concurrent calls.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void SleepMs(int milliseconds);

  // The process-wide real sleeper.
  static Sleeper& Real();
};

}  // namespace qv
