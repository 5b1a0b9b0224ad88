#pragma once

// Test support for the service: components with a settings store of their
// own and a controller channel on a fake firmware, so that no test shares
// the process's store or probes the host's SCSI devices.

#include <memory>

#include "controller/controller_channel.h"
#include "platform/file_system.h"
#include "service/service_components.h"
#include "testing/fake_firmware.h"

namespace qv {

// `controllers` fake controllers behind the channel; it is enumerated when
// first asked for, as the process's is. The store and the console read and
// write through `files` (not owned, must outlive the components); the trap
// notifier prints on `out` (must outlive them too).
inline std::unique_ptr<ServiceComponents> MakeTestComponents(uint32_t controllers,
                                                             FileSystem& files,
                                                             std::ostream& out = std::cout) {
  auto firmware = std::make_shared<testing_support::FakeFirmware>();
  auto channel = std::make_shared<ControllerChannel>(
      std::make_unique<testing_support::FakeScsiBackend>(firmware, controllers),
      [](const char*) {});
  return std::make_unique<ServiceComponents>(
      [channel]() -> ControllerChannel& {
        channel->Enumerate();
        return *channel;
      },
      files, out);
}

// The same on the real file system.
inline std::unique_ptr<ServiceComponents> MakeTestComponents(uint32_t controllers = 0) {
  return MakeTestComponents(controllers, DefaultFileSystem());
}

}  // namespace qv
