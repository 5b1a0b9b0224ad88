#include "service/systemd_service_dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

// A notifier whose registration waits until `awaited` (0: nothing) is no
// longer pending for the process, that is until the dispatcher took it.
class WaitingNotifier : public StatusNotifier {
 public:
  int awaited = 0;
  int Connect() override { return 0; }
  int Register() override {
    if (awaited != 0) WaitUntilTaken(awaited);
    return 0;
  }
  int Notify(const std::string&) override { return 0; }

  static void WaitUntilTaken(int signal) {
    for (;;) {
      sigset_t pending;
      sigpending(&pending);
      if (!sigismember(&pending, signal)) return;
      std::this_thread::yield();
    }
  }
};

// The controls a handler received, in order.
class Controls {
 public:
  void Add(uint32_t control) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_controls.push_back(control);
  }
  std::vector<uint32_t> Get() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_controls;
  }
  void WaitFor(size_t count) {
    while (Get().size() < count) std::this_thread::yield();
  }

 private:
  std::mutex m_mutex;
  std::vector<uint32_t> m_controls;
};

// Signals sent to the whole process, as systemd sends them: every thread
// blocks them (StopSignals, made first), and the dispatcher's wait takes them.
void Send(int signal) { ASSERT_EQ(::kill(::getpid(), signal), 0); }

TEST(SystemdServiceDispatcherTest, AStopBeforeTheHandlerIsRegisteredWaitsForIt) {
  StopSignals signals;
  WaitingNotifier notifier;
  notifier.awaited = SIGTERM;
  SystemdServiceDispatcher dispatcher(notifier, signals);
  Controls controls;
  Send(SIGTERM);
  EXPECT_EQ(dispatcher.Run("Qvrlbnsvr",
                           [&] {
                             dispatcher.RegisterHandler(
                                 "Qvrlbnsvr", [&](uint32_t control) { controls.Add(control); });
                             controls.WaitFor(1);
                           }),
            0);
  EXPECT_EQ(controls.Get(), std::vector<uint32_t>{kControlStop});
}

TEST(SystemdServiceDispatcherTest, ReloadBeforeTheStopAndNothingAfterIt) {
  StopSignals signals;
  WaitingNotifier notifier;
  SystemdServiceDispatcher dispatcher(notifier, signals);
  Controls controls;
  EXPECT_EQ(dispatcher.Run("Qvrlbnsvr",
                           [&] {
                             dispatcher.RegisterHandler(
                                 "Qvrlbnsvr", [&](uint32_t control) { controls.Add(control); });
                             Send(SIGHUP);
                             controls.WaitFor(1);
                             Send(SIGTERM);
                             controls.WaitFor(2);
                             // Once stopping, neither a reload nor a second
                             // stop is a control.
                             Send(SIGHUP);
                             WaitingNotifier::WaitUntilTaken(SIGHUP);
                             Send(SIGINT);
                             WaitingNotifier::WaitUntilTaken(SIGINT);
                           }),
            0);
  EXPECT_EQ(controls.Get(), (std::vector<uint32_t>{kControlParamChange, kControlStop}));
}

}  // namespace
}  // namespace qv
