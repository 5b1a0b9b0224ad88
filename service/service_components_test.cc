/*
 * Checks which objects the components share, which they own and when the late ones are made.
 * Identity is tested by comparing addresses, and file contents through a file system in memory.
 * Tests that pass a channel source capture a local channel by reference, so the channel is
 * declared before the components that may return it.
 */
#include "service/service_components.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "console/argon2id_hasher.h"
#include "console/config_store.h"
#include "console/user_accounts_file.h"
#include "controller/controller_channel.h"
#include "testing/memory_file_system.h"
#include "testing/fake_firmware.h"

namespace qv {
namespace {

TEST(ServiceComponentsTest, TheProgramsComponentsUseTheProcessStoreAndTheRealFiles) {
  // Channel is not called here, so building the program's own components does not ask for the
  // process's controller channel.
  ServiceComponents components;
  EXPECT_EQ(&components.Store(), &ProcessConfigStore());
  EXPECT_EQ(&components.Files(), &DefaultFileSystem());
}

TEST(ServiceComponentsTest, AnInjectedFileSystemCarriesTheStore) {
  ControllerChannel channel(std::make_unique<testing_support::FakeScsiBackend>(
      std::make_shared<testing_support::FakeFirmware>(), 0));
  ServiceComponents real([&]() -> ControllerChannel& { return channel; });
  EXPECT_EQ(&real.Files(), &DefaultFileSystem());

  // Declared before the components, which keep a reference to it and must be destroyed first.
  MemoryFileSystem files;
  ServiceComponents components([&]() -> ControllerChannel& { return channel; }, files);
  EXPECT_EQ(&components.Files(), &files);
  components.Store().SetFileName("/etc/qv/qvrlbnsvr.conf");
  // The store writes the number as hexadecimal digits without a prefix: 0x1d4c, which is 7500,
  // appears in the file as 1d4c.
  ASSERT_TRUE(components.Store().SetShort("/root", "configport", 0x1d4c));
  ASSERT_TRUE(components.Store().SaveIfDirty());
  EXPECT_NE(files.FileText("/etc/qv/qvrlbnsvr.conf").find("<configport>1d4c</configport>"),
            std::string::npos);
}

TEST(ServiceComponentsTest, TheAccountsAreThoseOfTheProgramFolder) {
  ControllerChannel channel(std::make_unique<testing_support::FakeScsiBackend>(
      std::make_shared<testing_support::FakeFirmware>(), 0));
  MemoryFileSystem files;
  ServiceComponents components([&]() -> ControllerChannel& { return channel; }, files);
  // Must precede the first Accounts call, which fixes the path; a folder set later would not move
  // the accounts file.
  components.SetProgramFolder("/etc/qv/");
  UserAccounts& accounts = components.Accounts();
  EXPECT_EQ(&components.Accounts(), &accounts);
  EXPECT_FALSE(accounts.HasAccounts());
  // The minimum costs keep the hashing in this test short; the components' own hasher uses the
  // Interactive setting.
  Argon2idHasher hasher(crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN);
  std::ostringstream log;
  // A second object on the same path plays the part of another writer. `accounts` has already
  // answered that there are none, so the checks after Add show that it notices a change in the
  // file made behind its back.
  UserAccountsFile tool(files, "/etc/qv/qvrlbnusers.conf", hasher, log);
  ASSERT_EQ(tool.Add("admin", "secret").change, AccountChange::kDone);
  EXPECT_TRUE(accounts.HasAccounts());
  EXPECT_TRUE(accounts.CredentialStamp("admin"));
}

TEST(ServiceComponentsTest, TestComponentsHaveAStoreOfTheirOwn) {
  ControllerChannel channel(std::make_unique<testing_support::FakeScsiBackend>(
      std::make_shared<testing_support::FakeFirmware>(), 0));
  ServiceComponents first([&]() -> ControllerChannel& { return channel; });
  ServiceComponents second([&]() -> ControllerChannel& { return channel; });
  // Both use the same real file system, yet each owns its store, so settings held in one do not
  // show up in the other or in the process's store.
  EXPECT_NE(&first.Store(), &second.Store());
  EXPECT_NE(&first.Store(), &ProcessConfigStore());
  EXPECT_NE(&first.InstanceIds(), &second.InstanceIds());
  EXPECT_NE(&first.SendLock(), &second.SendLock());
}

TEST(ServiceComponentsTest, TheChannelSourceIsAskedOnceAndOnlyWhenNeeded) {
  ControllerChannel channel(std::make_unique<testing_support::FakeScsiBackend>(
      std::make_shared<testing_support::FakeFirmware>(), 0));
  std::atomic<int> asked{0};
  ServiceComponents components([&]() -> ControllerChannel& {
    ++asked;
    return channel;
  });
  // Construction alone must not ask the source, since in the program that first request is what
  // finds the controllers.
  EXPECT_EQ(asked.load(), 0);
  std::vector<std::thread> callers;
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i) {
    // The four threads may all arrive before the channel is known. One runs the source while the
    // others wait in call_once, so each then reads the finished pointer: one request, four equal
    // addresses.
    callers.emplace_back([&] {
      if (&components.Channel() == &channel) ++same;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(same.load(), 4);
}

TEST(ServiceComponentsTest, WebOptionsStartAtTheirDefaults) {
  ControllerChannel channel(std::make_unique<testing_support::FakeScsiBackend>(
      std::make_shared<testing_support::FakeFirmware>(), 0));
  ServiceComponents components([&]() -> ControllerChannel& { return channel; });
  // The constructor touches only the metrics pointer in these options; the folder stays empty
  // until the owner fills it in.
  EXPECT_EQ(components.Web().sendTimeLimit, std::chrono::milliseconds(10000));
  EXPECT_EQ(components.Web().errorPageFolder, "");
}

}  // namespace
}  // namespace qv
