/*
 * Tests the systemd notifier through the process environment: one test sets NOTIFY_SOCKET to
 * values that Connect must refuse, the other binds a real datagram socket and reads back what
 * Notify sent. The variable belongs to the whole process, so the fixture puts it back after each
 * test. Listen has to run before Connect, which looks the socket up on disk.
 */
#include "platform/status_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/unique_fd.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

// A notification socket in a temporary folder, named by NOTIFY_SOCKET for
// the test's duration.
class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_socketPath = (m_folder / "notify").string();
    const char* old = std::getenv("NOTIFY_SOCKET");
    if (old != nullptr) m_saved = old;
    // Kept apart from the saved text, so that a variable that was set but empty comes back as
    // empty instead of being removed.
    m_hadOld = old != nullptr;
  }
  void TearDown() override {
    if (m_hadOld) {
      ::setenv("NOTIFY_SOCKET", m_saved.c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

  void Listen() {
    m_listener.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(m_listener.Valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds, so the zeroed address keeps its
    // terminating null.
    m_socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }

  std::string Receive() {
    char buffer[4096];
    // A local datagram is already queued when its send returns, so nothing has to wait here; if
    // none came, the marker text fails the comparison instead of the test hanging.
    ssize_t size = ::recv(m_listener.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return size < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<size_t>(size));
  }

  // Must stay above m_folder, whose initializer uses it.
  TempFolder m_temp;
  std::filesystem::path m_folder{m_temp.Folder()};
  std::string m_socketPath;
  std::string m_saved;
  bool m_hadOld = false;
  UniqueFd m_listener;
};

TEST_F(StatusNotifierTest, WithoutAServiceManagerNothingConnects) {
  struct Case {
    const char* name;
    std::string value;  // empty: unset
    int expected;
  };
  std::ofstream(m_folder / "plain") << "x";
  const Case cases[] = {
      {"unset", "", ENOTCONN},
      {"missing socket", (m_folder / "none").string(), ENOENT},
      {"not a socket", (m_folder / "plain").string(), ENOTSOCK},
      {"bare abstract prefix", "@", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value.empty()) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", c.value.c_str(), 1);
    }
    auto notifier = MakeSystemdStatusNotifier();
    EXPECT_EQ(notifier->Connect(), c.expected);
    // Connect stores false for each of these errors, so Register answers ENOTCONN even where
    // Connect gave ENOENT or EINVAL.
    EXPECT_EQ(notifier->Register(), ENOTCONN);
  }
}

TEST_F(StatusNotifierTest, ReportsArriveOnTheNotifySocket) {
  Listen();
  ::setenv("NOTIFY_SOCKET", m_socketPath.c_str(), 1);
  auto notifier = MakeSystemdStatusNotifier();
  EXPECT_EQ(notifier->Register(), ENOTCONN);  // not before the connection
  ASSERT_EQ(notifier->Connect(), 0);
  EXPECT_EQ(notifier->Register(), 0);
  EXPECT_EQ(notifier->Notify("READY=1\nSTATUS=Running"), 0);
  EXPECT_EQ(Receive(), "READY=1\nSTATUS=Running");
  // The variable stays for later reports.
  EXPECT_EQ(notifier->Notify("STOPPING=1"), 0);
  EXPECT_EQ(Receive(), "STOPPING=1");
}

}  // namespace
}  // namespace qv
