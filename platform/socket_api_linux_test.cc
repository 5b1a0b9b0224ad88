/*
 * Exercises the system socket API against real kernel objects: local stream pairs for waits and
 * transfers, loopback TCP connections where listening or TCP options matter. In these tests a
 * transfer gives a byte count, 0 at the peer's end or a negated errno, set-up calls give 0 for
 * success, and waits give a SocketWait value. Descriptors are held in UniqueFd, so a failed ASSERT
 * that leaves a test early still closes them.
 */
#include "platform/socket_api_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// A connected pair of local stream sockets.
struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    // EXPECT, because GoogleTest's ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
};

SocketApi& Api() { return SocketApi::System(); }

TEST(SocketApiLinuxTest, DescriptorsAreCloseOnExec) {
  for (bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking);
    UniqueFd socket;
    ASSERT_EQ(Api().OpenStream(non_blocking, &socket), 0);
    EXPECT_TRUE(::fcntl(socket.Get(), F_GETFD) & FD_CLOEXEC);
    // Comparing the masked flag with 0 yields a bool, so one line checks that O_NONBLOCK is set
    // for true and clear for false.
    EXPECT_EQ((::fcntl(socket.Get(), F_GETFL) & O_NONBLOCK) != 0, non_blocking);
  }
  UniqueFd event;
  ASSERT_EQ(Api().OpenWakeEvent(&event), 0);
  EXPECT_TRUE(::fcntl(event.Get(), F_GETFD) & FD_CLOEXEC);
}

TEST(SocketApiLinuxTest, WaitsWorkOnDescriptorsAbove1023) {
  Pair pair;
  // Gives the lowest free number from 1500 up, beyond the 1024 descriptors an fd_set can hold. The
  // duplicate refers to the same socket as pair.a, so bytes sent on pair.b arrive here.
  UniqueFd high(::fcntl(pair.a.Get(), F_DUPFD_CLOEXEC, 1500));
  ASSERT_GE(high.Get(), 1500) << "raise the descriptor limit to run this test";
  EXPECT_EQ(Api().WaitReadable(high.Get(), 1000), SocketWait::kTimeout);
  EXPECT_EQ(Api().WaitWritable(high.Get(), 1000), SocketWait::kReady);
  ASSERT_EQ(Api().Send(pair.b.Get(), "x", 1), 1);
  EXPECT_EQ(Api().WaitReadable(high.Get(), 1000000), SocketWait::kReady);
  char c = 0;
  EXPECT_EQ(Api().Receive(high.Get(), &c, 1, false), 1);
  EXPECT_EQ(c, 'x');
}

TEST(SocketApiLinuxTest, WaitResults) {
  Pair pair;
  EXPECT_EQ(Api().WaitReadable(pair.a.Get(), 0), SocketWait::kTimeout);
  EXPECT_EQ(Api().WaitReadable(pair.a.Get(), -2), SocketWait::kError);
  // 1 << 20 is 1048576, a number no descriptor is expected to have here; it must give an error,
  // not a timeout.
  EXPECT_EQ(Api().WaitReadable(1 << 20, 0), SocketWait::kError) << "not a descriptor";
  pair.b.Reset();
  // With the peer closed the wait has an end of stream to report, which the Receive below reads as
  // 0.
  EXPECT_EQ(Api().WaitReadable(pair.a.Get(), -1), SocketWait::kReady) << "hang-up is readable";
  char c;
  EXPECT_EQ(Api().Receive(pair.a.Get(), &c, 1, false), 0);
}

TEST(SocketApiLinuxTest, WakeEventEndsAWaitForReadable) {
  Pair pair;
  UniqueFd event;
  ASSERT_EQ(Api().OpenWakeEvent(&event), 0);
  // Starts at a value the test does not expect, so kTimeout can only come from the call. The
  // thread writes it and the test reads it after join, so no lock is needed.
  SocketWait result = SocketWait::kError;
  std::thread waiter([&] { result = Api().WaitReadableOrWoken(pair.a.Get(), event.Get()); });
  // Nothing orders this against the start of the wait: the signal may come first, and the event
  // must still end the wait.
  ASSERT_EQ(Api().SignalWakeEvent(event.Get()), 0);
  waiter.join();
  EXPECT_EQ(result, SocketWait::kTimeout);
}

