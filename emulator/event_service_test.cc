#include "emulator/event_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/event_commands.h"
#include "emulator/packed_date.h"
#include "testing/event_records.h"

namespace qv {
namespace {

class EventServiceTest : public ::testing::Test {
 protected:
  int32_t Write(const std::string& bytes, uint8_t instance = 65) {
    return service.Write(instance, reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<uint32_t>(bytes.size()));
  }
  // The bytes of one READ BUFFER of `capacity`, cut to what was moved
  // unless `whole`.
  std::string Read(uint32_t capacity, int32_t* moved = nullptr, bool whole = false) {
    std::vector<uint8_t> buffer(capacity, 0);
    int32_t count = service.Read(65, buffer.data(), capacity);
    if (moved != nullptr) *moved = count;
    if (count < 0) return "<failed>";
    return std::string(buffer.begin(), whole ? buffer.end() : buffer.begin() + count);
  }
  // Runs a whole poll and returns the record that answers the query. The EXPECTs do not stop it,
  // so the disconnect is sent even after a mismatch.
  std::string Poll() {
    EXPECT_EQ(Write(OpenRecord()), 156);
    EXPECT_EQ(Read(40).size(), 40u);
    EXPECT_EQ(Write(QueryRecord()), 100);
    std::string record = Read(2048);
    EXPECT_EQ(Write("Socket disconnect!"), 18);
    return record;
  }

