/*
 * Turns one text line into a call on a handler and returns that handler's reply. Execute splits
 * the line into words, looks up the first in the handler table and passes on the rest. The
 * built-in commands enter the table through the same Add as later ones; they set faults on the
 * processor, read its counters or call the vanish hook. Bad input produces an error reply and
 * changes nothing.
 */
#include "emulator/control_commands.h"

#include <sstream>

namespace qv {

namespace {

constexpr uint32_t kMaxCount = 1000000000;
constexpr uint32_t kMaxDelayMs = 60000;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  // Any run of whitespace separates words, so an argument cannot contain a blank, and a line of
  // blanks gives no words at all.
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

std::string Usage(const char* form) { return std::string("error: usage: ") + form; }

}  // namespace

ControlCommands::ControlCommands(RequestProcessor& processor, std::function<void()> vanish)
    : m_processor(processor), m_vanish(std::move(vanish)) {
  // The built-in handlers capture `this`, so they are valid only while this object lives at the
  // same address.
  Add("fail", [this](const std::vector<std::string>& args) { return Fail(args); });
  Add("short", [this](const std::vector<std::string>& args) { return Short(args); });
  Add("delay", [this](const std::vector<std::string>& args) { return Delay(args); });
  Add("status", [this](const std::vector<std::string>& args) { return Status(args); });
  Add("reset", [this](const std::vector<std::string>& args) {
    if (!args.empty()) return Usage("reset");
    m_processor.Faults().Reset();
    return std::string("ok");
  });
  Add("vanish", [this](const std::vector<std::string>& args) {
    if (!args.empty()) return Usage("vanish");
    // The hook may be unset; the reply is "ok" either way.
    if (m_vanish) m_vanish();
    return std::string("ok");
  });
}

void ControlCommands::Add(const std::string& name, Handler handler) {
  // Adding a name that already exists replaces its handler, built-in ones included.
  m_handlers[name] = std::move(handler);
}

std::string ControlCommands::Execute(const std::string& line) {
  std::vector<std::string> words = Words(line);
  if (words.empty()) return "error: empty command";
  auto found = m_handlers.find(words[0]);
  if (found == m_handlers.end()) return "error: unknown command '" + words[0] + "'";
  // Handlers get the arguments without the command name, so their size checks count arguments
  // only.
  words.erase(words.begin());
  return found->second(words);
}

std::string ControlCommands::Fail(const std::vector<std::string>& args) {
  uint32_t count = 0;
  if (args.size() != 1 || !ParseDecimal(args[0], kMaxCount, &count)) return Usage("fail N");
  m_processor.Faults().FailNext(count);
  return "ok";
}

std::string ControlCommands::Short(const std::vector<std::string>& args) {
  uint32_t bytes = 0;
  // The count is optional: "short 512" affects one request, "short 512 3" three.
  uint32_t count = 1;
  if (args.empty() || args.size() > 2 || !ParseDecimal(args[0], kMaxCount, &bytes) ||
      (args.size() == 2 && !ParseDecimal(args[1], kMaxCount, &count))) {
    return Usage("short BYTES [N]");
  }
  m_processor.Faults().ShortNext(bytes, count);
  return "ok";
}

std::string ControlCommands::Delay(const std::vector<std::string>& args) {
  uint32_t ms = 0;
  // Parsing is finished before the processor is touched, so a refused value leaves the current
  // delay in place.
  if (args.size() != 1 || !ParseDecimal(args[0], kMaxDelayMs, &ms)) return Usage("delay MS");
  m_processor.Faults().SetDelayMs(ms);
  return "ok";
}

std::string ControlCommands::Status(const std::vector<std::string>& args) {
  if (!args.empty()) return Usage("status");
  const EmulatorCounters& counters = m_processor.Counters();
  return "ok requests=" + std::to_string(counters.requests) +
         " refused=" + std::to_string(counters.refused) +
         " failed=" + std::to_string(counters.failed);
}

}  // namespace qv
