// Capacity of the controller channel itself against a running emulator:
// WRITE BUFFER / READ BUFFER round trips of 2048 bytes on a loopback buffer
// ID, timed. Run with QVRLBN_SCSI_EMULATOR naming the emulator's folder.
//
//   channel_bench [seconds]
//
// Prints one line: "channel: <n> transfers in <s> s, <t>/s, <MiB/s> MiB/s,
// <us> us per transfer".

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "controller/controller_channel.h"

namespace {

constexpr uint32_t kChunk = 2048;
constexpr uint32_t kLoopbackBufferId = 7;  // served by the emulator's generic loopback
constexpr uint32_t kInstance = 66;         // never given to a connection

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  qv::ControllerChannel* channel = qv::ControllerChannel::Instance();
  if (channel == nullptr || channel->Count() == 0) {
    std::fprintf(stderr, "channel_bench: no controller found\n");
    return 1;
  }
  std::vector<uint8_t> out(kChunk, 0x5A);
  std::vector<uint8_t> in(kChunk);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  uint64_t transfers = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i) {
      if (channel->Write(0, kLoopbackBufferId, kInstance, out.data(), kChunk) !=
              static_cast<int32_t>(kChunk) ||
          channel->Read(0, kLoopbackBufferId, kInstance, in.data(), kChunk) !=
              static_cast<int32_t>(kChunk)) {
        std::fprintf(stderr, "channel_bench: transfer failed\n");
        return 1;
      }
      transfers += 2;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = static_cast<double>(transfers) / elapsed;
  std::printf("channel: %llu transfers in %.2f s, %.0f/s, %.1f MiB/s, %.1f us per transfer\n",
              static_cast<unsigned long long>(transfers), elapsed, rate,
              rate * kChunk / (1024.0 * 1024.0), 1e6 / rate);
  return 0;
}
