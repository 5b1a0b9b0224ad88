#pragma once

// Test support for the console pages: a client that records what is sent to
// it and a settings store in a fresh folder.

#include <string>

#include "console/config_store.h"
#include "net/comm_client.h"
#include "testing/temp_folder.h"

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

// A real settings store on a file of its own.
struct ScratchStore {
  TempFolder folder;
  ConfigStore store{DefaultFileSystem()};
  ScratchStore() {
    store.SetFileName(folder.PathOf("qvrlbnsvr.conf"));
    store.SetNoticeSink([](const std::string&) {});
  }
  std::string FileText() const { return folder.Read("qvrlbnsvr.conf"); }
};

}  // namespace qv
