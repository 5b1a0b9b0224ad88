#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace qv {

// A service manager in memory that records every call ("Connect",
// "CreateUnit qvrlbnsvr.service", ...). Queries answer from `queryScript`
// front to back, repeating the last entry; `queryFailsAfter` makes the query
// of that number (1-based) and every later one fail.
class FakeServiceManager : public ServiceManager {
 public:
  int connectError = 0;
  int createError = 0;
  int deleteError = 0;
  int startError = 0;
  int stopError = 0;
  int queryFailsAfter = 0;
  std::deque<UnitState> queryScript;
  std::vector<std::string> calls;
  std::string createdText;

  int Connect() override {
    calls.push_back("Connect");
    return connectError;
  }
  int CreateUnit(const std::string& name, const std::string& text) override {
    calls.push_back("CreateUnit " + name);
    createdText = text;
    return createError;
  }
  int DeleteUnit(const std::string& name) override {
    calls.push_back("DeleteUnit " + name);
    return deleteError;
  }
  int QueryUnit(const std::string& name, UnitState& state) override {
    calls.push_back("QueryUnit " + name);
    ++m_queries;
    if (queryFailsAfter != 0 && m_queries >= queryFailsAfter) return 5;  // EIO
    if (queryScript.empty()) return 2;                                   // ENOENT
    state = queryScript.front();
    if (queryScript.size() > 1) queryScript.pop_front();
    return 0;
  }
  int StartUnit(const std::string& name) override {
    calls.push_back("StartUnit " + name);
    return startError;
  }
  int StopUnit(const std::string& name) override {
    calls.push_back("StopUnit " + name);
    return stopError;
  }

 private:
  int m_queries = 0;
};

inline UnitState Unit(const char* activeState, const std::string& statusText = "",
                      const char* loadState = "loaded") {
  UnitState unit;
  unit.loadState = loadState;
  unit.activeState = activeState;
  unit.statusText = statusText;
  return unit;
}

}  // namespace qv
