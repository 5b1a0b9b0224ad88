#include "console/settings_layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/config_store.h"
#include "testing/temp_folder.h"

namespace qv::settings {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A settings store on a file of a temp program folder.
class SettingsLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { m_store.SetFileName(SettingsPath()); }

  std::string SettingsPath() const { return m_folder.Path() + "qvrlbnsvr.conf"; }
  void WriteSettings(const std::string& rootContent) {
    m_folder.Write("qvrlbnsvr.conf",
                   "<?xml version=\"1.0\" ?>\n<root>" + rootContent + "</root>\n");
  }

  TempFolder m_folder;
  ConfigStore m_store{DefaultFileSystem()};
};

TEST_F(SettingsLayoutTest, ConfigPortIsReadAndItsDefaultIsNotStored) {
  struct Case {
    const char* settings;
    uint16_t port;
  };
  const Case cases[] = {
      {"", 7402},
      {"<other>5</other>", 7402},
      {"<configport>1d4c</configport>", 7500},
      {"<configport>0</configport>", 0},
      {"<configport>ffff</configport>", 65535},
      {"<configport>1FAE</configport>", 8110},
      {"<configport>00001d4c</configport>", 7500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(c.settings);
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    std::vector<std::string> notices;
    store.SetNoticeSink([&](const std::string& line) { notices.push_back(line); });
    const std::string before = ReadFile(SettingsPath());
    EXPECT_EQ(GetConfigPort(store), c.port);
    EXPECT_EQ(ReadFile(SettingsPath()), before);
    EXPECT_EQ(notices, std::vector<std::string>{});
  }
}

// Text that is not a port must not become port 0 (any port) or another
// port it happens to convert to: the console stays on its default and says
// why.
TEST_F(SettingsLayoutTest, AConfigPortThatIsNotAPortGivesTheDefaultWithANotice) {
  const char* const values[] = {"junk", "", "10000", "-1", "0x1d4c", "fffffffff"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    WriteSettings(std::string("<configport>") + value + "</configport>");
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    std::vector<std::string> notices;
    store.SetNoticeSink([&](const std::string& line) { notices.push_back(line); });
    EXPECT_EQ(GetConfigPort(store), kDefaultConfigPort);
    EXPECT_EQ(notices, std::vector<std::string>{std::string("Setting configport \"") + value +
                                                "\" is not a port; the console uses port 7402"});
  }
}

TEST_F(SettingsLayoutTest, MissingSettingsFileGivesTheDefaultAndStaysMissing) {
  EXPECT_EQ(GetConfigPort(m_store), kDefaultConfigPort);
  EXPECT_EQ(GetConsoleIdleLimit(m_store), std::chrono::seconds(30));
  m_store.SaveIfDirty();
  EXPECT_FALSE(std::ifstream(SettingsPath()).good());
}

TEST_F(SettingsLayoutTest, IdleLimitIsSecondsAndZeroMeansTheDefault) {
  struct Case {
    const char* settings;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"", std::chrono::seconds(30)},
      {"<idletimeout>0</idletimeout>", std::chrono::seconds(30)},
      {"<idletimeout>1</idletimeout>", std::chrono::seconds(1)},
      {"<idletimeout>3c</idletimeout>", std::chrono::seconds(60)},
      {"<idletimeout>ffff</idletimeout>", std::chrono::seconds(65535)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(c.settings);
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    EXPECT_EQ(GetConsoleIdleLimit(store).count(), c.limit.count());
  }
}

TEST(SettingsLayout, ControllerPathsAndDefaultPorts) {
  struct Case {
    uint32_t index;
    const char* path;
    uint16_t httpPort;
    uint16_t cliPort;
  };
  const Case cases[] = {
      {0, "/root/controller0", 7412, 7414},
      {1, "/root/controller1", 7422, 7424},
      {3, "/root/controller3", 7442, 7444},
      {10, "/root/controller10", 7512, 7514},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(ControllerPath(c.index), c.path);
    EXPECT_EQ(DefaultHttpPort(c.index), c.httpPort);
    EXPECT_EQ(DefaultCliPort(c.index), c.cliPort);
  }
}

}  // namespace
}  // namespace qv::settings
