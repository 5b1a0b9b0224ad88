#include "emulator/background_emulator.h"

#include "emulator/control_line_exchange.h"
#include "platform/scsi_socket_io.h"

namespace qv {

namespace {

constexpr int kControlTimeoutMs = 5000;

}  // namespace

BackgroundEmulator::BackgroundEmulator(EmulatorLayout layout, std::string dir,
                                       std::string tracePath, BufferServiceRegistry registry)
    : layout_(std::move(layout)), dir_(std::move(dir)), registry_(std::move(registry)) {
  if (!tracePath.empty() && !trace_.Open(tracePath)) {
    error_ = "cannot open trace " + tracePath;
    return;
  }
  processor_ = std::make_unique<RequestProcessor>(layout_, registry_, trace_);
  server_ = std::make_unique<EmulatorServer>(dir_, layout_.PortNumbers(), *processor_);
  if (!server_->Open(&error_)) return;
  ready_ = true;
  thread_ = std::thread([this] { server_->Run([this] { return stop_.load(); }); });
}

BackgroundEmulator::~BackgroundEmulator() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (server_) server_->Close();
}

std::string BackgroundEmulator::Control(const std::string& command) const {
  UniqueFd connection = scsi_socket::Connect(dir_ + "/control");
  if (!connection.Valid()) return "";
  return ExchangeControlLine(connection.Get(), command, kControlTimeoutMs).value_or("");
}

}  // namespace qv