// Without TCP_NODELAY an answer sent in two parts waits for the peer's
// delayed acknowledgement before its second part leaves.
TEST(SocketApiLinuxTest, AcceptedSocketsSendWithoutDelay) {
  UniqueFd listener, outgoing, accepted;
  ASSERT_EQ(Api().OpenStream(false, &listener), 0);
  ASSERT_EQ(Api().Bind(listener.Get(), 0x7F000001, 0), 0);
  ASSERT_EQ(Api().Listen(listener.Get(), 1), 0);
  ASSERT_EQ(Api().OpenStream(false, &outgoing), 0);
  int port = Api().LocalPort(listener.Get());
  ASSERT_GT(port, 0);
  // The kernel completes the connection into the listen queue, so a single thread can connect
  // first and accept afterwards.
  ASSERT_EQ(Api().Connect(outgoing.Get(), AF_INET, 0x7F000001, static_cast<uint16_t>(port)), 0);
  std::string peer;
  ASSERT_EQ(Api().Accept(listener.Get(), &accepted, &peer), 0);
  EXPECT_EQ(peer, "127.0.0.1");
  int on = 0;
  socklen_t size = sizeof on;
  ASSERT_EQ(::getsockopt(accepted.Get(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
  EXPECT_NE(on, 0);
}

// With SIGPIPE at its default action a raised signal would end the test
// binary: sends must not raise it, whatever the process does with it.
TEST(SocketApiLinuxTest, SendToAClosedPeerFailsInsteadOfRaisingSigpipe) {
  // Fetched before the disposition changes, so that nothing done on a first call to System() can
  // replace the default action set below.
  SocketApi& api = Api();
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  // Keeps the earlier disposition to put back at the end, since it is shared by the whole test
  // process.
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &fatal, &previous);
  Pair pair;
  pair.b.Reset();
  EXPECT_EQ(api.Send(pair.a.Get(), "x", 1), -EPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

// Bytes sent with "more to follow" reach the peer once pushed.
TEST(SocketApiLinuxTest, BytesHeldForMoreArriveOncePushed) {
  UniqueFd listener, outgoing, accepted;
  ASSERT_EQ(Api().OpenStream(false, &listener), 0);
  ASSERT_EQ(Api().Bind(listener.Get(), 0x7F000001, 0), 0);
  ASSERT_EQ(Api().Listen(listener.Get(), 1), 0);
  ASSERT_EQ(Api().OpenStream(false, &outgoing), 0);
  auto port = static_cast<uint16_t>(Api().LocalPort(listener.Get()));
  ASSERT_EQ(Api().Connect(outgoing.Get(), AF_INET, 0x7F000001, port), 0);
  std::string peer;
  ASSERT_EQ(Api().Accept(listener.Get(), &accepted, &peer), 0);
  ASSERT_EQ(Api().SendNowMore(accepted.Get(), "held", 4), 4);
  ASSERT_EQ(Api().PushPending(accepted.Get()), 0);
  ASSERT_EQ(Api().WaitReadable(outgoing.Get(), 5000000), SocketWait::kReady);
  // Zero-filled and longer than the four bytes expected, so the text is terminated for the string
  // comparison.
  char text[8] = {};
  EXPECT_EQ(Api().Receive(outgoing.Get(), text, sizeof text, false), 4);
  EXPECT_STREQ(text, "held");
}

TEST(SocketApiLinuxTest, TheCallsThatNeverBlockSayEagainWhenNothingCanMove) {
  Pair pair;
  char c = 0;
  EXPECT_EQ(Api().ReceiveNow(pair.a.Get(), &c, 1), -EAGAIN);
  ASSERT_EQ(Api().SendNow(pair.b.Get(), "x", 1), 1);
  EXPECT_EQ(Api().ReceiveNow(pair.a.Get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  const std::string block(65536, 'y');
  long sent = 0;
  // Partial sends are positive and keep the loop going; the first negative result ends it. The
  // bound of 1000 rounds, at most 65,536,000 bytes, stops the test if the socket never reports
  // itself full.
  for (int i = 0; i < 1000 && sent >= 0; ++i) {
    sent = Api().SendNow(pair.b.Get(), block.data(), static_cast<int>(block.size()));
  }
  EXPECT_EQ(sent, -EAGAIN) << "a full socket";
  pair.b.Reset();
  std::vector<char> sink(65536);
  // Bytes queued before the peer closed are still delivered, so they must be drained before the
  // end of stream shows as 0.
  while (Api().ReceiveNow(pair.a.Get(), sink.data(), static_cast<int>(sink.size())) > 0) {
  }
  EXPECT_EQ(Api().ReceiveNow(pair.a.Get(), &c, 1), 0) << "the peer's end";
  EXPECT_EQ(Api().SendNow(pair.a.Get(), "x", 1), -EPIPE);
}

TEST(SocketApiLinuxTest, RejectsNegativeSizes) {
  Pair pair;
  char c;
  EXPECT_EQ(Api().Receive(pair.a.Get(), &c, -1, false), -EINVAL);
  EXPECT_EQ(Api().Send(pair.a.Get(), "x", -1), -EINVAL);
}

TEST(SocketApiLinuxTest, ResolvesDottedTextAndNames) {
  struct Case {
    const char* host;
    bool found;
    uint32_t address;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001},
      {"10.1.2.3", true, 0x0A010203},
      {"localhost", true, 0x7F000001},
      {"no-such-host.invalid", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    uint32_t address = 0;
    EXPECT_EQ(Api().ResolveIPv4(c.host, &address), c.found);
    if (c.found) {
      EXPECT_EQ(address, c.address);
    }
  }
}

}  // namespace
}  // namespace qv
