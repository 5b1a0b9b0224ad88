/*
 * Checks the name lookup and the index suffix parser with tables of inputs and expected numbers,
 * each walked by a loop that reports the failing name.
 */
#include "console/cgi_names.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CgiNames, TableIsExactAndCaseSensitive) {
  struct Case {
    const char* name;
    int code;
  };
  const Case cases[] = {
      {"controllers.cgi", kCgiControllers}, {"snmp.cgi", kCgiSnmp},
      {"email.cgi", kCgiEmail},             {"SetSmtp", kCgiSetSmtp},
      {"AddRecipient", kCgiAddRecipient},   {"DeleteRecipient", kCgiDeleteRecipient},
      {"ShowEmail", kCgiShowEmail},         {"ShowSnmp", kCgiShowSnmp},
      {"SetSnmp", kCgiSetSnmp},
      // Names not in the table, near misses included, mean the controllers page.
      {"Controllers.cgi", 0}, {"SNMP.cgi", 0}, {"setsnmp", 0}, {"snmp.cgi ", 0},
      {"/snmp.cgi", 0},       {"", 0},         {"index.cgi", 0}, {"controllers.xml", 0},
  };
  for (const Case& c : cases) {
    // Adds the name to a failure message, as all rows share one EXPECT_EQ; that check is not
    // fatal, so later rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupCgiCode(c.name), c.code);
  }
}

TEST(CgiNames, IndexSuffix) {
  struct Case {
    const char* name;
    int index;
  };
  // The last '_' decides: "controller_cliport_10" yields "10", 1 * 16 + 0 = 16, while
  // "controller_cliport" yields "cliport" and so 0, not the -1 kept for names without '_'.
  const Case cases[] = {
      {"trap_port_2", 2},
      {"controller_httpport_a", 10},
      {"controller_httpport_ff", 255},
      {"controller_httpport_FF", 255},
      {"controller_cliport_3", 3},
      {"controller_cliport", 0},      // "cliport" is not hexadecimal
      {"controller_cliport_", 0},     // nothing after the last '_'
      {"controller_cliport_1x", 0},
      {"controller_cliport_10", 16},  // read as hexadecimal
      {"port", -1},
      {"", -1},
      {"_7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseIndexSuffix(c.name), c.index);
  }
}

}  // namespace
}  // namespace qv
