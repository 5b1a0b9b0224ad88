#include "emulator/emulator_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Puts a program name in front because parsing starts at argv[1], and accepts `relay` as the one
// service option.
bool Parse(std::vector<const char*> args, EmulatorOptions* options, std::string* error) {
  args.insert(args.begin(), "qvrlbn_emulator");
  return options->Parse(static_cast<int>(args.size()), args.data(), {"relay"}, error);
}

TEST(EmulatorOptions, BuildsTheLayoutFromEveryLayoutOption) {
  EmulatorOptions options;
  std::string error;
  ASSERT_TRUE(Parse({"--dir", "/d", "--controllers", "2", "--ports", "5", "--device",
                     "3:1:7:RCM DEVICE: with colon", "--trace", "/t", "--relay", "h:1"},
                    &options, &error))
      << error;
  EXPECT_EQ(options.dir, "/d");
  EXPECT_EQ(options.trace, "/t");
  EXPECT_FALSE(options.controlMode);
  EXPECT_EQ(options.serviceOptions["relay"], std::vector<std::string>{"h:1"});
  const auto& ports = options.layout.Ports();
  // Ports 0 and 1 come from --controllers 2, port 5 from --ports and port 3 from --device.
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports.at(0).size(), 2u);
  EXPECT_EQ(ports.at(0)[0].product, "EMU DISK");
  EXPECT_TRUE(ports.at(1)[1].IsController());
  EXPECT_TRUE(ports.at(5).empty());
  ASSERT_EQ(ports.at(3).size(), 1u);
  EXPECT_EQ(ports.at(3)[0].pathId, 1);
  EXPECT_EQ(ports.at(3)[0].targetId, 7);
  EXPECT_EQ(ports.at(3)[0].product, "RCM DEVICE: with colon");
}

TEST(EmulatorOptions, TcpNamesTheEndOfPortZero) {
  EmulatorOptions options;
  std::string error;
  ASSERT_TRUE(Parse({"--dir", "/d", "--tcp", "[::1]:7000"}, &options, &error)) << error;
  ASSERT_TRUE(options.tcp.has_value());
  EXPECT_EQ(options.tcp->Text(), "[::1]:7000");
  EXPECT_FALSE(EmulatorOptions().tcp.has_value()) << "Unix sockets alone by default";
}

TEST(EmulatorOptions, RejectsWrongCommandLines) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{}, "--dir DIR is required"},
      {{"--dir"}, "option --dir needs a value"},
      {{"--dir", "d", "--bogus", "1"}, "unknown option --bogus"},
      {{"--dir", "d", "--controllers", "x"}, "bad --controllers x"},
      {{"--dir", "d", "--controllers", "-1"}, "bad --controllers -1"},
      {{"--dir", "d", "--ports", "0,,2"}, "bad port number '' in --ports 0,,2"},
      {{"--dir", "d", "--ports", "256"}, "bad port number '256' in --ports 256"},
      {{"--dir", "d", "--device", "0:0:RCM"}, "device '0:0:RCM' is not PORT:PATH:TARGET:PRODUCT"},
      {{"--dir", "d", "--device", "0:0:256:X"}, "device '0:0:256:X' has a bad port, path or target number"},
      {{"--dir", "d", "--device", "0:0:1:"}, "product text must have 1 to 80 bytes: ''"},
      {{"--dir", "d", "--device", "0:0:1:A", "--device", "0:0:1:B"},
       "two devices at port 0 path 0 target 1"},
      {{"--dir", "d", "--tcp", "7000"},
       "bad --tcp: not HOST:PORT (an IPv6 address goes in brackets): 7000"},
      {{"--dir", "d", "--tcp", "127.0.0.1:0"},
       "bad --tcp: not HOST:PORT with a port of 1 to 65535: 127.0.0.1:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EmulatorOptions options;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &options, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace qv
