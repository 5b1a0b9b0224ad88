/*
 * Checks three pieces without any socket or running server: the reply text of the command
 * interpreter, the countdowns of the fault plan and the queues of the generic buffer service. The
 * command test builds a RequestProcessor from an empty layout and registry, because
 * ControlCommands needs one to act on, and puts a counter in place of the vanish action.
 */
#include "emulator/control_commands.h"

#include <gtest/gtest.h>

#include "emulator/generic_buffer_service.h"

namespace qv {
namespace {

TEST(ControlCommands, RepliesToEveryCommandForm) {
  EmulatorLayout layout;
  BufferServiceRegistry registry;
  TraceLog trace;
  RequestProcessor processor(layout, registry, trace);
  int vanished = 0;
  ControlCommands commands(processor, [&vanished] { ++vanished; });
  commands.Add("event", [](const std::vector<std::string>& args) {
    return "ok " + std::to_string(args.size());
  });
  struct Case {
    const char* line;
    const char* reply;
  };
  // The lines share one interpreter and run in order, so state carries over. `status` still
  // expects zeros, since no line sends a request to the processor.
  const Case cases[] = {
      {"fail 3", "ok"},
      {"  fail   2  ", "ok"},
      {"fail", "error: usage: fail N"},
      {"fail -1", "error: usage: fail N"},
      {"fail 3x", "error: usage: fail N"},
      {"fail 99999999999", "error: usage: fail N"},
      {"short 10", "ok"},
      {"short 10 4", "ok"},
      {"short", "error: usage: short BYTES [N]"},
      {"short 1 2 3", "error: usage: short BYTES [N]"},
      {"delay 20", "ok"},
      {"delay 60001", "error: usage: delay MS"},
      {"status", "ok requests=0 refused=0 failed=0"},
      {"status now", "error: usage: status"},
      {"reset", "ok"},
      {"vanish", "ok"},
      {"vanish all", "error: usage: vanish"},
      {"event I disk failed", "ok 3"},
      {"", "error: empty command"},
      {"FAIL 1", "error: unknown command 'FAIL'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(commands.Execute(c.line), c.reply);
  }
  // Two lines name vanish but one is valid, so the rejected `vanish all` must not have run the
  // action.
  EXPECT_EQ(vanished, 1);
}

TEST(FaultPlan, CountsDownEachFault) {
  FaultPlan plan;
  plan.FailNext(2);
  plan.ShortNext(5, 1);
  plan.SetDelayMs(7);
  EXPECT_TRUE(plan.TakeFailure());
  EXPECT_TRUE(plan.TakeFailure());
  EXPECT_FALSE(plan.TakeFailure());
  EXPECT_EQ(plan.TakeShortLimit(), std::optional<uint32_t>(5));
  EXPECT_EQ(plan.TakeShortLimit(), std::nullopt);
  EXPECT_EQ(plan.DelayMs(), 7u);
  plan.Reset();
  EXPECT_EQ(plan.DelayMs(), 0u);
}

TEST(GenericBufferService, QueuesPerInstanceInOrder) {
  GenericBufferService service;
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {9};
  EXPECT_EQ(service.Write(1, a, 3), 3);
  EXPECT_EQ(service.Write(2, b, 1), 1);
  EXPECT_EQ(service.Write(1, b, 1), 1);
  uint8_t out[8] = {};
  EXPECT_EQ(service.Read(1, out, 2), 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // Asks for 8 bytes and gets 2: the 3 left over from the first write and the 9 of the second, so
  // one read crosses write boundaries.
  EXPECT_EQ(service.Read(1, out, 8), 2);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(service.Read(1, out, 8), 0);
  EXPECT_EQ(service.Read(3, out, 8), 0);
  EXPECT_EQ(service.Read(2, out, 8), 1);
}

}  // namespace
}  // namespace qv