  // The order matters: `state` keeps a reference to `events`, so `events` is built before it and
  // destroyed after it.
  PendingEvents events;
  std::shared_ptr<EventServiceState> state =
      std::make_shared<EventServiceState>("QVRLBN-EVT", events);
  EventService service{1, state};
};

TEST_F(EventServiceTest, AnswersTheOpenWith40BytesAndTheQueryWithTheOldestEvent) {
  // Ordinal 1 gets the first and third events; the one for 0 must be passed over.
  events.Push({1, 'E', "Disk failed", 0x2C4E3149});
  events.Push({0, 'I', "for another controller", 0});
  events.Push({1, 'W', "second", 0});
  ASSERT_EQ(Write(OpenRecord()), 156);
  // 4 size bytes, 8 of magic and 28 zeros make 40.
  EXPECT_EQ(Read(40), Le32(40) + "qvr_stor" + std::string(28, '\0'));
  EXPECT_EQ(Read(40), "");  // answered once
  ASSERT_EQ(Write(QueryRecord()), 100);
  // 96 bytes before the text, 11 of text and the terminating zero make 108; bytes not set below
  // must be zero.
  std::string expected(108, '\0');
  expected.replace(0, 4, Le32(108));
  expected.replace(4, 8, "qvr_stor");
  expected[12] = 2;
  expected.replace(16, 4, Le32(768));
  expected.replace(20, 4, Le32(770));
  expected[28] = 'E';
  expected.replace(32, 4, Le32(0x2C4E3149));
  expected.replace(96, 11, "Disk failed");
  EXPECT_EQ(Read(2048), expected);
  EXPECT_EQ(Read(2048), "");
  // The explicit length takes in the literal's terminating zero, which is the 19-byte form.
  EXPECT_EQ(Write(std::string("Socket disconnect!", 19)), 19);

  EXPECT_EQ(Poll().substr(96), std::string("second") + '\0');
  // None pending: a type-1 record, as the query is.
  EXPECT_EQ(Poll(), QueryRecord());
  EXPECT_EQ(events.Size(), 1u);
}

TEST_F(EventServiceTest, AFullTextFillsTheRecordWithoutATerminator) {
  // 1952 bytes of text end at 96 + 1952 = 2048, which leaves no room for the zero.
  const std::string text(EventService::kMaxTextLength, 't');
  events.Push({1, 'I', text, 0});
  std::string record = Poll();
  ASSERT_EQ(record.size(), 2048u);
  EXPECT_EQ(record.substr(0, 4), Le32(2048));
  EXPECT_EQ(record.substr(96), text);
}

TEST_F(EventServiceTest, MalformedRecordsFailWithTheReason) {
  struct Case {
    const char* name;
    std::string bytes;
    uint8_t instance;
    std::string reason;
  };
  auto with = [](std::string bytes, size_t at, char value) {
    bytes[at] = value;
    return bytes;
  };
  // Apart from the last two, the cases change one byte of a good record, so the reason comes from
  // one check. Offsets 12 and 87, and 98 and 155, are the ends of the zero ranges on either side
  // of the token. Byte 17 holds the 3 of 768 = 3 * 256, so a 2 there makes the field 512.
  const std::vector<Case> cases = {
      {"open size field", with(OpenRecord(), 0, 100), 65, "open record: size field 100, not 156"},
      {"open magic", with(OpenRecord(), 11, 'R'), 65, "open record: wrong magic"},
      {"open byte 12", with(OpenRecord(), 12, 1), 65, "open record: byte 12 not zero"},
      {"open byte 87", with(OpenRecord(), 87, 1), 65, "open record: byte 87 not zero"},
      {"open token", OpenRecord("QVRLBN-EVX"), 65, "open record: wrong token"},
      {"open byte 98", with(OpenRecord(), 98, 1), 65, "open record: byte 98 not zero"},
      {"open byte 155", with(OpenRecord(), 155, 1), 65, "open record: byte 155 not zero"},
      {"query size", with(QueryRecord(), 0, 99), 65, "query record: size field 99, not 100"},
      {"query magic", with(QueryRecord(), 4, 'Q'), 65, "query record: wrong magic"},
      {"query type", with(QueryRecord(), 12, 2), 65, "query record: type 2, not 1"},
      {"query byte 13", with(QueryRecord(), 13, 1), 65, "query record: byte 13 not zero"},
      {"query 768", with(QueryRecord(), 17, 2), 65, "query record: bytes 16-19 are not 768"},
      {"query 770", with(QueryRecord(), 21, 2), 65, "query record: bytes 20-23 are not 770"},
      {"query byte 99", with(QueryRecord(), 99, 1), 65, "query record: byte 99 not zero"},
      {"other length", std::string(40, '\0'), 65,
       "a record of 40 bytes is neither an open record (156) nor a query record (100)"},
      {"other instance", OpenRecord(), 7, "instance ID 7 is not the event service's (65)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service is brought to kOpenAnswered for each case, so the stage check cannot be what
    // refuses a query, and no stage carries over from the case before.
    EventService fresh(1, state);
    ASSERT_EQ(fresh.Write(65, reinterpret_cast<const uint8_t*>(OpenRecord().data()), 156), 156);
    uint8_t reply[40];
    ASSERT_EQ(fresh.Read(65, reply, 40), 40);
    EXPECT_EQ(fresh.Write(c.instance, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                          static_cast<uint32_t>(c.bytes.size())),
              -1);
    EXPECT_EQ(fresh.TakeFailureReason(), c.reason);
    EXPECT_EQ(fresh.TakeFailureReason(), "");
  }
}

TEST_F(EventServiceTest, AQueryOutOfTurnFails) {
  EXPECT_EQ(Write(QueryRecord()), -1);
  EXPECT_EQ(service.TakeFailureReason(), "query record before the open record was answered");
  ASSERT_EQ(Write(OpenRecord()), 156);
  EXPECT_EQ(Write(QueryRecord()), -1);  // the open answer was not read
  // The refused query left the stage at kOpened, so the open answer can still be read.
  EXPECT_EQ(Read(40).size(), 40u);
  EXPECT_EQ(Write(QueryRecord()), 100);
  EXPECT_EQ(Read(2048), QueryRecord());  // none pending
}

TEST_F(EventServiceTest, FaultsPlayStuckShortAndWrongMagic) {
  // This event stays queued through the stuck part and is the one the short read delivers.
  events.Push({1, 'E', "kept while stuck", 0});
  state->SetFault(EventServiceState::Fault::kStuck);
  ASSERT_EQ(Write(OpenRecord()), 156);
  int32_t moved = -1;
  EXPECT_EQ(Read(40, &moved), "");
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(events.Size(), 1u);

  state->SetFault(EventServiceState::Fault::kShort, 60);
  EventService shortService(1, state);
  ASSERT_EQ(shortService.Write(65, reinterpret_cast<const uint8_t*>(OpenRecord().data()), 156),
            156);
  uint8_t buffer[2048] = {};
  EXPECT_EQ(shortService.Read(65, buffer, 40), 40);  // the open answer is whole
  ASSERT_EQ(shortService.Write(65, reinterpret_cast<const uint8_t*>(QueryRecord().data()), 100),
            100);
  // The record has 96 + 16 + 1 = 113 bytes; 60 are reported, yet the text at 96 lies in the
  // buffer.
  EXPECT_EQ(shortService.Read(65, buffer, 2048), 60);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 96), "kept while stuck");

