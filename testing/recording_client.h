#pragma once

// Test support: a CommClient that plays a peer from a script and records
// every call made on it.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "net/comm_client.h"

namespace qv {

class RecordingClient : public CommClient {
 public:
  struct SendCall {
    int length;
    int timeout_us;
    bool more = false;  // made with SendMore: more bytes follow at once
  };

  // Bytes the peer sends, one Receive result per chunk (at most `size` of a
  // chunk per call; the rest stays for the next call).
  std::deque<std::string> incoming;
  // What Receive returns once `incoming` is empty: 0 (peer gone) by default.
  // With kCommTimeout the fake sleeps for the timeout first (capped).
  int whenDrained = 0;
  std::vector<int> receiveTimeouts;

  std::string sent;
  std::vector<SendCall> sends;
  // Send takes at most this many bytes in all; a call that would go past it
  // returns kCommTimeout.
  std::size_t sendCapacity = static_cast<std::size_t>(-1);

  std::string peekBytes;

  int Peek(char* buffer, int size, int /*timeout_us*/) override {
    int count = static_cast<int>(std::min<std::size_t>(peekBytes.size(), size));
    if (count == 0) return kCommTimeout;
    std::memcpy(buffer, peekBytes.data(), static_cast<std::size_t>(count));
    return count;
  }

  int Receive(char* buffer, int size, int timeout_us) override {
    receiveTimeouts.push_back(timeout_us);
    if (incoming.empty()) {
      if (whenDrained == kCommTimeout && timeout_us > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(timeout_us, 200000)));
      }
      return whenDrained;
    }
    std::string& chunk = incoming.front();
    int count = static_cast<int>(std::min<std::size_t>(chunk.size(), size));
    std::memcpy(buffer, chunk.data(), static_cast<std::size_t>(count));
    chunk.erase(0, static_cast<std::size_t>(count));
    if (chunk.empty()) incoming.pop_front();
    return count;
  }

  int Send(const char* data, int length, int timeout_us) override {
    sends.push_back({length, timeout_us});
    if (sent.size() + static_cast<std::size_t>(length) > sendCapacity) return kCommTimeout;
    sent.append(data, static_cast<std::size_t>(length));
    return length;
  }

  int SendMore(const char* data, int length, int timeout_us) override {
    int result = Send(data, length, timeout_us);
    sends.back().more = true;
    return result;
  }

  int IsConnected() override { return 1; }
  int GetTimings(double* /*record*/) override { return 0; }
  int Close() override { return 0; }
  int ReportBroken(int /*code*/) override { return 0; }
};

}  // namespace qv
