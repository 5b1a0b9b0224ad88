/*
 * Checks which error the systemd notifier gives for an unusable NOTIFY_SOCKET and that its reports
 * reach a usable one unchanged. The fixture saves the variable, can bind a datagram socket in its
 * temporary folder, and restores the variable at the end. Connect comes before Register in both
 * tests, since Register only repeats whether the last Connect succeeded.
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
    socketPath_ = (folder_ / "notify").string();
    const char* old = std::getenv("NOTIFY_SOCKET");
    if (old != nullptr) saved_ = old;
    hadOld_ = old != nullptr;
  }
  void TearDown() override {
    if (hadOld_) {
      ::setenv("NOTIFY_SOCKET", saved_.c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

  void Listen() {
    listener_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener_.Valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit in sun_path with its null: a longer one would be cut here and no longer
    // match the name put in NOTIFY_SOCKET.
    socketPath_.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }

  std::string Receive() {
    char buffer[4096];
    ssize_t size = ::recv(listener_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return size < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<size_t>(size));
  }

  TempFolder temp_;
  std::filesystem::path folder_{temp_.Folder()};
  std::string socketPath_;
  std::string saved_;
  bool hadOld_ = false;
  UniqueFd listener_;
};

TEST_F(StatusNotifierTest, WithoutAServiceManagerNothingConnects) {
  struct Case {
    const char* name;
    std::string value;  // empty: unset
    int expected;
  };
  // The unnamed stream closes at the end of this statement, so the file is there when Connect
  // stats it and finds that it is no socket.
  std::ofstream(folder_ / "plain") << "x";
  // The two paths are judged by stat; a lone "@" has length 1, with no name after the prefix, and
  // gets EINVAL before stat is reached.
  const Case cases[] = {
      {"unset", "", ENOTCONN},
      {"missing socket", (folder_ / "none").string(), ENOENT},
      {"not a socket", (folder_ / "plain").string(), ENOTSOCK},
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
    EXPECT_EQ(notifier->Register(), ENOTCONN);
  }
}

TEST_F(StatusNotifierTest, ReportsArriveOnTheNotifySocket) {
  Listen();
  ::setenv("NOTIFY_SOCKET", socketPath_.c_str(), 1);
  auto notifier = MakeSystemdStatusNotifier();
  EXPECT_EQ(notifier->Register(), ENOTCONN);  // not before the connection
  // Connect sends nothing: it checks the path and sets the flag that Register reads, so the first
  // datagram to arrive is the READY report.
  ASSERT_EQ(notifier->Connect(), 0);
  EXPECT_EQ(notifier->Register(), 0);
  EXPECT_EQ(notifier->Notify("READY=1\nSTATUS=Running"), 0);
  // One recv takes one whole datagram, so this also shows that both assignments travelled as a
  // single report.
  EXPECT_EQ(Receive(), "READY=1\nSTATUS=Running");
  // The variable stays for later reports.
  EXPECT_EQ(notifier->Notify("STOPPING=1"), 0);
  EXPECT_EQ(Receive(), "STOPPING=1");
}

}  // namespace
}  // namespace qv
