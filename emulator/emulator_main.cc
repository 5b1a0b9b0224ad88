// qvrlbn_emulator: emulated RAID controllers behind SCSI ports played over Unix
// sockets (and TCP with --tcp).

#include <cstdio>
#include <optional>
#include <string>

#include "emulator/buffer_services.h"
#include "emulator/control_line_exchange.h"
#include "emulator/emulator_options.h"
#include "emulator/emulator_server.h"
#include "emulator/request_processor.h"
#include "emulator/trace_log.h"
#include "platform/scsi_socket_io.h"
#include "platform/stop_signals.h"

namespace {

// Exit status for a wrong command line; failures while running return 1.
constexpr int kUsageError = 2;
// Given to each send and receive call, and the reply takes one call per byte, so this does not
// limit the exchange as a whole.
constexpr int kReplyTimeoutMs = 5000;

// Client mode: one command to the running emulator, its reply on stdout.
int SendControl(const qv::EmulatorOptions& options) {
  qv::UniqueFd connection = qv::scsi_socket::Connect(options.dir + "/control");
  if (!connection.Valid()) {
    std::fprintf(stderr, "qvrlbn_emulator: no emulator at %s\n", options.dir.c_str());
    return 1;
  }
  // The emulator ends a command at a line end, so an embedded one would make two commands while
  // just one reply is read.
  if (options.control.find('\n') != std::string::npos) {
    std::fprintf(stderr, "qvrlbn_emulator: a command is one line\n");
    return kUsageError;
  }
  const std::optional<std::string> reply =
      qv::ExchangeControlLine(connection.Get(), options.control, kReplyTimeoutMs);
  if (!reply) {
    std::fprintf(stderr, "qvrlbn_emulator: cannot send the command\n");
    return 1;
  }
  std::printf("%s\n", reply->c_str());
  // A prefix test: "ok requests=0" exits with 0, while an error reply or an empty one exits with
  // 1.
  return reply->rfind("ok", 0) == 0 ? 0 : 1;
}

int Serve(const qv::EmulatorOptions& options, qv::StopSignals& signals) {
  // The one queue of the events the controllers raise, handed to the
  // services that raise and hand them out; it outlives the registry.
  qv::PendingEvents events;
  qv::BufferServiceRegistry registry;
  std::string error;
  if (!qv::InstallBufferServices(options, events, registry, &error)) {
    std::fprintf(stderr, "qvrlbn_emulator: %s\n", error.c_str());
    return kUsageError;
  }
  qv::TraceLog trace;
  if (!options.trace.empty() && !trace.Open(options.trace)) {
    std::fprintf(stderr, "qvrlbn_emulator: cannot open trace file %s\n", options.trace.c_str());
    return 1;
  }
  qv::RequestProcessor processor(options.layout, registry, trace);
  qv::EmulatorServer server(options.dir, options.layout.PortNumbers(), processor, options.tcp);
  server.AddCommands(registry);
  if (!server.Open(&error)) {
    std::fprintf(stderr, "qvrlbn_emulator: %s\n", error.c_str());
    return 1;
  }
  std::printf("emulator ready\n");
  std::fflush(stdout);
  server.Run([&signals] { return signals.Wait(std::chrono::milliseconds(0)) != 0; });
  server.Close();
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  qv::StopSignals signals;  // before any thread starts
  qv::EmulatorOptions options;
  std::string error;
  if (!options.Parse(argc, argv, qv::BufferServiceOptionNames(), &error)) {
    std::fprintf(stderr, "qvrlbn_emulator: %s\n", error.c_str());
    return kUsageError;
  }
  return options.controlMode ? SendControl(options) : Serve(options, signals);
}
