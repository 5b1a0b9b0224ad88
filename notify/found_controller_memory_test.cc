#include "notify/found_controller_memory.h"

#include <gtest/gtest.h>

#include "notify/controller_alerts.h"
#include "testing/memory_file_system.h"

namespace qv {
namespace {

using Identity = ControllerIdentity;

const AlertTime kNow{2027, 1, 3, 9, 30, 5, true};

Identity Controller(uint32_t port, uint8_t target, std::string product = "RCM DEVICE") {
  return {port, 0, target, "QVR", std::move(product), "1.02"};
}

TEST(FoundControllerMemoryTest, WhatIsSavedIsLoadedInOrderAndReplacesTheEarlierList) {
  MemoryFileSystem files;
  ConfigStore store{files};
  store.SetFileName("/prog/qvrlbnsvr.conf");
  FoundControllerMemory memory(store);
  EXPECT_TRUE(memory.Load().empty()) << "nothing remembered before the first start";
  memory.Save({Controller(0, 1), Controller(2, 7), Controller(3, 1)});
  memory.Save({Controller(2, 7), Controller(0, 1)});
  EXPECT_EQ(memory.Load(), (std::vector<Identity>{Controller(2, 7), Controller(0, 1)}));
  memory.Save({});
  EXPECT_TRUE(memory.Load().empty());
}

TEST(FoundControllerMemoryTest, ADevicesControlBytesAreStoredPrintable) {
  MemoryFileSystem files;
  ConfigStore store{files};
  store.SetFileName("/prog/qvrlbnsvr.conf");
  FoundControllerMemory memory(store);
  memory.Save({Controller(0, 1, "RCM DEVICE\x01\x1b")});
  EXPECT_EQ(memory.Load().at(0).product, "RCM DEVICE\\x01\\x1B");
  // The same device found again is not reported missing.
  EXPECT_TRUE(FoundControllerMemory::MissingAlerts(memory.Load(),
                                                   {Controller(0, 1, "RCM DEVICE\x01\x1b")}, kNow)
                  .empty());
}

TEST(FoundControllerMemoryTest, EachRememberedControllerNotFoundIsOneErrorAlert) {
  const std::vector<Identity> remembered = {Controller(0, 1), Controller(1, 1),
                                            Controller(3, 2, "RCM DEVICE X")};
  struct Case {
    const char* name;
    std::vector<Identity> found;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"all found, in another order", {Controller(3, 2, "RCM DEVICE X"), Controller(1, 1),
                                       Controller(0, 1)}, {}},
      {"the second is gone", {Controller(0, 1), Controller(3, 2, "RCM DEVICE X")},
       {"Controller 2 (RCM DEVICE at port 1, target 1), found at the last start, was not "
        "found"}},
      {"another product at the same address", {Controller(0, 1), Controller(1, 1),
                                               Controller(3, 2, "RCM DEVICE Y")},
       {"Controller 3 (RCM DEVICE X at port 3, target 2), found at the last start, was not "
        "found"}},
      {"none found", {},
       {"Controller 1 (RCM DEVICE at port 0, target 1), found at the last start, was not found",
        "Controller 2 (RCM DEVICE at port 1, target 1), found at the last start, was not found",
        "Controller 3 (RCM DEVICE X at port 3, target 2), found at the last start, was not "
        "found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (const AlertEvent& alert : FoundControllerMemory::MissingAlerts(remembered, c.found, kNow)) {
      EXPECT_EQ(alert.level, 'E');
      EXPECT_EQ(alert.time, kNow);
      EXPECT_EQ(alert.line, "At 2027-01-03 09:30:05 Controller " +
                                std::to_string(alert.controller) + ":\r\n " + alert.text);
      texts.push_back(alert.text);
    }
    EXPECT_EQ(texts, c.texts);
  }
}

TEST(ControllerAlertsTest, NotAnsweringIsAnErrorAndAnsweringAgainInformation) {
  const Identity where{3, 0, 1, "QVR", "RCM DEVICE", "1"};
  const AlertEvent down = ControllerAlerts::Answering(
      {1, false, "READ BUFFER of 40 bytes (buffer 1, instance 65) failed: timed out"}, where, kNow);
  EXPECT_EQ(down.level, 'E');
  EXPECT_EQ(down.controller, 2u);
  EXPECT_EQ(down.text,
            "Controller 2 (port 3, path 0, target 1) is not answering: READ BUFFER of 40 bytes "
            "(buffer 1, instance 65) failed: timed out");
  EXPECT_EQ(down.line, "At 2027-01-03 09:30:05 Controller 2:\r\n " + down.text);
  const AlertEvent up = ControllerAlerts::Answering({1, true, ""}, where, kNow);
  EXPECT_EQ(up.level, 'I');
  EXPECT_EQ(up.text, "Controller 2 (port 3, path 0, target 1) is answering again");
}

}  // namespace
}  // namespace qv
