#pragma once

// Test support for the console pages: a client that records what is sent to
// it, a settings store in a fresh folder, and file helpers.

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "console/config_store.h"
#include "net/comm_client.h"

namespace qv {

class CapturingClient : public CommClient {
 public:
  std::string sent;

  int Peek(char*, int, int) override { return kCommTimeout; }
  int Receive(char*, int, int) override { return 0; }
  int Send(const char* data, int length, int) override {
    sent.append(data, static_cast<std::size_t>(length));
    return length;
  }
  int IsConnected() override { return 1; }
  int GetTimings(double*) override { return 0; }
  int Close() override { return 0; }
  int ReportBroken(int) override { return 0; }

  // The bytes after the header block.
  std::string Body() const {
    const std::size_t end = sent.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : sent.substr(end + 4);
  }
  std::string StatusLine() const { return sent.substr(0, sent.find("\r\n")); }
  // The value of one header line of the response, empty without it.
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = sent.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return sent.substr(from, sent.find("\r\n", from) - from);
  }
};

// A fresh folder removed with its content at the end of the test.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    m_path = std::filesystem::temp_directory_path() /
            ("qvpages-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(m_path);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  std::string File(const std::string& name) const { return (m_path / name).string(); }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A real settings store on a file of its own.
struct ScratchStore {
  ScratchFolder folder;
  ConfigStore store;
  ScratchStore() {
    store.SetFileName(folder.File("qvrlbnsvr.conf"));
    store.SetNoticeSink([](const std::string&) {});
  }
  std::string FileText() const { return ReadFileText(folder.File("qvrlbnsvr.conf")); }
};

}  // namespace qv
