#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "mail/smtp_transport.h"

namespace qv {

// For tests: a transport that hands out scripted pieces, one piece (or the
// part of it that fits) per receive, and records every byte sent. A receive
// with nothing left fails as a timeout would.
class ScriptedTransport : public SmtpTransport {
 public:
  explicit ScriptedTransport(std::vector<std::string> pieces = {})
      : m_pieces(pieces.begin(), pieces.end()) {}

  void Add(std::string piece) { m_pieces.push_back(std::move(piece)); }

  int Receive(char* buffer, int size, int) override {
    ++m_receives;
    if (m_pieces.empty() || size < 1) return -1;
    std::string& piece = m_pieces.front();
    size_t count = std::min(piece.size(), static_cast<size_t>(size));
    std::memcpy(buffer, piece.data(), count);
    piece.erase(0, count);
    if (piece.empty()) m_pieces.pop_front();
    return static_cast<int>(count);
  }

  int Send(const char* data, int length, int) override {
    if (length < 1) return -1;
    m_sent.append(data, static_cast<size_t>(length));
    return length;
  }

  const std::string& Sent() const { return m_sent; }
  int Receives() const { return m_receives; }
  bool AllTaken() const { return m_pieces.empty(); }

 private:
  std::deque<std::string> m_pieces;
  std::string m_sent;
  int m_receives = 0;
};

}  // namespace qv
