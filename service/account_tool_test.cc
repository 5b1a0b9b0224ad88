#include "service/account_tool.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <deque>
#include <sstream>

#include "console/argon2id_hasher.h"
#include "testing/memory_file_system.h"

namespace qv {
namespace {

const std::string kPath = "/prog/qvrlbnusers.conf";

// Lines typed at a terminal, or standard input, as the test scripts them.
class ScriptedPasswordInput : public PasswordInput {
 public:
  bool IsTerminal() override { return terminal; }
  bool ReadHidden(const std::string& prompt, std::size_t maxBytes, std::string* line,
                  std::string* cause) override {
    prompts.push_back(prompt);
    return Next(maxBytes, line, cause);
  }
  bool ReadLine(std::size_t maxBytes, std::string* line, std::string* cause) override {
    prompts.push_back("(stdin)");
    return Next(maxBytes, line, cause);
  }

  bool terminal = false;
  std::deque<std::string> lines;  // "!" fails the read
  std::vector<std::string> prompts;

 private:
  bool Next(std::size_t maxBytes, std::string* line, std::string* cause) {
    const std::string next = lines.empty() ? "" : lines.front();
    if (!lines.empty()) lines.pop_front();
    if (next == "!") {
      *cause = "read: Input/output error";
      return false;
    }
    *line = next.substr(0, maxBytes + 1);
    return true;
  }
};

class AccountToolTest : public ::testing::Test {
 protected:
  AccountToolTest()
      : m_hasher(crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN),
        m_accounts(m_files, kPath, m_hasher, m_log),
        m_tool(m_accounts, m_input, m_out, m_err) {}

  void Clear() {
    m_out.str("");
    m_err.str("");
    m_input.prompts.clear();
  }

