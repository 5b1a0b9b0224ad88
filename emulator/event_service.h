#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/buffer_service.h"
#include "emulator/event_service_state.h"

namespace qv {

// One controller's event service (buffer ID 1, instance ID 65). A poll is
// the open record (156 bytes: size, "qvr_stor", zeros, the token at 88),
// a READ BUFFER of its 40-byte answer, the query record (100 bytes: size,
// magic, type 1, 768, 770, zeros), a READ BUFFER of the event record (type
// 2, level letter at 28, packed date at 32, text from 96) for the
// controller's oldest pending event or of a type-1 record when none is
// pending, and the disconnect message. Every record is checked byte for
// byte; a malformed one, or a record out of turn, fails the request with a
// reason for the trace. A read with nothing to answer moves 0 bytes.
//
// Threading: as BufferService (the request loop only).
class EventService : public BufferService {
 public:
  static constexpr uint8_t kBufferId = 1;
  static constexpr uint8_t kInstanceId = 65;
  static constexpr uint32_t kOpenSize = 156;
  static constexpr uint32_t kQuerySize = 100;
  static constexpr uint32_t kOpenReplySize = 40;
  static constexpr uint32_t kRecordSize = 2048;  // the most an event record holds
  static constexpr uint32_t kTextOffset = 96;
  static constexpr size_t kMaxTextLength = kRecordSize - kTextOffset;

  EventService(uint32_t ordinal, std::shared_ptr<EventServiceState> state);

  int32_t Write(uint8_t instanceId, const uint8_t* data, uint32_t length) override;
  int32_t Read(uint8_t instanceId, uint8_t* dest, uint32_t capacity) override;
  std::string TakeFailureReason() override;

  // The records this service answers with (before any fault).
  static std::vector<uint8_t> OpenReply();
  static std::vector<uint8_t> EventRecordFor(const PendingEvents::Event& event);
  static std::vector<uint8_t> NoEventRecord();

 private:
  enum class Stage { kClosed, kOpened, kOpenAnswered, kQueried, kAnswered };

  int32_t Fail(std::string reason);
  std::string CheckOpen(const uint8_t* data) const;
  int32_t Answer(std::vector<uint8_t> record, uint8_t* dest, uint32_t capacity,
                 bool mayBeShort);

  const uint32_t m_ordinal;
  const std::shared_ptr<EventServiceState> m_state;
  Stage m_stage = Stage::kClosed;
  std::string m_failure;
};

}  // namespace qv
