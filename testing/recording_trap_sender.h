#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "snmp/trap_sender.h"

namespace qv {

// A trap sender that keeps the text of every trap instead of sending it.
//
// Threading: any thread; one lock guards the texts.
class RecordingTrapSender : public TrapSender {
 public:
  TrapSendStatus Send(const TrapTarget&, const TrapContent& content, std::string&) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_texts.push_back(content.text);
    return TrapSendStatus::kSent;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_texts;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_texts;
};

}  // namespace qv
