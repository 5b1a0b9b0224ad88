#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "emulator/firmware_profile.h"
#include "emulator/web_interface.h"

namespace qv {

// The web interface a controller's firmware serves by itself: a one-request
// HTTP/1.0 server. "/" shows the controller (model, volumes, disks) and a
// form; "/event" (GET query or POST form with `level` I/W/E and `text`)
// raises an event through the sink. Every answer ends the conversation, as
// HTTP/1.0 does without keep-alive.
//
// Threading: as WebInterface (one stream at a time).
class BuiltinWebInterface : public WebInterface {
 public:
  using EventSink = std::function<void(char level, const std::string& text)>;

  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr size_t kMaxBodyBytes = 8 * 1024;
  static constexpr size_t kMaxEventText = 200;

  BuiltinWebInterface(FirmwareProfile profile, EventSink sink);

  bool Deliver(const char* data, size_t length) override;
  long Collect(char* dest, size_t capacity) override;

 private:
  // Answers once the request is complete (or cannot be).
  void TryAnswer();
  void Answer(int status, const std::string& reason, const std::string& body);
  std::string StatusPage() const;
  std::string RaiseEvent(const std::string& form, int* status);

  FirmwareProfile m_profile;
  EventSink m_sink;
  std::string m_request;
  std::string m_answer;
  size_t m_collected = 0;
  bool m_answered = false;
};

}  // namespace qv
