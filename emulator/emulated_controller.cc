#include "emulator/emulated_controller.h"

#include <utility>

#include "emulator/generic_buffer_service.h"

namespace qv {

void BufferServiceRegistry::Add(uint8_t bufferId, BufferServiceFactory factory) {
  factories_[bufferId] = std::move(factory);
}

std::unique_ptr<BufferService> BufferServiceRegistry::Make(
    uint8_t bufferId, const ControllerPlace& place) const {
  auto found = factories_.find(bufferId);
  if (found != factories_.end()) {
    if (std::unique_ptr<BufferService> made = found->second(place)) return made;
  }
  return std::make_unique<GenericBufferService>();
}

EmulatedController::EmulatedController(ControllerPlace place,
                                       const BufferServiceRegistry& registry)
    : place_(place), registry_(registry) {}

int32_t EmulatedController::Write(uint8_t bufferId, uint8_t instanceId,
                                  const uint8_t* data, uint32_t length) {
  return ServiceFor(bufferId).Write(instanceId, data, length);
}

int32_t EmulatedController::Read(uint8_t bufferId, uint8_t instanceId,
                                 uint8_t* dest, uint32_t capacity) {
  return ServiceFor(bufferId).Read(instanceId, dest, capacity);
}

BufferService& EmulatedController::ServiceFor(uint8_t bufferId) {
  std::unique_ptr<BufferService>& service = services_[bufferId];
  if (!service) service = registry_.Make(bufferId, place_);
  return *service;
}

}  // namespace qv
