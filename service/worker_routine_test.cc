#include "service/worker_routine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

#include "platform/debug_output.h"
#include "testing/test_components.h"
#include "console/config_store.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

TEST(WorkerRoutineTest, NetworkingFailureEndsTheWorkerAtOnce) {
  ServiceState state;
  std::ostringstream out;
  bool built = false;
  WorkerSetup setup;
  setup.startNetworking = [] { return 22; };
  setup.makeProxyServer = [&] {
    built = true;
    return std::make_unique<ProxyServer>("/opt/q/", MakeTestComponents(), [] { return 0u; },
                                         std::cout);
  };
  setup.out = &out;
  testing::internal::CaptureStderr();
  EXPECT_EQ(WorkerRoutine(state, setup), -1);
  const std::string debugOutput = testing::internal::GetCapturedStderr();
  if (kDebugOutputIsStandardError) {
    EXPECT_EQ(debugOutput, "Error: Can not start windows socket dll!\n");
  }
  EXPECT_EQ(out.str(), "Failed to start socket\n");
  EXPECT_FALSE(built);
  EXPECT_EQ(state.proxyServer.load(), nullptr);
}

TEST(WorkerRoutineTest, RunsTheServerUntilTheStopFlag) {
  ServiceState state;
  std::ostringstream out;
  std::atomic<int> counted{0};
  // The console listens on any free port (0), never on the default one, and
  // without HTTPS.
  TempFolder folder;
  folder.Write("qvrlbnsvr.conf",
               "<root><configport>0</configport><consolehttpsport>0</consolehttpsport></root>");
  WorkerSetup setup;
  // Winsock's start-up and clean-up are counted: a clean-up without its
  // start-up would end the socket layer of the tests that follow.
  setup.startNetworking = [] { return 0; };
  setup.stopNetworking = [] { return 0; };
  setup.makeProxyServer = [&] {
    return std::make_unique<ProxyServer>(folder.Path(), MakeTestComponents(),
                                         [&] { ++counted; return 0u; }, out);
  };
  setup.out = &out;
  std::atomic<int> result{1};
  std::thread worker([&] { result.store(WorkerRoutine(state, setup)); });
  while (state.proxyServer.load() == nullptr || counted.load() == 0) std::this_thread::yield();
  // The published server is the one being run: Stop ends its lifecycle.
  state.proxyServer.load()->Stop();
  state.stopFlag.store(1);
  worker.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(state.proxyServer.load(), nullptr);
  EXPECT_EQ(out.str(), "Configuration server runs on port 0\nFind 0 controller(s)\n");
}

}  // namespace
}  // namespace qv
