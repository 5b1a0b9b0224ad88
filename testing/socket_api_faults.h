#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/socket_api.h"

namespace qv {

// A SocketApi for tests: passes every call to the Linux implementation
// except that queued failures are returned first, one per call, for Accept,
// Send, the waits and the calls that set up a listener. Counts accept calls.
//
// Threading: any thread; `m_mutex` guards the queues.
class SocketApiFaults : public SocketApi {
 public:
  // Errno values Accept returns, in order, before real accepts resume.
  void FailAccepts(std::deque<int> errors) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_acceptErrors = std::move(errors);
  }
  // Byte counts (or minus errno) Send returns instead of sending.
  void FakeSends(std::deque<long> results) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_sendResults = std::move(results);
  }
  void FakeWaits(std::deque<SocketWait> results) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_waitResults = std::move(results);
  }
  // The calls that set up a listening socket, for FailNext.
  enum class Setup { kOpenStream, kBind, kListen, kOpenWakeEvent };
  // The next call of `step` returns `error` without doing anything.
  void FailNext(Setup step, int error) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_setupErrors[step] = error;
  }
  int AcceptCalls() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_acceptCalls;
  }

  int OpenStream(bool nonBlocking, UniqueFd* socket) override {
    if (int error = TakeSetupError(Setup::kOpenStream)) return error;
    return real().OpenStream(nonBlocking, socket);
  }
  int SetReuseAddress(int socket) override { return real().SetReuseAddress(socket); }
  int Bind(int socket, uint32_t address, uint16_t port) override {
    if (int error = TakeSetupError(Setup::kBind)) return error;
    return real().Bind(socket, address, port);
  }
  int Listen(int socket, int backlog) override {
    if (int error = TakeSetupError(Setup::kListen)) return error;
    return real().Listen(socket, backlog);
  }
  int Accept(int socket, UniqueFd* accepted, std::string* peer) override {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      ++m_acceptCalls;
      if (!m_acceptErrors.empty()) {
        int error = m_acceptErrors.front();
        m_acceptErrors.pop_front();
        return error;
      }
    }
    return real().Accept(socket, accepted, peer);
  }
  int Connect(int socket, int family, uint32_t address, uint16_t port) override {
    return real().Connect(socket, family, address, port);
  }
  int LocalPort(int socket) override { return real().LocalPort(socket); }
  SocketWait WaitReadable(int socket, int timeout_us) override {
    SocketWait faked;
    if (TakeWait(&faked)) return faked;
    return real().WaitReadable(socket, timeout_us);
  }
  SocketWait WaitWritable(int socket, int timeout_us) override {
    SocketWait faked;
    if (TakeWait(&faked)) return faked;
    return real().WaitWritable(socket, timeout_us);
  }
  SocketWait WaitReadableOrWoken(int socket, int wake) override {
    return real().WaitReadableOrWoken(socket, wake);
  }
  long Receive(int socket, char* buffer, int size, bool peek) override {
    return real().Receive(socket, buffer, size, peek);
  }
  long Send(int socket, const char* data, int length) override {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (!m_sendResults.empty()) {
        long result = m_sendResults.front();
        m_sendResults.pop_front();
        return result;
      }
    }
    return real().Send(socket, data, length);
  }
  int Shutdown(int socket) override { return real().Shutdown(socket); }
  int OpenWakeEvent(UniqueFd* event) override {
    if (int error = TakeSetupError(Setup::kOpenWakeEvent)) return error;
    return real().OpenWakeEvent(event);
  }
  int SignalWakeEvent(int event) override { return real().SignalWakeEvent(event); }
  bool ResolveIPv4(const std::string& host, uint32_t* address) override {
    return real().ResolveIPv4(host, address);
  }

 private:
  static SocketApi& real() { return SocketApi::System(); }
  bool TakeWait(SocketWait* result) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_waitResults.empty()) return false;
    *result = m_waitResults.front();
    m_waitResults.pop_front();
    return true;
  }

  int TakeSetupError(Setup step) {
    std::lock_guard<std::mutex> hold(m_mutex);
    auto found = m_setupErrors.find(step);
    if (found == m_setupErrors.end()) return 0;
    const int error = found->second;
    m_setupErrors.erase(found);
    return error;
  }

  mutable std::mutex m_mutex;
  std::map<Setup, int> m_setupErrors;  // guarded by m_mutex
  std::deque<int> m_acceptErrors;
  std::deque<long> m_sendResults;
  std::deque<SocketWait> m_waitResults;
  int m_acceptCalls = 0;
};

}  // namespace qv
