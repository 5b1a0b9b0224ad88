#pragma once

namespace qv {

// Log levels and the console sink.
//
// The one sink of the system: writes each message as one line on standard
// output in the format of its level, serialised by a process-wide console
// lock (taken last in every lock order).
//
// Threading: any thread may call any operation.
class Logger {
 public:
  static constexpr int kInformation = 0;
  static constexpr int kWarning = 1;
  static constexpr int kError = 2;

  Logger() = default;
  virtual ~Logger() = default;

  // Takes and releases the console lock; returns true.
  virtual bool Sync();
  // Prints the text in the format of its level under the console lock.
  virtual bool Write(int level, const char* text);
  // The entry loggers call: forwards to Write through the virtual call.
  virtual bool Log(int level, const char* text);
};

}  // namespace qv
