#include "platform/password_input.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qv {
namespace {

// Puts `text` into this process's console input as if typed, "\r" being
// the Enter key.
void Type(const std::string& text) {
  std::vector<INPUT_RECORD> keys;
  for (char c : text) {
    for (BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD key{};
      key.EventType = KEY_EVENT;
      key.Event.KeyEvent.bKeyDown = down;
      key.Event.KeyEvent.wRepeatCount = 1;
      key.Event.KeyEvent.wVirtualKeyCode = c == '\r' ? VK_RETURN : 0;
      key.Event.KeyEvent.uChar.AsciiChar = c;
      keys.push_back(key);
    }
  }
  DWORD written = 0;
  ASSERT_TRUE(::WriteConsoleInputA(::GetStdHandle(STD_INPUT_HANDLE), keys.data(),
                                   static_cast<DWORD>(keys.size()), &written));
  ASSERT_EQ(written, keys.size());
}

// Every character of the console's screen buffer.
std::string Screen() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(out, &info)) return "(no screen: error " +
                                                        std::to_string(::GetLastError()) + ")";
  std::string text(static_cast<std::size_t>(info.dwSize.X) * info.dwSize.Y, ' ');
  DWORD read = 0;
  ::ReadConsoleOutputCharacterA(out, text.data(), static_cast<DWORD>(text.size()), COORD{0, 0},
                                &read);
  text.resize(read);
  return text;
}

// Under CTest standard input is a pipe; the entry PasswordInputWin32Test
// runs this again in a terminal (script(1)), where Wine gives the process a
// console, and sets QV_TEST_CONSOLE so that a missing console fails there.
TEST(PasswordInputWin32Test, TheConsolePromptDoesNotEchoWhatIsTyped) {
  std::unique_ptr<PasswordInput> input = MakeStandardPasswordInput();
  if (!input->IsTerminal()) {
    ASSERT_EQ(std::getenv("QV_TEST_CONSOLE"), nullptr) << "standard input is no console";
    GTEST_SKIP() << "standard input is no console (the CTest entry PasswordInputWin32Test runs "
                    "this in a terminal)";
  }
  // Typed before the prompt shows, as a quick typist or a paste does.
  Type("Tr0ub4dor&3\r");
  std::string line;
  std::string cause;
  ASSERT_TRUE(input->ReadHidden("Password: ", 63, &line, &cause)) << cause;
  EXPECT_EQ(line, "Tr0ub4dor&3");
  const std::string screen = Screen();
  EXPECT_NE(screen.find("Password: "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Tr0ub4dor"), std::string::npos) << "echoed";
  // The console echoes again afterwards.
  DWORD mode = 0;
  ASSERT_TRUE(::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode));
  EXPECT_NE(mode & ENABLE_ECHO_INPUT, 0u);
}

}  // namespace
}  // namespace qv
