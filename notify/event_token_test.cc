/*
 * Checks the reading of the stored token against a real settings file in a temporary folder, and
 * the token check on plain literals. The fixture's store is the one under test. A second store
 * opened on the same path shows what the file holds afterwards, so a default written back and a
 * refused value left alone are both seen from outside.
 */
#include "notify/event_token.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "platform/file_system.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class EventTokenTest : public ::testing::Test {
 protected:
  // The random suffix keeps runs at the same time out of each other's folder, which must exist
  // before the store is pointed at a file in it.
  EventTokenTest() {
    std::random_device random;
    m_folder = fs::temp_directory_path() / ("event_token_test-" + std::to_string(random()));
    fs::create_directories(m_folder);
    m_path = (m_folder / "qvrlbnsvr.conf").string();
    store.SetFileName(m_path);
  }
  ~EventTokenTest() override {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the process.
    fs::remove_all(m_folder, ignored);
  }
  // What a fresh store reads from the file.
  std::string StoredInFile() {
    ConfigStore fresh{DefaultFileSystem()};
    fresh.SetFileName(m_path);
    char text[64] = {};
    if (!fresh.GetString("/root", "eventtoken", text, sizeof(text))) return "<missing>";
    return text;
  }

  fs::path m_folder;
  std::string m_path;
  ConfigStore store{DefaultFileSystem()};
  std::ostringstream out;
};

TEST_F(EventTokenTest, AMissingTokenIsTheDefaultWrittenBack) {
  EXPECT_EQ(ReadEventToken(store, out), "QVRLBN-EVT");
  EXPECT_EQ(StoredInFile(), "QVRLBN-EVT");
  EXPECT_EQ(out.str(), "");
}

TEST_F(EventTokenTest, AValidStoredTokenIsUsed) {
  for (const char* token : {"0123456789", "a b~c!d@e#"}) {
    SCOPED_TRACE(token);
    ASSERT_TRUE(store.SetString("/root", "eventtoken", token));
    EXPECT_EQ(ReadEventToken(store, out), token);
  }
  EXPECT_EQ(out.str(), "");
}

TEST_F(EventTokenTest, AnInvalidStoredTokenIsRefusedAndKept) {
  const std::string refused =
      "Setting eventtoken refused: it must be exactly 10 printable ASCII characters; "
      "the default is used.\n";
  // The last three are 10 bytes long, so the byte range refuses them and not the length: 0x7F, the
  // two bytes of one accented letter, and 0x01. The literals are split because a hex escape would
  // otherwise swallow the digits after it.
  const std::vector<std::string> values = {
      "", "012345678", "01234567890", std::string(300, 'x'), "01234\x7f" "6789", "0123\xc3\xa9" "6789", "01234\x01" "6789"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(store.SetString("/root", "eventtoken", value.c_str()));
    std::ostringstream lines;
    EXPECT_EQ(ReadEventToken(store, lines), "QVRLBN-EVT");
    EXPECT_EQ(lines.str(), refused);
    // The 300 characters do not fit the 64-byte buffer of StoredInFile and so read as empty.
    EXPECT_EQ(StoredInFile(), value.size() < 64 ? value : "");
  }
}

TEST(EventTokenCheck, ExactlyTenPrintableAsciiBytes) {
  EXPECT_TRUE(IsValidEventToken("QVRLBN-EVT"));
  EXPECT_TRUE(IsValidEventToken(" !~0123456"));
  EXPECT_FALSE(IsValidEventToken("QVRLBN-EV"));
  EXPECT_FALSE(IsValidEventToken("QVRLBN-EVTX"));
  // The explicit length keeps the zero byte, so the size passes and the byte test refuses it.
  EXPECT_FALSE(IsValidEventToken(std::string("QVRLBN-EV\0", 10)));
  EXPECT_FALSE(IsValidEventToken("QVRLBN-EV\x80"));
}

}  // namespace
}  // namespace qv
