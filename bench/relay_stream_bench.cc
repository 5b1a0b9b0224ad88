// The ceiling of the tunnel: one stream on the tunnel's buffer ID read with
// back-to-back 2048-byte READ BUFFERs, no pauses, on the same path the
// tunnel uses (channel, emulator, its relay to the web server). Run with
// QVRLBN_SCSI_EMULATOR naming the emulator's folder.
//
//   relay_stream_bench <path> <body bytes>
//
// Sends "GET <path>" on a fresh stream, reads until the whole answer is in
// and prints one line: "relay: <n> bytes in <s> s, <MiB/s> MiB/s, <reads>
// reads (<empty> empty)".

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/controller_channel.h"

namespace {

constexpr uint32_t kChunk = 2048;
constexpr uint32_t kTunnelBufferId = 2;
constexpr uint32_t kInstance = 250;  // above the IDs the bench's connections get

bool WriteText(qv::ControllerChannel& channel, const std::string& text) {
  auto length = static_cast<uint32_t>(text.size());
  return channel.Write(0, kTunnelBufferId, kInstance,
                       reinterpret_cast<const uint8_t*>(text.data()), length) ==
         static_cast<int32_t>(length);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: relay_stream_bench <path> <body bytes>\n");
    return 2;
  }
  const std::string path = argv[1];
  const uint64_t bodyBytes = std::strtoull(argv[2], nullptr, 10);
  qv::ControllerChannel* channel = qv::ControllerChannel::Instance();
  if (channel == nullptr || channel->Count() == 0) {
    std::fprintf(stderr, "relay_stream_bench: no controller found\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  if (!WriteText(*channel, std::string("Socket connect!", 16)) ||
      !WriteText(*channel, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
    std::fprintf(stderr, "relay_stream_bench: the stream did not open\n");
    return 1;
  }
  std::string head;
  uint64_t total = 0;
  uint64_t expected = 0;  // known once the header is in
  uint64_t reads = 0;
  uint64_t empty = 0;
  std::vector<uint8_t> buffer(kChunk);
  while (expected == 0 || total < expected) {
    int32_t count = channel->Read(0, kTunnelBufferId, kInstance, buffer.data(), kChunk);
    ++reads;
    if (count < 0) break;  // the far end closed
    if (count == 0) {
      ++empty;
      continue;
    }
    total += static_cast<uint64_t>(count);
    if (expected == 0) {
      head.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(count));
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) expected = end + 4 + bodyBytes;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  WriteText(*channel, std::string("Socket disconnect!", 19));
  if (expected == 0 || total < expected) {
    std::fprintf(stderr, "relay_stream_bench: answer came short (%llu bytes)\n",
                 static_cast<unsigned long long>(total));
    return 1;
  }
  std::printf("relay: %llu bytes in %.3f s, %.2f MiB/s, %llu reads (%llu empty)\n",
              static_cast<unsigned long long>(total), elapsed,
              static_cast<double>(total) / elapsed / (1024.0 * 1024.0),
              static_cast<unsigned long long>(reads), static_cast<unsigned long long>(empty));
  return 0;
}
