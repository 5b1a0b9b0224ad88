/*
 * Routes buffer reads and writes to one service object per buffer ID. When an ID is first
 * addressed the controller asks the registry for a service, the registry runs the factory stored
 * for that ID, and the controller keeps the result, so a service's state lasts as long as its
 * controller. The registry is held by reference and must outlive the controllers.
 */
#include "emulator/emulated_controller.h"

#include <utility>

#include "emulator/generic_buffer_service.h"

namespace qv {

void BufferServiceRegistry::Add(uint8_t bufferId, BufferServiceFactory factory) {
  m_factories[bufferId] = std::move(factory);
}

std::unique_ptr<BufferService> BufferServiceRegistry::Make(
    uint8_t bufferId, const ControllerPlace& place) const {
  auto found = m_factories.find(bufferId);
  if (found != m_factories.end()) {
    // A factory may return null; the generic service then takes over, so the result is non-null
    // either way.
    if (std::unique_ptr<BufferService> made = found->second(place)) return made;
  }
  return std::make_unique<GenericBufferService>();
}

void BufferServiceRegistry::AddCommand(const std::string& name, CommandHandler handler) {
  m_commands[name] = std::move(handler);
}

EmulatedController::EmulatedController(ControllerPlace place,
                                       const BufferServiceRegistry& registry)
    : m_place(place), m_registry(registry) {}

int32_t EmulatedController::Write(uint8_t bufferId, uint8_t instanceId,
                                  const uint8_t* data, uint32_t length) {
  return ServiceFor(bufferId).Write(instanceId, data, length);
}

int32_t EmulatedController::Read(uint8_t bufferId, uint8_t instanceId,
                                 uint8_t* dest, uint32_t capacity) {
  return ServiceFor(bufferId).Read(instanceId, dest, capacity);
}

std::string EmulatedController::TakeFailureReason(uint8_t bufferId) {
  return ServiceFor(bufferId).TakeFailureReason();
}

BufferService& EmulatedController::ServiceFor(uint8_t bufferId) {
  std::unique_ptr<BufferService>& service = m_services[bufferId];
  if (!service) service = m_registry.Make(bufferId, m_place);
  return *service;
}

}  // namespace qv
