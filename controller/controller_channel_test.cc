/*
 * Tests the controller channel against a scripted SCSI layer: the first probe, rescans, buffer
 * transfers, and the log lines and listener calls that follow a controller's loss and return. A
 * test fills port scripts, Enumerated builds a channel over them and runs the probe, and the test
 * then compares the fake's recorded calls, opens and closes with the printed texts and the log.
 * The scripts stay reachable through the fixture, so a test can change what a port answers between
 * two calls. The fake takes no lock and relies on the channel to send its requests one at a time.
 */
#include "controller/controller_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testing/recording_logger.h"
#include "platform/scsi_request_header.h"

namespace qv {
namespace {

using ::testing::ElementsAre;

// A SCSI layer made of scripted ports; records every call.
class FakeBackend : public ScsiPortBackend {
 public:
  struct Call {
    uint32_t port;
    std::vector<uint8_t> image;  // as given
    uint32_t inSize;
    uint32_t outSize;
  };
  struct PortScript {
    std::map<std::pair<uint8_t, uint8_t>, std::string> products;  // (path, target)
    bool failTransfers = false;
    uint32_t claimMoved = 0xFFFFFFFF;  // DataTransferLength written back; all if unset
    // Answers of the next transfers, one each, before the script above.
    std::deque<PassThroughResult> transferResults;
    // Why probes of targets without a product fail (none: no cause named).
    PassThroughResult probeFailure;
  };

  class Port : public ScsiPort {
   public:
    Port(FakeBackend& owner, uint32_t number) : m_owner(owner), m_number(number) {}
    // The count is kept in the backend, which must therefore outlive its ports.
    ~Port() override { ++m_owner.closed[m_number]; }
    // Scripted failures return here, before PassThrough, so they never appear in `calls`. The rest
    // goes through the base class, which turns the outcome of PassThrough into a result.
    PassThroughResult Execute(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
      PortScript& script = m_owner.ports.at(m_number);
      const ScsiRequestHeader h = ScsiRequestHeader::Decode(buffer);
      if (h.cdb[0] == 0x12 && script.probeFailure.IsFailure() &&
          script.products.count({h.pathId, h.targetId}) == 0) {
        return script.probeFailure;
      }
      // INQUIRY never takes from the queue, so the first entry waits for the first READ or WRITE
      // BUFFER however many probes come before it.
      if (h.cdb[0] != 0x12 && !script.transferResults.empty()) {
        const PassThroughResult given = script.transferResults.front();
        script.transferResults.pop_front();
        if (given.IsFailure()) return given;
      }
      return ScsiPort::Execute(buffer, inSize, outSize);
    }
    bool PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
      // Recorded before an answer is written, so the image shows what the channel sent. It spans
      // the larger of the two sizes: a probe with 44 bytes in and 140 out is kept as 140 bytes,
      // data area included.
      m_owner.calls.push_back({m_number, {buffer, buffer + std::max(inSize, outSize)}, inSize, outSize});
      const PortScript& script = m_owner.ports.at(m_number);
      ScsiRequestHeader h = ScsiRequestHeader::Decode(buffer);
      if (h.cdb[0] == 0x12) {
        auto found = script.products.find({h.pathId, h.targetId});
        if (found == script.products.end()) return false;
        std::memset(buffer + 44, 0, 96);
        // Probe data starts at offset 44 and its product field 16 bytes later. The limit of 80 is
        // what remains of the 96 bytes, so a long text runs on into the fields after the product
        // but not past the data.
        std::memcpy(buffer + 44 + 16, found->second.data(), std::min<size_t>(found->second.size(), 80));
        return true;
      }
      if (script.failTransfers) return false;
      // Transfer data starts at offset 60, not at 44 as for a probe. The fill must come before the
      // next line replaces the length: a claim of 0x80000000 would otherwise write far beyond the
      // buffer.
      if (h.cdb[0] == 0x3C) std::memset(buffer + 60, 0xAB, h.dataTransferLength);
      if (script.claimMoved != 0xFFFFFFFF) h.dataTransferLength = script.claimMoved;
      // Decode returned a copy, so a changed length reaches the channel only by being encoded
      // back.
      h.Encode(buffer);
      return true;
    }

