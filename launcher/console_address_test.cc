#include "launcher/console_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

std::string WithConfigPort(const std::string& element) {
  return "<root>\n    " + element +
         "\n    <controller0>\n        <httpport>1cf4</httpport>\n    </controller0>\n</root>\n";
}

TEST(ConsoleAddressTest, ThePortIsReadAsTheServiceReadsIt) {
  struct Case {
    const char* what;
    std::string settings;
    uint16_t port;
  } cases[] = {
      {"lower-case hex", WithConfigPort("<configport>1f90</configport>"), 8080},
      {"upper-case hex", WithConfigPort("<configport>1F90</configport>"), 8080},
      {"the default written out", WithConfigPort("<configport>1cea</configport>"), 7402},
      {"highest port", WithConfigPort("<configport>ffff</configport>"), 65535},
      {"cut to 16 bits", WithConfigPort("<configport>11f90</configport>"), 8080},
      {"nine characters", WithConfigPort("<configport>000001f90</configport>"), 8080},
      {"with a declaration", "<?xml version=\"1.0\" ?>\n" +
                                 WithConfigPort("<configport>50</configport>"), 80},
      {"after other elements",
       "<root><controller0><cliport>1cf6</cliport></controller0>"
       "<configport>2710</configport></root>", 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ConsolePortFromSettings(c.settings), c.port);
  }
}

TEST(ConsoleAddressTest, WithoutAUsablePortTheDefaultIsUsed) {
  struct Case {
    const char* what;
    std::string settings;
  } cases[] = {
      {"empty file", ""},
      {"blanks only", " \n\t\n"},
      {"not XML", "configport=1f90\n"},
      {"broken XML", "<root><configport>1f90</configport>"},
      {"no configport", WithConfigPort("")},
      {"configport elsewhere", "<root><snmp><configport>1f90</configport></snmp></root>"},
      {"document element not root", "<settings><configport>1f90</configport></settings>"},
      {"empty element", WithConfigPort("<configport></configport>")},
      {"self-closed element", WithConfigPort("<configport/>")},
      {"not hex", WithConfigPort("<configport>8o80</configport>")},
      {"hex prefix", WithConfigPort("<configport>0x1f90</configport>")},
      {"zero", WithConfigPort("<configport>0</configport>")},
      {"zero in 16 bits", WithConfigPort("<configport>10000</configport>")},
      {"ten characters", WithConfigPort("<configport>0000001f90</configport>")},
      {"an element inside", WithConfigPort("<configport><port>1f90</port></configport>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ConsolePortFromSettings(c.settings), kDefaultConsolePort);
  }
}

TEST(ConsoleAddressTest, TheUrlIsTheLoopbackHostWithATrailingSlash) {
  EXPECT_EQ(ConsoleUrl(7402), "http://localhost:7402/");
  EXPECT_EQ(ConsoleUrl(80), "http://localhost:80/");
  EXPECT_EQ(ConsoleUrl(65535), "http://localhost:65535/");
}

}  // namespace
}  // namespace qv
