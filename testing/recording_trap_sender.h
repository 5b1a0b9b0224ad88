#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "snmp/trap_sender.h"

namespace qv {

// A trap sender that keeps every trap (its text, and whole) instead of
// sending it.
//
// Threading: any thread; one lock guards the texts.
class RecordingTrapSender : public TrapSender {
 public:
  TrapSendStatus Send(const TrapTarget&, const TrapContent& content, std::string&) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_texts.push_back(content.text);
    m_contents.push_back(content);
    return TrapSendStatus::kSent;
  }
  std::vector<TrapContent> Contents() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_contents;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_texts;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_texts;
  std::vector<TrapContent> m_contents;
};

}  // namespace qv
