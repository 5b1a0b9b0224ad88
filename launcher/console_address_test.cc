/*
 * Runs the console address functions on settings texts built in memory and compares the port, host
 * and URL they return with written-out values. The port tests and the host test walk tables of
 * cases, adding a label or the settings text to a failing case's trace. The addresses the host
 * owns come from a lambda, so the results do not depend on the machine's network. Unusable
 * settings are expected to give the fallback, port 7402 or "localhost", and not an error.
 */
#include "launcher/console_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Puts `element` directly under `root`, ahead of a controller whose `httpport` is valid hex too
// (1cf4 is 7412), so a reader that took the wrong element would return a visibly different port.
// An empty `element` gives well-formed settings without a console port.
std::string WithConfigPort(const std::string& element) {
  return "<root>\n    " + element +
         "\n    <controller0>\n        <httpport>1cf4</httpport>\n    </controller0>\n</root>\n";
}

// The text is hex without a prefix: 1f90 is 4096 + 3840 + 144 = 8080. 11f90 is 65536 + 8080, and
// the cast to 16 bits drops the 65536. 000001f90 has exactly the 9 characters that are still
// accepted.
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

// The default is reached by three routes: the text does not parse, the element is not found under
// `root`, or the number comes out as 0. Hex 10000 is 65536, which is 0 in 16 bits. 0000001f90
// would be 8080 as well, but its ten characters exceed the limit, so it is read as empty. For the
// nested element the first child is `port`, whose TinyXML value is its tag name and not the number
// inside.
TEST(ConsoleAddressTest, WithoutAUsablePortTheDefaultIsUsed) {
  struct Case {
    const char* what;
    // Must be a std::string: the last case holds a zero byte, and its tail is built with the
    // explicit length 5 because a C string would end at that byte.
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
      // The service sets such a file aside and starts with empty settings.
      {"a zero byte after the settings",
       WithConfigPort("<configport>1f90</configport>") + std::string("\0<x/>", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ConsolePortFromSettings(c.settings), kDefaultConsolePort);
  }
}

// The overload without a host fills in kConsoleHostName. Port 80 is written out although it is the
// default for http.
TEST(ConsoleAddressTest, TheUrlIsTheLoopbackHostWithATrailingSlash) {
  EXPECT_EQ(ConsoleUrl(7402), "http://localhost:7402/");
  EXPECT_EQ(ConsoleUrl(80), "http://localhost:80/");
  EXPECT_EQ(ConsoleUrl(65535), "http://localhost:65535/");
}

// The host goes into the URL as given, whether address or name; choosing it is the work of
// ConsoleHostFromSettings.
TEST(ConsoleAddressTest, TheUrlOfAConsoleOnOneAddressNamesIt) {
  EXPECT_EQ(ConsoleUrl("127.0.0.1", 7402), "http://127.0.0.1:7402/");
  EXPECT_EQ(ConsoleUrl("localhost", 8080), "http://localhost:8080/");
}

// The launcher opens the address the service listens on alone, and the
// host name wherever the service falls back to every interface; the host
// here owns 127.0.0.1 and 10.1.2.3.
TEST(ConsoleAddressTest, TheHostIsTheListenAddressTheServiceUses) {
  const HostAddressCheck isHostAddress = [](uint32_t address) {
    return address == 0x7F000001u || address == 0x0A010203u;
  };
  auto root = [](const std::string& inside) {
    return "<root>\n    <configport>1f90</configport>\n    " + inside + "\n</root>\n";
  };
  struct Case {
    std::string settings;
    const char* host;
  } cases[] = {
      {root("<listenaddress>127.0.0.1</listenaddress>"), "127.0.0.1"},
      {root("<listenaddress>10.1.2.3</listenaddress>"), "10.1.2.3"},
      {root("<listenaddress>  10.1.2.3 \r\n</listenaddress>"), "10.1.2.3"},
      {root(""), "localhost"},
      {"", "localhost"},
      {"<root><listenaddress>127.0.0.1</listenaddress>", "localhost"},  // broken XML
      {root("<listenaddress></listenaddress>"), "localhost"},
      {root("<listenaddress/>"), "localhost"},
      {root("<listenaddress>0.0.0.0</listenaddress>"), "localhost"},
      {root("<listenaddress>junk</listenaddress>"), "localhost"},
      {root("<listenaddress>::1</listenaddress>"), "localhost"},
      {root("<listenaddress>999.1.1.1</listenaddress>"), "localhost"},
      {root("<listenaddress>192.0.2.1</listenaddress>"), "localhost"},
      {root("<controller0><listenaddress>127.0.0.1</listenaddress></controller0>"),
       "localhost"},
      // The service sets such a file aside and listens on every interface.
      {root("<listenaddress>127.0.0.1</listenaddress>") + std::string("\0<x/>", 5), "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(ConsoleHostFromSettings(c.settings, isHostAddress), c.host);
  }
}

}  // namespace
}  // namespace qv
