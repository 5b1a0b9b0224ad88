/*
 * Plays the controller's side of an event poll as a state machine over buffer writes and reads.
 * Write tells records apart by length, checks their bytes and moves m_stage on; Read answers what
 * the stage calls for and moves it on again, so an answer is given once. The order is open, read,
 * query, read, after which a new open is needed. Token, pending events and fault come from the
 * shared EventServiceState, while the stage and the failure reason belong to one service.
 */
#include "emulator/event_service.h"

#include <algorithm>
#include <cstring>

#include "platform/scsi_request_header.h"

namespace qv {
namespace {

constexpr char kMagic[] = "qvr_stor";  // 8 bytes on the wire, no terminator
constexpr char kWrongMagic[] = "QVR_STOR";
constexpr size_t kMagicSize = 8;
constexpr size_t kTokenOffset = 88;
constexpr size_t kTokenSize = 10;
constexpr uint8_t kQueryType = 1;
constexpr uint8_t kEventType = 2;
constexpr uint32_t kFirstMark = 768;
constexpr uint32_t kSecondMark = 770;
constexpr char kDisconnect[] = "Socket disconnect!";

// Takes 18 bytes, or 19 with the terminating zero; the compare covers `length` bytes, so a 19th
// byte other than zero is refused.
bool IsDisconnect(const uint8_t* data, uint32_t length) {
  const size_t text = sizeof(kDisconnect) - 1;
  return (length == text || length == text + 1) && std::memcmp(data, kDisconnect, length) == 0;
}

// The first non-zero byte in [from, to), or -1.
long NonZeroAt(const uint8_t* data, size_t from, size_t to) {
  // The index counts from the start of `data`, not from `from`, so callers can put it in the
  // reason as it stands.
  for (size_t i = from; i < to; ++i) {
    if (data[i] != 0) return static_cast<long>(i);
  }
  return -1;
}

std::string SizeFieldFault(const uint8_t* data, uint32_t expected) {
  const uint32_t size = LoadLe32(data);
  if (size == expected) return {};
  return "size field " + std::to_string(size) + ", not " + std::to_string(expected);
}

// Needs a `size` of at least 24 for the fields set here; the other bytes stay zero.
std::vector<uint8_t> RecordHead(uint32_t size, uint8_t type) {
  std::vector<uint8_t> record(size, 0);
  StoreLe32(record.data(), size);
  std::memcpy(record.data() + 4, kMagic, kMagicSize);
  record[12] = type;
  StoreLe32(record.data() + 16, kFirstMark);
  StoreLe32(record.data() + 20, kSecondMark);
  return record;
}

// Expects 100 readable bytes, which Write ensures by the length. An empty result means a good
// record; otherwise the first mismatch is named.
std::string CheckQuery(const uint8_t* data) {
  if (std::string fault = SizeFieldFault(data, EventService::kQuerySize); !fault.empty()) {
    return fault;
  }
  if (std::memcmp(data + 4, kMagic, kMagicSize) != 0) return "wrong magic";
  if (data[12] != kQueryType) return "type " + std::to_string(data[12]) + ", not 1";
  if (long at = NonZeroAt(data, 13, 16); at >= 0) return "byte " + std::to_string(at) + " not zero";
  if (LoadLe32(data + 16) != kFirstMark) return "bytes 16-19 are not 768";
  if (LoadLe32(data + 20) != kSecondMark) return "bytes 20-23 are not 770";
  if (long at = NonZeroAt(data, 24, EventService::kQuerySize); at >= 0) {
    return "byte " + std::to_string(at) + " not zero";
  }
  return {};
}

}  // namespace

EventService::EventService(uint32_t ordinal, std::shared_ptr<EventServiceState> state)
    : m_ordinal(ordinal), m_state(std::move(state)) {}

// Returns -1 so that a caller can end with it. m_stage is left alone, so a corrected record can
// follow a refused one.
int32_t EventService::Fail(std::string reason) {
  m_failure = std::move(reason);
  return -1;
}

std::string EventService::TakeFailureReason() {
  std::string reason = std::move(m_failure);
  // A moved-from string has an unspecified value; clearing it makes a second call return an empty
  // reason.
  m_failure.clear();
  return reason;
}

std::string EventService::CheckOpen(const uint8_t* data) const {
  if (std::string fault = SizeFieldFault(data, kOpenSize); !fault.empty()) return fault;
  if (std::memcmp(data + 4, kMagic, kMagicSize) != 0) return "wrong magic";
  if (long at = NonZeroAt(data, 12, kTokenOffset); at >= 0) {
    return "byte " + std::to_string(at) + " not zero";
  }
  const std::string& token = m_state->Token();
  // The size is tested first, so that memcmp does not read past a token shorter than 10 bytes.
  if (token.size() != kTokenSize || std::memcmp(data + kTokenOffset, token.data(), kTokenSize) != 0) {
    return "wrong token";
  }
  if (long at = NonZeroAt(data, kTokenOffset + kTokenSize, kOpenSize); at >= 0) {
    return "byte " + std::to_string(at) + " not zero";
  }
  return {};
}

int32_t EventService::Write(uint8_t instanceId, const uint8_t* data, uint32_t length) {
  if (instanceId != kInstanceId) {
    return Fail("instance ID " + std::to_string(instanceId) + " is not the event service's (65)");
  }
  if (IsDisconnect(data, length)) {
    m_stage = Stage::kClosed;
    return static_cast<int32_t>(length);
  }
  // A good open record is taken at whatever stage and starts the exchange anew.
  if (length == kOpenSize) {
    if (std::string fault = CheckOpen(data); !fault.empty()) return Fail("open record: " + fault);
    m_stage = Stage::kOpened;
    return static_cast<int32_t>(length);
  }
  if (length == kQuerySize) {
    if (std::string fault = CheckQuery(data); !fault.empty()) {
      return Fail("query record: " + fault);
    }
    // The content was checked before, so a malformed query out of turn is reported as malformed. A
    // repeated query also fails here, as the stage is then kQueried.
    if (m_stage != Stage::kOpenAnswered) {
      return Fail("query record before the open record was answered");
    }
    m_stage = Stage::kQueried;
    return static_cast<int32_t>(length);
  }
  return Fail("a record of " + std::to_string(length) +
              " bytes is neither an open record (156) nor a query record (100)");
}

int32_t EventService::Read(uint8_t instanceId, uint8_t* dest, uint32_t capacity) {
  if (instanceId != kInstanceId) {
    return Fail("instance ID " + std::to_string(instanceId) + " is not the event service's (65)");
  }
  // Comes before the stage change and Pop, so a stuck read loses nothing and can be answered once
  // the fault is cleared.
  if (m_state->CurrentFault() == EventServiceState::Fault::kStuck) return 0;
  if (m_stage == Stage::kOpened) {
    m_stage = Stage::kOpenAnswered;
    return Answer(OpenReply(), dest, capacity, false);
  }
  if (m_stage != Stage::kQueried) return 0;
  m_stage = Stage::kAnswered;
  // Pop takes the event off the queue, so it is gone even when `capacity` cuts the record.
  std::optional<PendingEvents::Event> event = m_state->Events().Pop(m_ordinal);
  return Answer(event ? EventRecordFor(*event) : NoEventRecord(), dest, capacity, true);
}

// Copies `record` (as far as it fits) and says how much was moved; the
// faults act here.
int32_t EventService::Answer(std::vector<uint8_t> record, uint8_t* dest, uint32_t capacity,
                             bool mayBeShort) {
  // One call fetches the fault and its byte count under one lock, so the two belong together. With
  // a limit of 60, a 113-byte record is copied whole into a large enough buffer but reported as
  // 60.
  uint32_t shortBytes = 0;
  const EventServiceState::Fault fault = m_state->CurrentFault(&shortBytes);
  if (mayBeShort && fault == EventServiceState::Fault::kWrongMagic) {
    std::memcpy(record.data() + 4, kWrongMagic, kMagicSize);
  }
  uint32_t moved = std::min(capacity, static_cast<uint32_t>(record.size()));
  std::memcpy(dest, record.data(), moved);
  // The whole record stays in the buffer: only the count is short, so a
  // reader that looks past what was moved is caught.
  if (mayBeShort && fault == EventServiceState::Fault::kShort) moved = std::min(moved, shortBytes);
  return static_cast<int32_t>(moved);
}

std::vector<uint8_t> EventService::OpenReply() {
  std::vector<uint8_t> reply(kOpenReplySize, 0);
  StoreLe32(reply.data(), kOpenReplySize);
  std::memcpy(reply.data() + 4, kMagic, kMagicSize);
  return reply;
}

std::vector<uint8_t> EventService::EventRecordFor(const PendingEvents::Event& event) {
  // Longer texts are cut to 1952 bytes. A text of 11 gives a record of 96 + 11 + 1 = 108 bytes;
  // one of 1952 gives 2049, held to 2048.
  const size_t textLength = std::min(event.text.size(), kMaxTextLength);
  // The terminating zero is left out only when the text fills the record.
  const uint32_t size =
      static_cast<uint32_t>(std::min<size_t>(kTextOffset + textLength + 1, kRecordSize));
  std::vector<uint8_t> record = RecordHead(size, kEventType);
  record[28] = static_cast<uint8_t>(event.level);
  StoreLe32(record.data() + 32, event.packedDate);
  std::memcpy(record.data() + kTextOffset, event.text.data(), textLength);
  return record;
}

// Byte for byte what CheckQuery accepts as a query.
std::vector<uint8_t> EventService::NoEventRecord() { return RecordHead(kQuerySize, kQueryType); }

}  // namespace qv
