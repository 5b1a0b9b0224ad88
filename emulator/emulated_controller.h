#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/buffer_service.h"

namespace qv {

// Where an emulated controller sits, handed to the factories of its services.
struct ControllerPlace {
  uint32_t port = 0;
  uint8_t pathId = 0;
  uint8_t targetId = 0;
  uint32_t ordinal = 0;  // 0-based count of controllers before it in the layout
};

// Makes the service of one buffer ID for one controller.
using BufferServiceFactory =
    std::function<std::unique_ptr<BufferService>(const ControllerPlace&)>;

// The factories by buffer ID, and the control commands that come with the
// services. IDs without a factory get a GenericBufferService.
//
// Threading: filled before the emulator starts serving, read-only after.
class BufferServiceRegistry {
 public:
  // A control command: its words after the name in, the reply line out.
  using CommandHandler = std::function<std::string(const std::vector<std::string>& args)>;

  void Add(uint8_t bufferId, BufferServiceFactory factory);
  std::unique_ptr<BufferService> Make(uint8_t bufferId, const ControllerPlace& place) const;

  // Commands the emulator's control socket offers besides its own; they run
  // on the request loop.
  void AddCommand(const std::string& name, CommandHandler handler);
  const std::map<std::string, CommandHandler>& Commands() const { return m_commands; }

 private:
  std::map<uint8_t, BufferServiceFactory> m_factories;
  std::map<std::string, CommandHandler> m_commands;
};

// The firmware of one "RCM DEVICE": routes READ/WRITE BUFFER to the service
// of the buffer ID, making each service when it is first addressed.
//
// Threading: the request loop only.
class EmulatedController {
 public:
  EmulatedController(ControllerPlace place, const BufferServiceRegistry& registry);

  const ControllerPlace& Place() const { return m_place; }
  int32_t Write(uint8_t bufferId, uint8_t instanceId, const uint8_t* data, uint32_t length);
  int32_t Read(uint8_t bufferId, uint8_t instanceId, uint8_t* dest, uint32_t capacity);
  // The reason the buffer's service gave for its last failure, if any.
  std::string TakeFailureReason(uint8_t bufferId);

 private:
  BufferService& ServiceFor(uint8_t bufferId);

  ControllerPlace m_place;
  const BufferServiceRegistry& m_registry;
  std::map<uint8_t, std::unique_ptr<BufferService>> m_services;
};

}  // namespace qv
