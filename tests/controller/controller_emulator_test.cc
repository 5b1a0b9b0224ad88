/*
 * Runs a ControllerChannel against an emulator in a temporary folder and checks which controllers
 * it finds and how its transfers behave. ChannelOnEmulator starts the emulator from a layout,
 * enumerates the channel against it, and collects the printed product lines. The enumeration tests
 * compare those lines and the places found with the layout. The transfer tests compare return
 * values and the emulator's trace file, and bring on failures, short transfers and delays through
 * Control commands.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "controller/controller_channel.h"
#include "emulator/background_emulator.h"
#include "emulator/emulator_layout.h"
#include "platform/scsi_emulator_backend.h"
#include "testing/recording_logger.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Builds a layout from device texts of the form port:path:target:product, such as "0:1:7:RCM
// DEVICE". `ports` names ports that exist even with no device on them. A text that does not parse
// fails the test but still returns the layout built so far.
EmulatorLayout LayoutOf(const std::vector<std::string>& devices,
                        const std::string& ports = "") {
  EmulatorLayout layout;
  std::string error;
  if (!ports.empty()) {
    EXPECT_TRUE(layout.AddPorts(ports, &error)) << error;
  }
  for (const std::string& device : devices) {
    EXPECT_TRUE(layout.AddDevice(device, &error)) << error;
  }
  return layout;
}

// Gives the lines without their newlines, and an empty list when the file cannot be opened.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// An emulator serving `layout` plus a channel enumerated against it, with
// the printed product lines collected.
class ChannelOnEmulator {
 public:
  // The callback holds `this` and appends to m_printed during Enumerate, so the object must stay
  // where it was built.
  explicit ChannelOnEmulator(EmulatorLayout layout)
      : m_emulator(std::move(layout), m_dir.Path(), m_dir.PathOf("trace")),
        m_channel(std::make_unique<EmulatorScsiBackend>(m_dir.Path()),
                 [this](const char* text) { m_printed.push_back(text); }) {
    // Comes before Enumerate so that an emulator that failed to start is reported with its own
    // error, not just as missing controllers. ASSERT_ macros cannot be used in a constructor,
    // hence EXPECT_.
    EXPECT_TRUE(m_emulator.Ready()) << m_emulator.Error();
    m_channel.Enumerate();
  }

  ControllerChannel& Channel() { return m_channel; }
  BackgroundEmulator& Emulator() { return m_emulator; }
  const std::vector<std::string>& Printed() const { return m_printed; }
  std::vector<std::string> Trace() const { return ReadLines(m_dir.PathOf("trace")); }

 private:
  // Member order matters. The folder comes first because the emulator and the backend take their
  // paths from it, and m_printed precedes the channel whose callback fills it. Destruction runs in
  // reverse, so the channel goes before the emulator, and the folder last.
  TempFolder m_dir;
  BackgroundEmulator m_emulator;
  std::vector<std::string> m_printed;
  ControllerChannel m_channel;
};

// Inquiry data pads a short product to 16 bytes and adds revision "0001".
std::string Printed(const std::string& product) {
  // "EMU DISK" has 8 characters and gets 8 spaces before "0001". A product of exactly 16 gets no
  // padding but still the revision; a longer one stands alone.
  if (product.size() > 16) return product;
  return product + std::string(16 - product.size(), ' ') + "0001";
}

// The address expected for one controller. The port is left out, and the position in `found` is
// the channel's index.
struct Place {
  uint8_t path;
  uint8_t target;
};

struct EnumerationCase {
  const char* name;
  std::vector<std::string> devices;
  std::string ports;
  // Products in probe order, including devices that are not controllers.
  std::vector<std::string> printed;
  std::vector<Place> found;
};

TEST(ChannelEnumeration, FindsControllersAsTheLayoutPlacesThem) {
  // The search of a port stops at its first match, and the first missing port ends the whole
  // search. With devices on ports 0 and 2, port 2 is never reached, but an existing empty port 0
  // lets port 1 be searched. In the last case the fifth controller is still printed, although the
  // channel keeps four.
  const std::vector<EnumerationCase> cases = {
      {"no port 0: nothing found, nothing printed", {"1:0:1:RCM DEVICE"}, "", {}, {}},
      {"one controller after a disk",
       {"0:0:0:EMU DISK", "0:0:1:RCM DEVICE"}, "",
       {Printed("EMU DISK"), Printed("RCM DEVICE")}, {{0, 1}}},
      {"gap at port 1 hides port 2",
       {"0:0:3:RCM DEVICE", "2:0:0:RCM DEVICE"}, "",
       {Printed("RCM DEVICE")}, {{0, 3}}},
      {"two controllers behind one port: the first in path-then-target order",
       {"0:1:0:RCM DEVICE", "0:0:9:RCM DEVICE"}, "",
       {Printed("RCM DEVICE")}, {{0, 9}}},
      {"path 1 is probed after all 65 targets of path 0",
       {"0:0:65:RCM DEVICE", "0:1:64:RCM DEVICE"}, "",
       {Printed("RCM DEVICE")}, {{1, 64}}},
      {"substring matches, lower case does not",
       {"0:0:0:rcm device", "0:0:1:xRCM DEVICEy", "1:0:0:Rcm Device"}, "",
       {Printed("rcm device"), Printed("xRCM DEVICEy"), Printed("Rcm Device")}, {{0, 1}}},
      {"long product text printed whole",
       {"0:0:2:VENDOR SPECIFIC RCM DEVICE WITH A LONG NAME"}, "",
       {"VENDOR SPECIFIC RCM DEVICE WITH A LONG NAME"}, {{0, 2}}},
      {"empty port does not stop the search",
       {"1:0:4:RCM DEVICE"}, "0",
       {Printed("RCM DEVICE")}, {{0, 4}}},
      {"fifth controller ignored",
       {"0:0:0:RCM DEVICE", "1:0:1:RCM DEVICE", "2:0:2:RCM DEVICE", "3:0:3:RCM DEVICE",
        "4:0:4:RCM DEVICE"}, "",
       {Printed("RCM DEVICE"), Printed("RCM DEVICE"), Printed("RCM DEVICE"),
        Printed("RCM DEVICE"), Printed("RCM DEVICE")},
       {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
  };
  for (const EnumerationCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelOnEmulator setup(LayoutOf(c.devices, c.ports));
    EXPECT_THAT(setup.Printed(), ElementsAreArray(c.printed));
    // A wrong count ends the whole test, later cases included, before the loop asks for an index
    // the channel may not hold.
    ASSERT_EQ(setup.Channel().Count(), c.found.size());
    for (uint32_t i = 0; i < c.found.size(); ++i) {
      EXPECT_EQ(setup.Channel().PathId(i), c.found[i].path) << "index " << i;
      EXPECT_EQ(setup.Channel().TargetId(i), c.found[i].target) << "index " << i;
    }
    // A refused request fails the case even if the right controllers were found.
    for (const std::string& line : setup.Trace()) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("refused"))) << line;
    }
  }
}

TEST(ChannelEnumeration, ProbesEveryTargetOfBothPathsWithTheSameImage) {
  // Port 0 exists but is empty, so no match cuts the search short: 2 paths of 65 targets (0 to 64)
  // give 130 probes.
  ChannelOnEmulator setup(LayoutOf({}, "0"));
  const std::vector<std::string> trace = setup.Trace();
  ASSERT_EQ(trace.size(), 130u);
  // INQUIRY probe: 44 in, 140 out, only PathId/TargetId differ.
  EXPECT_EQ(trace[0],
            "scsi0 path=0 target=0 lun=0 in=44 out=140 "
            "cdb=12000000000000000000000000000000 "
            "hdr=2c00000000000a000100000060000000020000002c00000000000000"
            "12000000000000000000000000000000 -> failed no-device");
  // Index 129 is 65 probes of path 0 plus target 64 of path 1.
  EXPECT_THAT(trace[129], ::testing::StartsWith("scsi0 path=1 target=64 lun=0 in=44 out=140 "));
}

TEST(ChannelTransfer, SendsTheExactReadAndWriteBufferImages) {
  ChannelOnEmulator setup(LayoutOf({"0:1:7:RCM DEVICE"}));
  ASSERT_EQ(setup.Channel().Count(), 1u);
  // Enumeration has already left its probes in the trace, so the transfers are found by counting
  // on from here.
  const size_t probes = setup.Trace().size();
  const uint8_t data[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                            'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
  EXPECT_EQ(setup.Channel().Write(0, 2, 5, data, 16), 16);
  // The 0xEE fill makes it visible how far Read writes: back[16] turns to 0 although just 16 bytes
  // were moved.
  std::vector<uint8_t> back(2048, 0xEE);
  // Only the low bytes of the buffer and instance IDs travel.
  EXPECT_EQ(setup.Channel().Read(0, 0x102, 0x305, back.data(), 2048), 16);
  EXPECT_TRUE(std::equal(data, data + 16, back.begin()));
  EXPECT_EQ(back[16], 0) << "exactly `length` bytes are copied out";
  // The first Read used up the data, and an empty buffer gives 0, not the -1 of a failure.
  EXPECT_EQ(setup.Channel().Read(0, 2, 5, back.data(), 2048), 0) << "all read already";

  const std::vector<std::string> trace = setup.Trace();
  ASSERT_EQ(trace.size(), probes + 3);
  EXPECT_THAT(trace[probes + 2], ::testing::HasSubstr("-> ok moved=0"));
  // The data starts at offset 60 (3c000000), so 60 + 16 gives 76 each way. The command block holds
  // the length in big-endian order, 000010, the header in little-endian, 10000000.
  EXPECT_EQ(trace[probes],
            "scsi0 path=1 target=7 lun=0 in=76 out=76 "
            "cdb=3b000205000000001000000000000000 "
            "hdr=2c00000107000a100100000010000000020000003c0000002c000000"
            "3b000205000000001000000000000000 -> ok moved=16");
  // Sized by the 2048 bytes asked for, 60 + 2048 = 2108, although 16 were moved. IDs 0x102 and
  // 0x305 travel as 02 and 05, which is why this Read meets the Write above.
  EXPECT_EQ(trace[probes + 1],
            "scsi0 path=1 target=7 lun=0 in=2108 out=2108 "
            "cdb=3c000205000000080000000000000000 "
            "hdr=2c00000107000a100100000000080000020000003c0000002c000000"
            "3c000205000000080000000000000000 -> ok moved=16");
}

TEST(ChannelTransfer, RefusesSizesFromSixteenMegabytesLessTheHeader) {
  ChannelOnEmulator setup(LayoutOf({"0:0:0:RCM DEVICE"}));
  ASSERT_EQ(setup.Channel().Count(), 1u);
  const size_t probes = setup.Trace().size();
  std::vector<uint8_t> buffer(0x1000000, 0x5A);
  // The first value is the lowest one refused: with the 60 bytes in front it reaches 0x1000000.
  // For 0xFFFFFFFF, adding 60 in 32 bits would wrap round to 59, and the buffer is far smaller
  // than that length, so the refusal must come before any copying.
  const uint32_t refused[] = {0x1000000 - 60, 0x1000000 - 59, 0x1000000, 0xFFFFFFFF};
  for (uint32_t length : refused) {
    SCOPED_TRACE(length);
    EXPECT_EQ(setup.Channel().Read(0, 2, 1, buffer.data(), length), -1);
    EXPECT_EQ(setup.Channel().Write(0, 2, 1, buffer.data(), length), -1);
  }
  EXPECT_EQ(setup.Trace().size(), probes) << "refused before anything is sent";
  // The largest size allowed goes through, its 24-bit length intact.
  EXPECT_EQ(setup.Channel().Write(0, 2, 1, buffer.data(), 0x1000000 - 61), 0x1000000 - 61);
  EXPECT_THAT(setup.Trace().back(),
              ::testing::HasSubstr("cdb=3b0002010000ffffc300000000000000"));
}

TEST(ChannelTransfer, FailedRequestsGiveZeroForWriteAndMinusOneForRead) {
  ChannelOnEmulator setup(LayoutOf({"0:0:0:RCM DEVICE"}));
  ASSERT_EQ(setup.Channel().Count(), 1u);
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Fails the next two requests, one Write and one Read, whose failure values differ.
  ASSERT_EQ(setup.Emulator().Control("fail 2"), "ok");
  EXPECT_EQ(setup.Channel().Write(0, 2, 1, bytes, 8), 0);
  EXPECT_EQ(setup.Channel().Read(0, 2, 1, bytes, 8), -1);
  EXPECT_EQ(setup.Channel().Write(0, 2, 1, bytes, 8), 8) << "only two requests fail";
  ASSERT_EQ(setup.Emulator().Control("short 3"), "ok");
  EXPECT_EQ(setup.Channel().Write(0, 2, 1, bytes, 8), 3) << "a short transfer is counted";
  // The five requests are the single enumeration probe, which matched at once, and the four
  // transfers; the short one does not count as failed.
  EXPECT_EQ(setup.Emulator().Control("status"), "ok requests=5 refused=0 failed=2");
}

TEST(ChannelTransfer, AVanishedEmulatorFailsEveryLaterRequest) {
  ChannelOnEmulator setup(LayoutOf({"0:0:0:RCM DEVICE"}));
  ASSERT_EQ(setup.Channel().Count(), 1u);
  uint8_t bytes[4] = {};
  ASSERT_EQ(setup.Emulator().Control("vanish"), "ok");
  // Write and Read keep their usual failure values, 0 and -1, and a second Write shows that the
  // channel does not recover.
  EXPECT_EQ(setup.Channel().Write(0, 2, 1, bytes, 4), 0);
  EXPECT_EQ(setup.Channel().Read(0, 2, 1, bytes, 4), -1);
  EXPECT_EQ(setup.Channel().Write(0, 2, 1, bytes, 4), 0);
}

TEST(ChannelTransfer, ReplyHeldByADelayStillArrives) {
  ChannelOnEmulator setup(LayoutOf({"0:0:0:RCM DEVICE"}));
  ASSERT_EQ(setup.Channel().Count(), 1u);
  uint8_t bytes[4] = {9, 8, 7, 6};
  ASSERT_EQ(setup.Emulator().Control("delay 30"), "ok");
  EXPECT_EQ(setup.Channel().Write(0, 1, 65, bytes, 4), 4);
  EXPECT_EQ(setup.Channel().Read(0, 1, 65, bytes, 4), 4);
  EXPECT_THAT(bytes, ElementsAre(9, 8, 7, 6));
}

TEST(ChannelTransfer, AReplyLaterThanTheTimeOutFailsOneRequestAndTheNextOneConnectsAgain) {
  ChannelOnEmulator setup(LayoutOf({"0:0:0:RCM DEVICE"}));
  ASSERT_EQ(setup.Channel().Count(), 1u);
  RecordingLogger log;
  // Set after enumeration, so the log holds just what the transfers below report.
  setup.Channel().SetLogger(&log);
  uint8_t bytes[4] = {};
  ASSERT_EQ(setup.Emulator().Control("delay 3500"), "ok");  // above 2 s and the grace second
  EXPECT_EQ(setup.Channel().Read(0, 3, 7, bytes, 4), -1);
  EXPECT_FALSE(setup.Channel().IsAnswering(0));
  // Lifts the delay; otherwise the following Write would time out as well.
  ASSERT_EQ(setup.Emulator().Control("reset"), "ok");
  // Zero, 0xFF, CR and LF must come through unchanged. `bytes` starts as zeros, so the match below
  // shows that Read filled it.
  const uint8_t sent[4] = {0x00, 0xFF, 0x0D, 0x0A};
  EXPECT_EQ(setup.Channel().Write(0, 3, 7, sent, 4), 4);
  EXPECT_EQ(setup.Channel().Read(0, 3, 7, bytes, 4), 4);
  EXPECT_THAT(bytes, ElementsAreArray(sent));
  EXPECT_TRUE(setup.Channel().IsAnswering(0));
  // The list is exact: one message when the controller stops answering and one when it answers
  // again, with nothing added by the second successful transfer.
  EXPECT_THAT(log.Entries(),
              ElementsAre(RecordingLogger::Entry{
                              2, "controller 0 (port 0, path 0, target 0) is not answering: READ "
                                 "BUFFER of 4 bytes (buffer 3, instance 7) failed: emulator "
                                 "connection broken"},
                          RecordingLogger::Entry{
                              0, "controller 0 (port 0, path 0, target 0) answers again"}));
}

}  // namespace
}  // namespace qv
