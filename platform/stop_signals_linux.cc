#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <ctime>

namespace qv {
namespace {

constexpr int kIgnored[] = {SIGUSR1, SIGUSR2, SIGALRM};

}  // namespace

struct StopSignals::State {
  sigset_t stopSet;
  sigset_t previous;
  // The dispositions of the ignored signals before, restored at the end.
  struct sigaction previousActions[std::size(kIgnored)];
};

StopSignals::StopSignals() : m_state(std::make_unique<State>()) {
  sigemptyset(&m_state->stopSet);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&m_state->stopSet, number);
  sigemptyset(&m_state->previous);
  ::pthread_sigmask(SIG_BLOCK, &m_state->stopSet, &m_state->previous);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (size_t i = 0; i < std::size(kIgnored); ++i) {
    ::sigaction(kIgnored[i], &ignore, &m_state->previousActions[i]);
  }
}

StopSignals::~StopSignals() {
  // Take back what arrived but was never waited for, so that unblocking
  // does not end the process with a stale signal.
  timespec none{0, 0};
  while (::sigtimedwait(&m_state->stopSet, nullptr, &none) > 0) {
  }
  ::pthread_sigmask(SIG_SETMASK, &m_state->previous, nullptr);
  for (size_t i = 0; i < std::size(kIgnored); ++i) {
    ::sigaction(kIgnored[i], &m_state->previousActions[i], nullptr);
  }
}

bool StopSignals::IsReload(int request) { return request == SIGHUP; }

int StopSignals::Wait(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(seconds.count());
  limit.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - seconds).count());
  for (;;) {
    int signal_number = ::sigtimedwait(&m_state->stopSet, nullptr, &limit);
    if (signal_number > 0) return signal_number;
    if (errno != EINTR) return 0;  // EAGAIN: the time is up
  }
}

}  // namespace qv