  state->SetFault(EventServiceState::Fault::kWrongMagic);
  events.Push({1, 'E', "magic", 0});
  // `service` still holds the unanswered open of the stuck part; the open record in Poll restarts
  // it.
  std::string record = Poll();
  EXPECT_EQ(record.substr(4, 8), "QVR_STOR");
  EXPECT_EQ(Poll().substr(4, 8), "QVR_STOR");  // the type-1 record too
}

TEST(EventCommands, QueueEventsAndSetFaults) {
  PendingEvents events;
  EventServiceState state("QVRLBN-EVT", events);
  struct Case {
    std::vector<std::string> args;
    std::string reply;
  };
  const std::string usage = "error: usage: event CONTROLLER LEVEL [date=HEX] TEXT...";
  // Several refused cases sit just past a limit: controller 256, a level of two letters, nine hex
  // digits, 1953 bytes of text. A date with no text after it is refused too.
  const std::vector<Case> cases = {
      {{"0", "E", "date=2C4E3149", "Disk", "failed"}, "ok queued"},
      {{"1", "W", "date=0x80000000", "x"}, "ok queued"},
      {{"2", "I", "no", "date"}, "ok queued"},
      {{"0", "E"}, usage},
      {{"0", "EW", "text"}, usage},
      {{"256", "E", "text"}, usage},
      {{"x", "E", "text"}, usage},
      {{"0", "E", "date=123456789", "text"}, usage},
      {{"0", "E", "date=12G4", "text"}, usage},
      {{"0", "E", "date=1"}, usage},
      {{"0", "E", std::string(1953, 'x')}, "error: the text is longer than 1952 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(RunEventCommand(state, c.args), c.reply);
  }
  ASSERT_EQ(events.Size(), 3u);
  auto first = events.Pop(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->level, 'E');
  EXPECT_EQ(first->packedDate, 0x2C4E3149u);
  // The text arguments are joined with a blank, and the date argument is not part of the text.
  EXPECT_EQ(first->text, "Disk failed");
  EXPECT_EQ(events.Pop(1)->packedDate, 0x80000000u);
  EXPECT_EQ(events.Pop(2)->text, "no date");

  const std::string faultUsage = "error: usage: event-fault none|stuck|magic|short BYTES";
  EXPECT_EQ(RunEventFaultCommand(state, {"stuck"}), "ok");
  EXPECT_EQ(state.CurrentFault(), EventServiceState::Fault::kStuck);
  EXPECT_EQ(RunEventFaultCommand(state, {"short", "60"}), "ok");
  uint32_t bytes = 0;
  EXPECT_EQ(state.CurrentFault(&bytes), EventServiceState::Fault::kShort);
  EXPECT_EQ(bytes, 60u);
  EXPECT_EQ(RunEventFaultCommand(state, {"magic"}), "ok");
  EXPECT_EQ(state.CurrentFault(), EventServiceState::Fault::kWrongMagic);
  EXPECT_EQ(RunEventFaultCommand(state, {"none"}), "ok");
  EXPECT_EQ(state.CurrentFault(), EventServiceState::Fault::kNone);
  // In order: no fault name, a missing count, a count one above kRecordSize, an unknown name, and
  // a count where none belongs.
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{}, {"short"}, {"short", "2049"}, {"slow"},
                                              {"none", "1"}}) {
    EXPECT_EQ(RunEventFaultCommand(state, wrong), faultUsage);
  }
}

TEST(EventServiceInstall, TheTokenOptionIsCheckedAndUsed) {
  struct Case {
    std::vector<std::string> values;
    bool accepted;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, true, ""},
      {{"ABCDEFGHIJ"}, true, ""},
      {{"ABCDEFGHI"}, false, "--event-token needs exactly 10 printable ASCII characters"},
      {{"ABCDEFGHI\x01"}, false, "--event-token needs exactly 10 printable ASCII characters"},
      {{"ABCDEFGHIJ", "ABCDEFGHIJ"}, false, "--event-token given more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EmulatorOptions options;
    if (!c.values.empty()) options.serviceOptions[kEventTokenOption] = c.values;
    PendingEvents events;
    BufferServiceRegistry registry;
    std::string error;
    EXPECT_EQ(InstallEventService(options, events, registry, &error), c.accepted);
    EXPECT_EQ(error, c.error);
    if (!c.accepted) continue;
    EXPECT_EQ(registry.Commands().count("event"), 1u);
    EXPECT_EQ(registry.Commands().count("event-fault"), 1u);
    std::unique_ptr<BufferService> made = registry.Make(1, ControllerPlace{});
    const std::string token = c.values.empty() ? "QVRLBN-EVT" : c.values[0];
    const std::string open = OpenRecord(token);
    EXPECT_EQ(made->Write(65, reinterpret_cast<const uint8_t*>(open.data()), 156), 156);
  }
}

TEST(PackedDate, FieldsGoWhereTheRecordsSay) {
  // The sum of 5 << 27 (years since 2000), 17 << 22 (day), 14 << 16 (hour), 3 << 12 (month), 5 <<
  // 6 (minute) and 9 (second) is 0x2C4E3149.
  EXPECT_EQ(PackDate(2005, 3, 17, 14, 5, 9), 0x2C4E3149u);
  EXPECT_EQ(PackDate(2031, 12, 31, 23, 59, 59) >> 27, 31u);
  const uint32_t now = PackedDateNow();
  EXPECT_GE((now >> 12) & 0xF, 1u);   // month
  EXPECT_GE((now >> 22) & 0x1F, 1u);  // day
}

}  // namespace
}  // namespace qv
