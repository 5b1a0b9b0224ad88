#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/service_manager.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

TEST(SystemdServiceManagerTest, AnUnreachableBusIsAConnectFailure) {
  auto manager = MakeSystemdServiceManager("/nonexistent",
                                           "unix:path=/nonexistent/qvrlbn_no_bus_socket");
  EXPECT_NE(manager->Connect(), 0);
}

TEST(SystemdServiceManagerTest, NothingWorksBeforeConnect) {
  TempFolder temp;
  const std::filesystem::path folder = temp.Folder();
  auto manager = MakeSystemdServiceManager(folder.string());
  UnitState state;
  EXPECT_EQ(manager->CreateUnit("x.service", "[Service]\n"), ENOTCONN);
  EXPECT_FALSE(std::filesystem::exists(folder / "x.service"));
  EXPECT_EQ(manager->DeleteUnit("x.service"), ENOTCONN);
  EXPECT_EQ(manager->QueryUnit("x.service", state), ENOTCONN);
  EXPECT_EQ(manager->StartUnit("x.service"), ENOTCONN);
  EXPECT_EQ(manager->StopUnit("x.service"), ENOTCONN);
}

// Whether / is the throw-away root that the tests' booted systemd runs in:
// an overlay file system that carries the rig's mark (a machine whose own
// root is an overlay, such as a container, has no mark).
bool RootIsThrowAway() {
  constexpr long kOverlayMagic = 0x794c7630;
  struct statfs root {};
  return ::statfs("/", &root) == 0 && static_cast<long>(root.f_type) == kOverlayMagic &&
         std::filesystem::exists("/.qvrlbn-throwaway-root");
}

// Against a running systemd, with a throw-away unit in the runtime unit
// folder. Needs root and a running systemd, and runs only inside a
// throw-away overlay root, so that a test never reloads or changes the
// systemd of the machine's own root.
TEST(SystemdServiceManagerTest, InstallsStartsStopsAndRemovesAUnit) {
  if (!RootIsThrowAway()) GTEST_SKIP() << "/ is not a throw-away overlay root";
  if (!std::filesystem::exists("/run/systemd/system")) {
    GTEST_SKIP() << "no running systemd on this machine (/run/systemd/system is missing)";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "installing a unit needs root";
  auto manager = MakeSystemdServiceManager("/run/systemd/system");
  int error = manager->Connect();
  if (error != 0) GTEST_SKIP() << "the system bus cannot be reached (error " << error << ")";
  const std::string name = "qvrlbn-selftest-" + std::to_string(::getpid()) + ".service";
  ASSERT_EQ(manager->CreateUnit(name, "[Service]\nExecStart=/bin/sleep 30\n"), 0);
  EXPECT_EQ(manager->CreateUnit(name, "[Service]\nExecStart=/bin/true\n"), EEXIST);
  UnitState state;
  ASSERT_EQ(manager->QueryUnit(name, state), 0);
  EXPECT_EQ(state.loadState, "loaded");
  EXPECT_EQ(state.activeState, "inactive");
  EXPECT_EQ(manager->StartUnit(name), 0);
  for (int i = 0; i < 100 && state.activeState != "active"; ++i) {
    ::usleep(50000);
    ASSERT_EQ(manager->QueryUnit(name, state), 0);
  }
  EXPECT_EQ(state.activeState, "active");
  EXPECT_EQ(manager->StopUnit(name), 0);
  for (int i = 0; i < 100 && state.activeState != "inactive" && state.activeState != "failed";
       ++i) {
    ::usleep(50000);
    ASSERT_EQ(manager->QueryUnit(name, state), 0);
  }
  EXPECT_EQ(manager->DeleteUnit(name), 0);
  ASSERT_EQ(manager->QueryUnit(name, state), 0);
  EXPECT_EQ(state.loadState, "not-found");
}

}  // namespace
}  // namespace qv
