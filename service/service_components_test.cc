#include "service/service_components.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "console/config_store.h"
#include "controller/controller_channel.h"
#include "tunnel/fake_firmware.h"

namespace qv {
namespace {

TEST(ServiceComponentsTest, TheProgramsComponentsUseTheProcessStore) {
  ServiceComponents components;
  EXPECT_EQ(&components.Store(), &ProcessConfigStore());
}

TEST(ServiceComponentsTest, TestComponentsHaveAStoreOfTheirOwn) {
  ControllerChannel channel(std::make_unique<testing_support::FakeScsiBackend>(
      std::make_shared<testing_support::FakeFirmware>(), 0));
  ServiceComponents first([&]() -> ControllerChannel& { return channel; });
  ServiceComponents second([&]() -> ControllerChannel& { return channel; });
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
  EXPECT_EQ(asked.load(), 0);
  std::vector<std::thread> callers;
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i) {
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
  EXPECT_EQ(components.Web().sendTimeLimit, std::chrono::milliseconds(10000));
  EXPECT_EQ(components.Web().errorPageFolder, "");
}

}  // namespace
}  // namespace qv
