#pragma once

#include <atomic>

#include "net/logger.h"

namespace qv {

// Mix-in base of every class that logs. Carries a default console sink and a
// replaceable pointer to the sink in use (null: log nothing).
//
// Threading: SetLogger may race with Log on other threads; the pointer is
// atomic. The sink itself must outlive its users.
class Loggable {
 public:
  Loggable() noexcept : m_sink(&m_defaultLogger) {}
  virtual ~Loggable() = default;
  Loggable(const Loggable&) = delete;
  Loggable& operator=(const Loggable&) = delete;

  virtual void SetLogger(Logger* sink) { m_sink.store(sink); }

  // Formats printf-style into at most 1023 characters and hands the text to
  // the sink. A null format logs an empty message. Never fails.
  void Log(int level, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));

 protected:
  Logger* CurrentLogger() const { return m_sink.load(); }

 private:
  std::atomic<Logger*> m_sink;
  mutable Logger m_defaultLogger;
};

}  // namespace qv
