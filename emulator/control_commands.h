#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emulator/request_processor.h"

namespace qv {

// The emulator's control language: one command per line, one reply line
// ("ok ..." or "error: <reason>"). Built in: fail N, short BYTES [N],
// delay MS, vanish, reset, status. More can be added with Add.
//
// Threading: the request loop only.
class ControlCommands {
 public:
  using Handler = std::function<std::string(const std::vector<std::string>& args)>;

  ControlCommands(RequestProcessor& processor, std::function<void()> vanish);

  void Add(const std::string& name, Handler handler);
  // Runs one line (without its line end); returns the reply line.
  std::string Execute(const std::string& line);

 private:
  std::string Fail(const std::vector<std::string>& args);
  std::string Short(const std::vector<std::string>& args);
  std::string Delay(const std::vector<std::string>& args);
  std::string Status(const std::vector<std::string>& args);

  RequestProcessor& m_processor;
  std::function<void()> m_vanish;
  std::map<std::string, Handler> m_handlers;
};

}  // namespace qv