   private:
    FakeBackend& m_owner;
    uint32_t m_number;
  };

  std::unique_ptr<ScsiPort> Open(uint32_t number) override {
    // Counted before the lookup, so an attempt on a port that does not exist shows up too.
    ++opened[number];
    if (ports.count(number) == 0) return nullptr;
    return std::make_unique<Port>(*this, number);
  }

  std::map<uint32_t, PortScript> ports;
  std::vector<Call> calls;
  std::map<uint32_t, int> opened;
  std::map<uint32_t, int> closed;
};

// The channel is declared last and so destroyed first, while the log and `printed`, which it
// refers to, still exist. The backend belongs to the channel, so `backend` is valid only as long
// as the channel lives.
struct Fixture {
  FakeBackend* backend;
  std::vector<std::string> printed;
  RecordingLogger log;
  std::unique_ptr<ControllerChannel> channel;
};

// The fixture lives on the heap because the print callback and the logger keep pointers into it;
// its address must not change when it is handed to the test.
std::unique_ptr<Fixture> Enumerated(std::map<uint32_t, FakeBackend::PortScript> ports) {
  auto fixture = std::make_unique<Fixture>();
  auto backend = std::make_unique<FakeBackend>();
  backend->ports = std::move(ports);
  // Taken before the move below, which leaves `backend` empty.
  fixture->backend = backend.get();
  Fixture* raw = fixture.get();
  fixture->channel = std::make_unique<ControllerChannel>(
      std::move(backend), [raw](const char* text) { raw->printed.push_back(text); });
  // Set before Enumerate, so that failures of the very first probe reach the log.
  fixture->channel->SetLogger(&fixture->log);
  fixture->channel->Enumerate();
  return fixture;
}

TEST(FindText, MatchesBytesCaseSensitively) {
  struct Case {
    const char* text;
    const char* pattern;
    int result;
  };
  // A match gives 0 wherever it lies: "xxRCM DEVICEyy" matches at offset 2 and still gives 0. An
  // empty pattern matches a text that has bytes, but an empty text gives -1 even for an empty
  // pattern, and so does a null on either side.
  const Case cases[] = {
      {"RCM DEVICE", "RCM DEVICE", 0},   {"xxRCM DEVICEyy", "RCM DEVICE", 0},
      {"rcm device", "RCM DEVICE", -1},  {"RCM DEVIC", "RCM DEVICE", -1},
      {"anything", "", 0},               {"", "", -1},
      {"", "RCM", -1},                   {nullptr, "RCM", -1},
      {"RCM", nullptr, -1},              {"\xff\xfe RCM", "\xfe RCM", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " / " + (c.pattern ? c.pattern : "(null)"));
    EXPECT_EQ(FindText(c.text, c.pattern), c.result);
  }
}

TEST(ChannelProbe, KeepsTheControllerPortOpenAndClosesTheOthers) {
  FakeBackend::PortScript disk;
  disk.products[{0, 0}] = "SOME DISK";
  FakeBackend::PortScript controller;
  controller.products[{0, 2}] = "RCM DEVICE";
  auto f = Enumerated({{0, disk}, {1, controller}});
  EXPECT_EQ(f->channel->Count(), 1u);
  EXPECT_EQ(f->backend->closed[0], 1) << "port without a controller is closed";
  EXPECT_EQ(f->backend->closed[1], 0) << "controller's port stays open";
  EXPECT_EQ(f->backend->opened[2], 1) << "the first port that cannot be opened ends the search";
  EXPECT_EQ(f->backend->opened.count(3), 0u);
  // Every product that answers is printed, controller or not, in the order of the ports.
  EXPECT_THAT(f->printed, ElementsAre("SOME DISK", "RCM DEVICE"));
}

// Where each controller was found and the identification fields of its
// INQUIRY data, padding removed; nothing for an index out of range.
TEST(ChannelProbe, KeepsEachControllersIdentity) {
  FakeBackend::PortScript disk;
  disk.products[{0, 0}] = "SOME DISK";
  FakeBackend::PortScript controller;
  // The ten letters and six spaces fill the 16 byte product field, so "0042" lands in the four
  // bytes of the revision and the rest lies behind it. The vendor field before the product stays
  // zero and reads as empty.
  controller.products[{1, 3}] = "RCM DEVICE      0042 and more";
  auto f = Enumerated({{0, disk}, {1, controller}});
  ASSERT_EQ(f->channel->Count(), 1u);
  const ControllerIdentity identity = f->channel->Identity(0);
  EXPECT_EQ(identity.port, 1u);
  EXPECT_EQ(identity.pathId, 1);
  EXPECT_EQ(identity.targetId, 3);
  EXPECT_EQ(identity.vendor, "");
  EXPECT_EQ(identity.product, "RCM DEVICE");
  EXPECT_EQ(identity.revision, "0042");
  EXPECT_EQ(f->channel->Identity(1).product, "");
}

TEST(ChannelProbe, EveryAttemptSendsAFreshProbeImage) {
  FakeBackend::PortScript port;
  // Shorter than the text at target 0, so a reused buffer that was not cleared would show the
  // longer text's tail.
  port.products[{0, 0}] = "A LONG PRODUCT TEXT THAT FILLS MANY BYTES";
  port.products[{0, 1}] = "SHORT";
  auto f = Enumerated({{0, port}});
  // Two paths of 65 targets each; neither product is a controller, so the probe goes through all
  // of them.
  ASSERT_EQ(f->backend->calls.size(), 130u);
  EXPECT_THAT(f->printed, ElementsAre("A LONG PRODUCT TEXT THAT FILLS MANY BYTES", "SHORT"));
  for (size_t i = 0; i < f->backend->calls.size(); ++i) {
    const FakeBackend::Call& call = f->backend->calls[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(call.inSize, 44u);
    // 44 bytes of header plus 96 bytes of INQUIRY data.
    EXPECT_EQ(call.outSize, 140u);
    const ScsiRequestHeader h = ScsiRequestHeader::Decode(call.image.data());
    // Targets run fastest: call 64 is path 0, target 64, and call 65 is path 1, target 0.
    EXPECT_EQ(h.pathId, i / 65);
    EXPECT_EQ(h.targetId, i % 65);
    EXPECT_EQ(h.dataTransferLength, 96u);
    EXPECT_TRUE(std::all_of(call.image.begin() + 44, call.image.end(), [](uint8_t b) { return b == 0; }))
        << "no text of an earlier device is left in the data area";
  }
}

// Controllers that appear later (an enclosure powered on) are added after
// those known; one that no longer answers its INQUIRY is gone, and back when
// it answers again at its place. Indices never move.
TEST(ChannelRescan, AddsNewControllersAndMarksGoneAndBackOnes) {
  FakeBackend::PortScript first;
  first.products[{0, 1}] = "RCM DEVICE";
  FakeBackend::PortScript disk;
  disk.products[{0, 0}] = "EMU DISK";
  auto f = Enumerated({{0, first}, {1, disk}});
  ASSERT_EQ(f->channel->Count(), 1u);
  f->printed.clear();

  // One controller appears on a port that was closed after the first probe, the other on a port
  // that did not exist then and ended that search.
  f->backend->ports[1].products[{0, 2}] = "RCM DEVICE";
  f->backend->ports[2].products[{1, 3}] = "RCM DEVICE";
  ControllerChannel::RescanResult result = f->channel->Rescan();
  EXPECT_THAT(result.found, ElementsAre(1u, 2u));
  EXPECT_TRUE(result.gone.empty());
  EXPECT_EQ(f->channel->Count(), 3u);
  EXPECT_EQ(f->channel->TargetId(2), 3);
  EXPECT_EQ(f->channel->PathId(2), 1);
  EXPECT_THAT(f->printed, ElementsAre("RCM DEVICE", "RCM DEVICE")) << "not the disk again";
  EXPECT_TRUE(f->log.Contains(0, "controller 2 (port 2, path 1, target 3) found"));
  EXPECT_TRUE(f->channel->Rescan().found.empty()) << "nothing new the second time";

  std::vector<ControllerChannel::AnsweringChange> changes;
  f->channel->SetAnsweringListener(
      [&](const ControllerChannel::AnsweringChange& change) { changes.push_back(change); });
  // Port 0 stays in the script, so its INQUIRY is still sent and fails there without a named
  // cause; the listener gets "request failed".
  f->backend->ports[0].products.clear();
  result = f->channel->Rescan();
  EXPECT_THAT(result.gone, ElementsAre(0u));
  EXPECT_FALSE(f->channel->IsPresent(0));
  EXPECT_FALSE(f->channel->IsAnswering(0));
  EXPECT_TRUE(f->channel->IsPresent(1));
  EXPECT_EQ(f->channel->Count(), 3u);
  EXPECT_TRUE(f->log.Contains(
      1, "controller 0 (port 0, path 0, target 1) is gone: it no longer answers its INQUIRY"));
  EXPECT_TRUE(f->channel->Rescan().gone.empty()) << "reported once";

  // The same port, path and target as before, which is what makes it controller 0 again and not a
  // new index 3.
  f->backend->ports[0].products[{0, 1}] = "RCM DEVICE";
  result = f->channel->Rescan();
  EXPECT_THAT(result.back, ElementsAre(0u));
  EXPECT_TRUE(result.found.empty());
  EXPECT_TRUE(f->channel->IsPresent(0));
  EXPECT_TRUE(f->log.Contains(0, "controller 0 (port 0, path 0, target 1) is back"));
  // The listener heard of the loss once and of the return once.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].index, 0u);
  EXPECT_FALSE(changes[0].answering);
  EXPECT_EQ(changes[0].cause, "INQUIRY failed: request failed");
  EXPECT_TRUE(changes[1].answering);
  // `changes` is declared after `f` and destroyed before it, so the listener is taken off before
  // its reference dangles.
  f->channel->SetAnsweringListener({});
}

// A controller whose transfers have told the listener that it does not
// answer is not reported again by the rescan that finds it gone; its
// return is one change.
TEST(ChannelRescan, AGoneControllerAlreadyNotAnsweringIsReportedOnce) {
  const PassThroughResult broken(PlatformError::Category::kTransport, 0,
                                 "emulator connection broken");
  FakeBackend::PortScript port;
  port.products[{0, 1}] = "RCM DEVICE";
  // Enumerate leaves this entry alone; the Read below takes it and makes the controller stop
  // answering while its INQUIRY would still succeed.
  port.transferResults = {broken};
  auto f = Enumerated({{0, port}});
  std::vector<ControllerChannel::AnsweringChange> changes;
  f->channel->SetAnsweringListener(
      [&](const ControllerChannel::AnsweringChange& change) { changes.push_back(change); });
  std::vector<uint8_t> bytes(16, 0);
  f->channel->Read(0, 1, 65, bytes.data(), 16);
  ASSERT_EQ(changes.size(), 1u);
  f->backend->ports[0].products.clear();
  EXPECT_EQ(f->channel->Rescan().gone.size(), 1u);
  EXPECT_EQ(changes.size(), 1u) << "no second alert";
  f->backend->ports[0].products[{0, 1}] = "RCM DEVICE";
  EXPECT_EQ(f->channel->Rescan().back.size(), 1u);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[1].answering);
  EXPECT_TRUE(f->channel->IsAnswering(0));
  f->channel->SetAnsweringListener({});
}

// A rescan tells its caller after every INQUIRY, with no lock held (the
// step may use the channel), so that the service's watchdog is fed while a
// long rescan moves.
TEST(ChannelRescan, EveryInquiryIsAStepOfTheCaller) {
  FakeBackend::PortScript first;
  first.products[{0, 1}] = "RCM DEVICE";
  FakeBackend::PortScript disk;
  disk.products[{0, 0}] = "EMU DISK";
  auto f = Enumerated({{0, first}, {1, disk}});
  const size_t before = f->backend->calls.size();
  size_t steps = 0;
  std::vector<uint8_t> bytes(16, 0);
  f->channel->Rescan([&] {
    ++steps;
    EXPECT_EQ(f->backend->calls.size(), before + steps) << "one step per INQUIRY, after it";
    // Would hang or fail if the rescan held the channel's lock during the step. The transfer adds
    // one recorded call, which is removed again so that the count stays at one call per step.
    f->channel->Read(0, 1, 65, bytes.data(), 16);
    f->backend->calls.pop_back();
  });
  // Controller 0's INQUIRY, then every target of the disk's port.
  EXPECT_EQ(steps, 1u + 130u);
}

TEST(ChannelProbe, FifthControllerIsProbedButNotKept) {
  std::map<uint32_t, FakeBackend::PortScript> ports;
  // Port n has its controller at target n, so a target ID tells which port an index came from.
  for (uint32_t n = 0; n < 6; ++n) ports[n].products[{0, static_cast<uint8_t>(n)}] = "RCM DEVICE";
  auto f = Enumerated(ports);
  EXPECT_EQ(f->channel->Count(), 4u);
  EXPECT_EQ(f->printed.size(), 6u);
  // The first four in port order are kept: index 3 is the controller of port 3.
  EXPECT_EQ(f->channel->TargetId(3), 3);
  EXPECT_EQ(f->backend->closed[4] + f->backend->closed[5], 2);
}

TEST(ChannelTransfer, OutOfRangeIndexAndNullBuffersAreRefused) {
  FakeBackend::PortScript port;
  port.products[{0, 0}] = "RCM DEVICE";
  auto f = Enumerated({{0, port}});
  // The count after the probe; if it is unchanged at the end, every refusal came before a request
  // reached the backend.
  const size_t probes = f->backend->calls.size();
  uint8_t bytes[4] = {};
  // A refused read gives -1 and a refused write 0, the same values as for a request that failed.
  EXPECT_EQ(f->channel->Read(1, 2, 1, bytes, 4), -1);
  EXPECT_EQ(f->channel->Write(7, 2, 1, bytes, 4), 0);
  EXPECT_EQ(f->channel->Read(0, 2, 1, nullptr, 4), -1);
  EXPECT_EQ(f->channel->Write(0, 2, 1, nullptr, 4), 0);
  EXPECT_EQ(f->backend->calls.size(), probes);
}

TEST(ChannelTransfer, ResultIsTheMovedCountNeverMoreThanAsked) {
  struct Case {
    uint32_t claim;
    int32_t result;
  };
  // The first claim is the fake's mark for "unset", so all 8 bytes count. 9 is cut to the 8 asked
  // for, and so is 0x80000000, which would turn negative if it were converted to int32_t before
  // the comparison. A claim of 3 lowers the result only, not the bytes copied.
  const Case cases[] = {{0xFFFFFFFF, 8}, {3, 3}, {0, 0}, {9, 8}, {0x80000000u, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    FakeBackend::PortScript port;
    port.products[{0, 0}] = "RCM DEVICE";
    port.claimMoved = c.claim;
    auto f = Enumerated({{0, port}});
    // One byte more than is read, to catch a copy that runs over.
    uint8_t bytes[9] = {};
    EXPECT_EQ(f->channel->Read(0, 2, 1, bytes, 8), c.result);
    EXPECT_EQ(bytes[7], 0xAB) << "all `length` bytes are copied";
    EXPECT_EQ(bytes[8], 0) << "and no more";
    EXPECT_EQ(f->channel->Write(0, 2, 1, bytes, 8), c.result);
  }
}

TEST(ChannelTransfer, FailedRequestResults) {
  FakeBackend::PortScript port;
  port.products[{0, 0}] = "RCM DEVICE";
  // INQUIRY is answered before this flag is looked at, so the controller is still found.
  port.failTransfers = true;
  auto f = Enumerated({{0, port}});
  uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(f->channel->Write(0, 2, 1, bytes, 4), 0);
  EXPECT_EQ(f->channel->Read(0, 2, 1, bytes, 4), -1);
  EXPECT_THAT(bytes, ElementsAre(1, 2, 3, 4)) << "a failed read copies nothing";
}

TEST(ChannelTransfer, AControllerThatStopsAnsweringIsLoggedOnceWithItsCauseAndOnceWhenItAnswers) {
  using Category = PlatformError::Category;
  const PassThroughResult denied(Category::kTransport, EACCES,
                                 "permission denied: CAP_SYS_RAWIO missing");
  const PassThroughResult broken(Category::kTransport, 0, "emulator connection broken");
  const PassThroughResult malformed(Category::kRequest, 0, "malformed request: no buffer");
  const PassThroughResult illegal(
      Category::kSenseKey, 5, "CHECK CONDITION, sense key 0x5 (ILLEGAL REQUEST), ASC/ASCQ 0x24/0x00");
  const PassThroughResult refused(Category::kDeviceStatus, 1, "emulator failed the request");
  const RecordingLogger::Entry writeDenied = {
      2, "controller 0 (port 1, path 1, target 3) is not answering: WRITE BUFFER of 2048 bytes "
         "(buffer 2, instance 5) failed: permission denied: CAP_SYS_RAWIO missing"};
  const RecordingLogger::Entry readBroken = {
      2, "controller 0 (port 1, path 1, target 3) is not answering: READ BUFFER of 16 bytes "
         "(buffer 1, instance 65) failed: emulator connection broken"};
  const RecordingLogger::Entry answers = {0,
                                          "controller 0 (port 1, path 1, target 3) answers again"};
  // A port without products comes first, so that controller 0 sits on port 1 and the log lines
  // cannot confuse index and port.
  FakeBackend::PortScript none;
  FakeBackend::PortScript port;
  port.products[{1, 3}] = "RCM DEVICE";
  // One entry for each of the eight steps below; the default result in fourth place lets that
  // write succeed.
  port.transferResults = {denied, broken, malformed, PassThroughResult(), illegal, refused,
                          broken, illegal};
  FakeBackend::PortScript other;
  other.products[{0, 0}] = "RCM DEVICE";
  auto f = Enumerated({{0, none}, {1, port}, {2, other}});
  ASSERT_EQ(f->channel->Count(), 2u);
  std::vector<ControllerChannel::AnsweringChange> changes;
  f->channel->SetAnsweringListener(
      [&](const ControllerChannel::AnsweringChange& change) { changes.push_back(change); });
  std::vector<uint8_t> bytes(2048, 0);
  struct Step {
    const char* name;
    bool write;
    uint32_t length;
    int32_t result;
    bool answering;
    std::vector<RecordingLogger::Entry> log;  // the whole log afterwards
  };
  // A transport failure makes the controller stop answering, and only the first of a run is
  // logged. A malformed request leaves the state as it was. A success, a sense key or a device
  // status counts as an answer, even where the transfer itself fails: step 8 returns -1 and yet
  // logs "answers again".
  const std::vector<Step> steps = {
      {"no answer: logged", true, 2048, 0, false, {writeDenied}},
      {"no answer again: silent", false, 16, -1, false, {writeDenied}},
      {"never sent: tells nothing", false, 16, -1, false, {writeDenied}},
      {"done: answers again", true, 2048, 2048, true, {writeDenied, answers}},
      {"the controller's own refusal: silent", false, 16, -1, true, {writeDenied, answers}},
      {"and again", true, 2048, 0, true, {writeDenied, answers}},
      {"no answer after answering: logged", false, 16, -1, false,
       {writeDenied, answers, readBroken}},
      {"a refusal is an answer", false, 16, -1, true, {writeDenied, answers, readBroken, answers}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Buffer and instance are fixed for each direction because the expected log lines name them.
    const int32_t result = step.write ? f->channel->Write(0, 2, 5, bytes.data(), step.length)
                                      : f->channel->Read(0, 1, 65, bytes.data(), step.length);
    EXPECT_EQ(result, step.result);
    EXPECT_EQ(f->channel->IsAnswering(0), step.answering);
    EXPECT_TRUE(f->channel->IsAnswering(1)) << "the other controller is not concerned";
    // Comparing the whole log also proves the silent steps silent.
    EXPECT_EQ(f->log.Entries(), step.log);
  }
  EXPECT_TRUE(f->channel->IsAnswering(2)) << "no such controller: nothing to report";
  // The listener hears each change once, with the cause the line gives.
  ASSERT_EQ(changes.size(), 4u);
  const std::string prefix = "controller 0 (port 1, path 1, target 3) is not answering: ";
  EXPECT_EQ(changes[0].answering, false);
  EXPECT_EQ(prefix + changes[0].cause, writeDenied.second);
  EXPECT_EQ(changes[1].answering, true);
  EXPECT_EQ(prefix + changes[2].cause, readBroken.second);
  EXPECT_EQ(changes[3].answering, true);
  for (const auto& change : changes) EXPECT_EQ(change.index, 0u);
  const ControllerIdentity identity = f->channel->Identity(0);
  EXPECT_EQ((std::tuple{identity.port, identity.pathId, identity.targetId, identity.product}),
            (std::tuple{1u, uint8_t{1}, uint8_t{3}, std::string("RCM DEVICE")}));
  EXPECT_EQ(f->channel->Identity(5), ControllerIdentity{});
  f->channel->SetAnsweringListener({});
  f->channel->Write(0, 2, 5, bytes.data(), 2048);
  EXPECT_EQ(changes.size(), 4u);
}

TEST(ChannelProbe, OnlyARefusalByTheSystemIsLogged) {
  using Category = PlatformError::Category;
  struct Case {
    const char* name;
    PassThroughResult failure;
    size_t lines;
  };
  // Only the errno failure is logged, once for each of the 2 x 65 targets. The default result is
  // no failure to the fake, so that case goes on to PassThrough, which finds no product and
  // returns false.
  const Case cases[] = {
      {"cannot open", PlatformError::FromErrno(EACCES, "cannot open /dev/sg0"), 130},
      {"nothing there", PassThroughResult(Category::kNoDevice, 0, "no sg device at 0:0:0:0"), 0},
      {"cause unknown", PassThroughResult(), 0},
      {"device refused",
       PassThroughResult(Category::kHostStatus, 1, "host status 0x01 (DID_NO_CONNECT)"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend::PortScript port;
    port.probeFailure = c.failure;
    auto f = Enumerated({{0, port}});
    const auto entries = f->log.Entries();
    ASSERT_EQ(entries.size(), c.lines);
    // With no lines there is no first or last entry to look at.
    if (c.lines == 0) continue;
    EXPECT_EQ(entries[0], RecordingLogger::Entry(
                              1, "port 0, path 0, target 0: INQUIRY failed: cannot open /dev/sg0: "
                                 "Permission denied"));
    EXPECT_EQ(entries.back().second,
              "port 0, path 1, target 64: INQUIRY failed: cannot open /dev/sg0: Permission denied");
  }
}

TEST(ChannelTransfer, ZeroLengthTransfersCarryAnEmptyDataArea) {
  FakeBackend::PortScript port;
  port.products[{0, 0}] = "RCM DEVICE";
  auto f = Enumerated({{0, port}});
  // A null buffer is accepted here because the length is 0; with a length of 4 it is refused.
  EXPECT_EQ(f->channel->Write(0, 2, 1, nullptr, 0), 0);
  EXPECT_EQ(f->channel->Read(0, 2, 1, nullptr, 0), 0);
  // The 60 bytes in front of the data, with nothing after them.
  EXPECT_EQ(f->backend->calls.back().inSize, 60u);
}

TEST(ChannelTransfer, ConcurrentTransfersAllComplete) {
  FakeBackend::PortScript port;
  port.products[{0, 0}] = "RCM DEVICE";
  auto f = Enumerated({{0, port}, {1, port}});
  ASSERT_EQ(f->channel->Count(), 2u);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      uint8_t bytes[64] = {};
      for (int i = 0; i < 200; ++i) {
        // Threads 0 and 2 share controller 0, threads 1 and 3 controller 1, so transfers compete
        // both on one controller and across two ports.
        if (f->channel->Write(t % 2, 2, t + 1, bytes, 64) != 64) ++wrong;
        if (f->channel->Read(t % 2, 2, t + 1, bytes, 64) != 64) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // The fake records without a lock of its own: the channel lock keeps it whole.
  EXPECT_EQ(f->backend->calls.size(), 2u + 1600u);
}

}  // namespace
}  // namespace qv
