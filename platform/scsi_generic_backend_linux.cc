#include "platform/scsi_generic_backend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/scsi_request_check.h"
#include "platform/scsi_sg_result.h"

namespace qv {

namespace {

namespace fs = std::filesystem;
using Category = PlatformError::Category;

// The errors that say the node no longer leads to the device it did.
bool NodeIsGone(int error) { return error == ENODEV || error == ENXIO; }

// sysfs address "host:channel:target:lun" -> sg node, for one host's nodes.
using NodeTable = std::map<std::string, std::string>;

// SG_IO's transfer direction for a request.
int SgDirection(ScsiDataFlow flow) {
  switch (flow) {
    case ScsiDataFlow::kFromDevice: return SG_DXFER_FROM_DEV;
    case ScsiDataFlow::kToDevice: return SG_DXFER_TO_DEV;
    case ScsiDataFlow::kNone: break;
  }
  return SG_DXFER_NONE;
}

class ScsiGenericPort : public ScsiPort {
 public:
  ScsiGenericPort(uint32_t host, std::string sysfsRoot, std::string devRoot,
                  std::shared_ptr<SgIoDriver> driver)
      : m_host(host), m_sysfsRoot(std::move(sysfsRoot)), m_devRoot(std::move(devRoot)),
        m_driver(std::move(driver)) {
    for (auto& [address, node] : ScanNodes()) m_targets[address].node = std::move(node);
  }

  bool PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    return !Execute(buffer, inSize, outSize).IsFailure();
  }

  PassThroughResult Execute(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    CheckedScsiRequest request;
    PlatformError malformed = CheckScsiRequest(buffer, inSize, outSize, &request);
    if (malformed.IsFailure()) return malformed;
    const std::string address = AddressOf(request.header);
    auto found = m_targets.find(address);
    if (found == m_targets.end()) return NoDevice(address);
    Target& target = found->second;
    PlatformError opened = OpenTarget(address, target);
    if (opened.IsFailure()) return opened;
    sg_io_hdr_t done{};
    int error = Run(buffer, request, target.device.Get(), &done);
    if (NodeIsGone(error)) {
      // The number may since belong to another device: sysfs says which
      // node has this address now.
      target.device.Reset();
      target.node = FindNode(address);
      PlatformError reopened = OpenTarget(address, target);
      if (reopened.IsFailure()) return reopened;
      error = Run(buffer, request, target.device.Get(), &done);
    }
    return Finish(buffer, request, error, done);
  }

 private:
  struct Target {
    std::string node;  // empty once the device has left sysfs
    UniqueFd device;   // open once the target has been used
  };

  // Opens the target's node unless it is open; a node that has gone is
  // looked up in sysfs again and opened once more.
  PlatformError OpenTarget(const std::string& address, Target& target) {
    if (target.device.Valid()) return PlatformError();
    if (target.node.empty()) target.node = FindNode(address);  // unplugged before: back yet?
    if (target.node.empty()) return NoDevice(address);
    int error = m_driver->OpenDevice(target.node, &target.device);
    if (error == ENOENT || NodeIsGone(error)) {
      target.node = FindNode(address);
      if (target.node.empty()) return NoDevice(address);
      error = m_driver->OpenDevice(target.node, &target.device);
    }
    if (error != 0) return PlatformError::FromErrno(error, "cannot open " + target.node);
    return PlatformError();
  }

  int Run(uint8_t* buffer, CheckedScsiRequest& request, int fd, sg_io_hdr_t* done) {
    const ScsiRequestHeader& header = request.header;
    sg_io_hdr_t& sg = *done;
    sg = sg_io_hdr_t{};
    sg.interface_id = 'S';
    sg.dxfer_direction = SgDirection(request.flow);
    sg.cmd_len = request.command.length;
    sg.cmdp = request.command.bytes;
    sg.dxfer_len = header.dataTransferLength;
    sg.dxferp = header.dataTransferLength > 0 ? buffer + header.dataBufferOffset : nullptr;
    sg.mx_sb_len = header.senseInfoLength;
    sg.sbp = header.senseInfoLength > 0 ? buffer + header.senseInfoOffset : nullptr;
    sg.timeout = std::clamp<uint32_t>(header.timeOutValue, 1, 3600) * 1000;
    return m_driver->Execute(fd, sg);
  }

  // Judges the answer and, when the ioctl ran, writes status, sense length
  // and the count moved back into the image's header.
  static PlatformError Finish(uint8_t* buffer, CheckedScsiRequest& request, int error,
                              const sg_io_hdr_t& done) {
    ScsiRequestHeader& header = request.header;
    const uint8_t* sense = header.senseInfoLength > 0 ? buffer + header.senseInfoOffset : nullptr;
    PlatformError outcome = ClassifySgResult(error, done, sense);
    if (error != 0) return outcome;
    header.scsiStatus = done.status;
    header.senseInfoLength = std::min<uint8_t>(done.sb_len_wr, header.senseInfoLength);
    const int resid = std::clamp<int>(done.resid, 0, static_cast<int>(done.dxfer_len));
    header.dataTransferLength = done.dxfer_len - static_cast<uint32_t>(resid);
    header.Encode(buffer);
    return outcome;
  }

  std::string AddressOf(const ScsiRequestHeader& header) const {
    return std::to_string(m_host) + ":" + std::to_string(header.pathId) + ":" +
           std::to_string(header.targetId) + ":" + std::to_string(header.lun);
  }

  static PlatformError NoDevice(const std::string& address) {
    return PlatformError(Category::kNoDevice, 0, "no sg device at " + address);
  }

  // Every sg node of this host, by sysfs address.
  NodeTable ScanNodes() const {
    NodeTable nodes;
    const std::string prefix = std::to_string(m_host) + ":";
    std::error_code failure;
    fs::directory_iterator entries(fs::path(m_sysfsRoot) / "class/scsi_generic", failure);
    if (failure) return nodes;
    for (const fs::directory_entry& entry : entries) {
      fs::path link = fs::read_symlink(entry.path() / "device", failure);
      if (failure) continue;
      const std::string address = link.filename().string();
      if (address.rfind(prefix, 0) != 0) continue;
      nodes.emplace(address, (fs::path(m_devRoot) / entry.path().filename()).string());
    }
    return nodes;
  }

  std::string FindNode(const std::string& address) const {
    NodeTable nodes = ScanNodes();
    auto found = nodes.find(address);
    return found == nodes.end() ? std::string() : found->second;
  }

  const uint32_t m_host;
  const std::string m_sysfsRoot;
  const std::string m_devRoot;
  std::shared_ptr<SgIoDriver> m_driver;
  std::mutex m_mutex;  // one request at a time on this port; guards m_targets
  std::map<std::string, Target> m_targets;  // by sysfs address
};

}  // namespace

ScsiGenericBackend::ScsiGenericBackend(std::string sysfsRoot, std::string devRoot,
                                       std::shared_ptr<SgIoDriver> driver)
    : m_sysfsRoot(std::move(sysfsRoot)), m_devRoot(std::move(devRoot)),
      m_driver(std::move(driver)) {}

std::unique_ptr<ScsiPort> ScsiGenericBackend::Open(uint32_t portNumber) {
  std::error_code failure;
  fs::path host = fs::path(m_sysfsRoot) / "class/scsi_host" / ("host" + std::to_string(portNumber));
  if (!fs::exists(host, failure)) return nullptr;
  return std::make_unique<ScsiGenericPort>(portNumber, m_sysfsRoot, m_devRoot, m_driver);
}

}  // namespace qv
