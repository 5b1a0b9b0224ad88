// Saves the settings store over and over, for the test that kills it.
//
//   config_store_saver FILE [COUNT]
//   config_store_saver FILE --until-stopped
//
// Reads the version number held in FILE (0 when there is none), prints
// "start <version>", then stores versions version+1, version+2, ... (COUNT
// of them, or until killed). Each version is one set, so each save writes a
// whole document whose only value tells its own version. With
// --until-stopped it saves until a stop signal comes (as the service waits
// for one), finishes the save under way and exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/config_store.h"
#include "platform/stop_signals.h"

namespace {

constexpr int kRepeats = 8000;

std::string Blob(long version) {
  char number[16];
  std::snprintf(number, sizeof number, "%08ld", version % 100000000);
  std::string blob = std::to_string(version) + ":";
  blob.reserve(blob.size() + 8 * kRepeats);
  for (int i = 0; i < kRepeats; ++i) blob += number;
  return blob;
}

long VersionOf(const char* text) {
  return std::strtol(text, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [COUNT]\n", argv[0]);
    return 2;
  }
  const bool untilStopped = argc > 2 && std::string(argv[2]) == "--until-stopped";
  const long count = argc > 2 && !untilStopped ? std::strtol(argv[2], nullptr, 10) : -1;
  qv::StopSignals signals;
  qv::ConfigStore store(qv::DefaultFileSystem());
  store.SetFileName(argv[1]);
  std::string text(Blob(0).size() + 64, '\0');
  long version = 0;
  if (store.GetString("/root/data", "blob", text.data(), text.size())) {
    version = VersionOf(text.c_str());
  }
  std::printf("start %ld\n", version);
  std::fflush(stdout);
  for (long done = 0; count < 0 || done < count; ++done) {
    if (untilStopped && signals.Wait(std::chrono::milliseconds(0)) != 0) break;
    ++version;
    if (!store.SetString("/root/data", "blob", Blob(version).c_str())) {
      return 1;
    }
  }
  return store.SaveIfDirty() ? 0 : 1;
}
