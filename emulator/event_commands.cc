#include "emulator/event_commands.h"

#include "emulator/event_service.h"
#include "emulator/packed_date.h"

namespace qv {
namespace {

constexpr uint32_t kMaxControllerOrdinal = 255;
constexpr char kDatePrefix[] = "date=";

std::string Usage(const char* form) { return std::string("error: usage: ") + form; }

// 1 to 8 hexadecimal digits, with or without "0x".
bool ParseHex32(std::string text, uint32_t* value) {
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
  // Eight digits fill 32 bits exactly, so this limit also keeps the shift below from losing
  // digits.
  if (text.empty() || text.size() > 8) return false;
  uint32_t result = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    // For "1F" the result is 1, then 1 * 16 + 15 = 31.
    result = result << 4 | static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

bool IsValidToken(const std::string& token) {
  if (token.size() != 10) return false;
  for (unsigned char c : token) {
    // Accepts space (0x20) through tilde (0x7E), so a token may contain spaces.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string RunEventCommand(EventServiceState& state, const std::vector<std::string>& args) {
  static const char kForm[] = "event CONTROLLER LEVEL [date=HEX] TEXT...";
  if (args.size() < 3) return Usage(kForm);
  PendingEvents::Event event;
  if (!ParseDecimal(args[0], kMaxControllerOrdinal, &event.controller) || args[1].size() != 1) {
    return Usage(kForm);
  }
  event.level = args[1][0];
  size_t first = 2;
  // Only the third word can be a date. A malformed one is an error rather than text, and the same
  // prefix in a later word is plain text.
  if (args[2].rfind(kDatePrefix, 0) == 0) {
    // sizeof counts the terminating NUL, so 1 is subtracted to skip the 5 characters of "date=".
    if (!ParseHex32(args[2].substr(sizeof(kDatePrefix) - 1), &event.packedDate)) {
      return Usage(kForm);
    }
    first = 3;
  } else {
    event.packedDate = PackedDateNow();
  }
  for (size_t i = first; i < args.size(); ++i) {
    // Words are joined with single spaces, so wider gaps in the command are not kept.
    if (!event.text.empty()) event.text += ' ';
    event.text += args[i];
  }
  // Reached with no text when the date was the last word, which the count of three words above
  // lets through.
  if (event.text.empty()) return Usage(kForm);
  // Measured after joining, so the spaces between words count towards the limit.
  if (event.text.size() > EventService::kMaxTextLength) {
    return "error: the text is longer than " + std::to_string(EventService::kMaxTextLength) +
           " bytes";
  }
  state.Events().Push(event);
  return "ok queued";
}

std::string RunEventFaultCommand(EventServiceState& state,
                                 const std::vector<std::string>& args) {
  static const char kForm[] = "event-fault none|stuck|magic|short BYTES";
  using Fault = EventServiceState::Fault;
  // Each form needs its exact number of words, so "none now" gets the usage reply and leaves the
  // fault as it was.
  if (args.size() == 1 && args[0] == "none") {
    state.SetFault(Fault::kNone);
  } else if (args.size() == 1 && args[0] == "stuck") {
    state.SetFault(Fault::kStuck);
  } else if (args.size() == 1 && args[0] == "magic") {
    state.SetFault(Fault::kWrongMagic);
  } else if (args.size() == 2 && args[0] == "short") {
    uint32_t bytes = 0;
    if (!ParseDecimal(args[1], EventService::kRecordSize, &bytes)) return Usage(kForm);
    state.SetFault(Fault::kShort, bytes);
  } else {
    return Usage(kForm);
  }
  return "ok";
}

void RegisterEventService(BufferServiceRegistry& registry,
                          std::shared_ptr<EventServiceState> state) {
  // Each controller gets its own service, told apart by ordinal, over the one shared state.
  registry.Add(EventService::kBufferId, [state](const ControllerPlace& place) {
    return std::make_unique<EventService>(place.ordinal, state);
  });
  registry.AddCommand("event", [state](const std::vector<std::string>& args) {
    return RunEventCommand(*state, args);
  });
  registry.AddCommand("event-fault", [state](const std::vector<std::string>& args) {
    return RunEventFaultCommand(*state, args);
  });
}

bool InstallEventService(const EmulatorOptions& options, PendingEvents& events,
                         BufferServiceRegistry& registry, std::string* error) {
  std::string token = kDefaultEmulatorEventToken;
  auto given = options.serviceOptions.find(kEventTokenOption);
  if (given != options.serviceOptions.end() && !given->second.empty()) {
    if (given->second.size() > 1) {
      *error = "--event-token given more than once";
      return false;
    }
    if (!IsValidToken(given->second.front())) {
      *error = "--event-token needs exactly 10 printable ASCII characters";
      return false;
    }
    token = given->second.front();
  }
  RegisterEventService(registry,
                       std::make_shared<EventServiceState>(token, events));
  return true;
}

}  // namespace qv