  MemoryFileSystem m_files;
  Argon2idHasher m_hasher;
  std::ostringstream m_log;
  UserAccountsFile m_accounts;
  ScriptedPasswordInput m_input;
  std::ostringstream m_out;
  std::ostringstream m_err;
  AccountTool m_tool;
};

TEST_F(AccountToolTest, ATerminalIsAskedTwiceAndStandardInputOnce) {
  m_input.terminal = true;
  m_input.lines = {"typed secret", "typed secret"};
  EXPECT_EQ(m_tool.Add("admin"), 0);
  EXPECT_EQ(m_input.prompts, (std::vector<std::string>{"Password: ", "Repeat password: "}));
  EXPECT_EQ(m_out.str(), "User admin added.\n");
  EXPECT_EQ(m_err.str(), "");
  EXPECT_TRUE(m_accounts.Verify("admin", "typed secret"));

  Clear();
  m_input.terminal = false;
  m_input.lines = {"piped secret"};
  EXPECT_EQ(m_tool.ChangePassword("admin"), 0);
  EXPECT_EQ(m_input.prompts, std::vector<std::string>{"(stdin)"});
  EXPECT_EQ(m_out.str(), "Password of user admin changed.\n");
  EXPECT_TRUE(m_accounts.Verify("admin", "piped secret"));

  Clear();
  m_input.lines = {"bob's"};
  ASSERT_EQ(m_tool.Add("bob"), 0);
  Clear();
  EXPECT_EQ(m_tool.List(), 0);
  EXPECT_EQ(m_out.str(), "admin\nbob\n");
  EXPECT_EQ(m_input.prompts, std::vector<std::string>{});

  Clear();
  EXPECT_EQ(m_tool.Delete("admin"), 0);
  EXPECT_EQ(m_out.str(), "User admin deleted.\n");
  Clear();
  EXPECT_EQ(m_tool.Delete("bob"), 0);
  EXPECT_EQ(m_out.str(),
            "User bob deleted.\n"
            "No user is left: the console needs no sign-in, and takes changes only from this "
            "host.\n");
  Clear();
  EXPECT_EQ(m_tool.List(), 0);
  EXPECT_EQ(m_out.str(), "");
  EXPECT_EQ(m_err.str(), "No users.\n");
}

TEST_F(AccountToolTest, EveryRefusalSaysWhyAndEndsWithOne) {
  m_input.lines = {"secret"};
  ASSERT_EQ(m_tool.Add("admin"), 0);
  const std::string stored = m_files.FileText(kPath);
  const std::string invalid =
      "Invalid user name: a name is 1 to 32 characters, each one of A-Z a-z 0-9 . _ -\n";
  struct Case {
    const char* what;
    bool terminal;
    std::deque<std::string> lines;
    std::function<int(AccountTool&)> run;
    std::string error;
  };
  const Case cases[] = {
      {"empty name", false, {"x"}, [](AccountTool& t) { return t.Add(""); }, invalid},
      {"long name", false, {"x"}, [](AccountTool& t) { return t.Add(std::string(33, 'a')); },
       invalid},
      {"blank in name", false, {"x"}, [](AccountTool& t) { return t.Add("a b"); }, invalid},
      {"invalid passwd", false, {"x"}, [](AccountTool& t) { return t.ChangePassword("a/b"); },
       invalid},
      {"invalid deluser", false, {}, [](AccountTool& t) { return t.Delete("-x\n"); }, invalid},
      {"existing", false, {"x"}, [](AccountTool& t) { return t.Add("admin"); },
       "User admin exists already.\n"},
      {"missing passwd", false, {"x"}, [](AccountTool& t) { return t.ChangePassword("bob"); },
       "User bob does not exist.\n"},
      {"missing deluser", false, {}, [](AccountTool& t) { return t.Delete("bob"); },
       "User bob does not exist.\n"},
      {"empty password", false, {""}, [](AccountTool& t) { return t.Add("bob"); },
       "The password is empty.\n"},
      {"empty on terminal", true, {"", ""}, [](AccountTool& t) { return t.Add("bob"); },
       "The password is empty.\n"},
      {"too long", false, {std::string(1025, 'p')}, [](AccountTool& t) { return t.Add("bob"); },
       "The password is longer than 1024 bytes.\n"},
      {"mismatch", true, {"one", "two"}, [](AccountTool& t) { return t.Add("bob"); },
       "The passwords do not match.\n"},
      {"mismatch passwd", true, {"one", "one "},
       [](AccountTool& t) { return t.ChangePassword("admin"); },
       "The passwords do not match.\n"},
      {"read fails", false, {"!"}, [](AccountTool& t) { return t.Add("bob"); },
       "The password could not be read: read: Input/output error\n"},
      {"repeat fails", true, {"one", "!"}, [](AccountTool& t) { return t.Add("bob"); },
       "The password could not be read: read: Input/output error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    m_input.terminal = c.terminal;
    m_input.lines = c.lines;
    EXPECT_EQ(c.run(m_tool), 1);
    EXPECT_EQ(m_err.str(), c.error);
    EXPECT_EQ(m_out.str(), "");
    EXPECT_EQ(m_files.FileText(kPath), stored);
  }
  // A password of the longest length is taken.
  Clear();
  m_input.terminal = false;
  m_input.lines = {std::string(1024, 'p')};
  EXPECT_EQ(m_tool.Add("bob"), 0);
}

TEST_F(AccountToolTest, ADamagedFileIsNamedAndLeftAlone) {
  m_files.AddFile(kPath, "<users><user>", kPrivateFileMode);
  const std::string unreadable = "Accounts file " + kPath +
                                 " cannot be read (not XML: Error reading Element value. "
                                 "(line 1))";
  m_input.lines = {"secret"};
  EXPECT_EQ(m_tool.Add("admin"), 1);
  EXPECT_EQ(m_err.str(), unreadable + "; nothing was changed.\n");
  EXPECT_EQ(m_input.prompts, std::vector<std::string>{});
  Clear();
  EXPECT_EQ(m_tool.Delete("admin"), 1);
  EXPECT_EQ(m_err.str(), unreadable + "; nothing was changed.\n");
  Clear();
  EXPECT_EQ(m_tool.List(), 1);
  EXPECT_EQ(m_err.str(), unreadable + ".\n");
  EXPECT_EQ(m_files.FileText(kPath), "<users><user>");
}

}  // namespace
}  // namespace qv
