#include "platform/desktop_open.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "testing/wait_until.h"

namespace qv {
namespace {

// Wine's own call for the Windows name of a Unix path; none elsewhere.
using DosFileName = WCHAR* (*)(const char*);

DosFileName WineDosFileName() {
  const HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  if (kernel == nullptr) return nullptr;
  FARPROC found = ::GetProcAddress(kernel, "wine_get_dos_file_name");
  return reinterpret_cast<DosFileName>(reinterpret_cast<void*>(found));
}

std::string ReadWhole(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Under Wine the shell opens an http URL with the host's xdg-open. The
// CTest entry DesktopOpenWin32Test puts a stand-in first on PATH
// (testing/desktop_opener) that writes each URL it is given to the file
// QV_OPENED_URLS names; without it this would start a real browser.
TEST(DesktopOpenWin32Test, AnHttpUrlReachesTheDesktopsOpenerWhole) {
  const char* opened = std::getenv("QV_OPENED_URLS");
  if (opened == nullptr) {
    GTEST_SKIP() << "no stand-in for the desktop's opener (the CTest entry DesktopOpenWin32Test "
                    "runs this with one)";
  }
  const DosFileName toDos = WineDosFileName();
  ASSERT_NE(toDos, nullptr) << "QV_OPENED_URLS names a Unix file, for a run under Wine";
  WCHAR* name = toDos(opened);
  ASSERT_NE(name, nullptr) << opened;
  const std::wstring log(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  const std::string url = "http://127.0.0.1:7402/index.htm?run=" +
                          std::to_string(std::random_device{}()) + "&page=controllers";
  EXPECT_EQ(OpenWithDesktop(url), 0);
  // The shell hands the URL on and returns; the opener writes it down later.
  EXPECT_TRUE(WaitUntil([&] { return ReadWhole(log).find(url + "\n") != std::string::npos; },
                        std::chrono::seconds(60)))
      << ReadWhole(log);
}

// A URL of a scheme no program takes is not handed on, and says so.
TEST(DesktopOpenWin32Test, AUrlNoProgramTakesIsNoOpener) {
  if (WineDosFileName() == nullptr) {
    GTEST_SKIP() << "not under Wine: Windows would ask the user which program to use";
  }
  EXPECT_EQ(OpenWithDesktop("qvrlbn-no-such-scheme:console"), ENOENT);
}

}  // namespace
}  // namespace qv
