/*
 * Finds controllers with INQUIRY requests and moves data to and from their buffers, all as
 * pass-through images handed to a ScsiPort. Enumerate and Rescan open ports and lead to
 * ProbeOpened, which appends a match to m_controllers; from then on its index is valid for Read
 * and Write. These take the process-wide channelLock, fill an image from RequestImage and send it
 * with Transfer, which also updates the controller's answering mark and tells the listener of a
 * change. Rescan keeps a second mark, m_gone, from one INQUIRY to each known controller, and
 * IsAnswering needs both marks clear.
 */
#include "controller/controller_channel.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/critical_lock.h"
#include "platform/scsi_request_header.h"

namespace qv {

namespace {

// Serialises every READ/WRITE BUFFER of every channel in the process.
CriticalLock channelLock;

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kWriteBuffer = 0x3B;
constexpr uint8_t kReadBuffer = 0x3C;
constexpr uint32_t kTimeoutSeconds = 2;
constexpr uint32_t kSenseSize = 16;
constexpr uint32_t kInquiryDataSize = 96;
constexpr uint32_t kInquiryInSize = 44;
constexpr uint32_t kInquiryOutSize = 140;
constexpr uint32_t kProductOffset = 16;
constexpr uint8_t kPathIds = 2;
constexpr uint8_t kTargetIds = 65;
const char kControllerProduct[] = "RCM DEVICE";

// An INQUIRY identification field of `size` bytes at `offset` of the data.
std::string IdentityField(const uint8_t* data, uint32_t offset, uint32_t size) {
  std::string field(reinterpret_cast<const char*>(data + offset), size);
  // The set of characters needs its length of 2, or it would end before the zero byte and trailing
  // zeros would stay. In a field of blanks only, find_last_not_of gives npos, npos + 1 wraps to 0
  // and the whole field is erased; RCM DEVICE padded to 16 bytes is cut at 10.
  field.erase(field.find_last_not_of(std::string(" \0", 2)) + 1);
  return field;
}

ControllerIdentity IdentityOf(const uint8_t* data, uint32_t port, uint8_t pathId,
                              uint8_t targetId) {
  ControllerIdentity identity;
  identity.port = port;
  identity.pathId = pathId;
  identity.targetId = targetId;
  identity.vendor = IdentityField(data, 8, 8);
  identity.product = IdentityField(data, kProductOffset, 16);
  identity.revision = IdentityField(data, 32, 4);
  return identity;
}

void PrintLine(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// The 140-byte INQUIRY probe for one path/target.
void BuildInquiry(uint8_t* image, uint8_t pathId, uint8_t targetId) {
  std::memset(image, 0, kInquiryOutSize);
  ScsiRequestHeader header;
  header.length = ScsiRequestHeader::kSize;
  header.pathId = pathId;
  header.targetId = targetId;
  header.cdbLength = 10;
  header.dataIn = ScsiRequestHeader::kDataIn;
  header.dataTransferLength = kInquiryDataSize;
  header.timeOutValue = kTimeoutSeconds;
  header.dataBufferOffset = ScsiRequestHeader::kSize;
  header.cdb[0] = kInquiry;
  header.Encode(image);
}

// The header of a READ/WRITE BUFFER request image of `length` data bytes.
void BuildBufferHeader(uint8_t* image, uint8_t opcode, uint8_t pathId, uint8_t targetId,
                       uint32_t bufferId, uint32_t instanceId, uint32_t length) {
  ScsiRequestHeader header;
  header.length = ScsiRequestHeader::kSize;
  header.pathId = pathId;
  header.targetId = targetId;
  header.cdbLength = 10;
  header.senseInfoLength = kSenseSize;
  header.dataIn = ScsiRequestHeader::kDataIn;  // for both directions, as the drivers expect
  header.dataTransferLength = length;
  header.timeOutValue = kTimeoutSeconds;
  header.dataBufferOffset = ControllerChannel::kHeaderSize;
  header.senseInfoOffset = ScsiRequestHeader::kSize;
  header.cdb[0] = opcode;
  // Both ids are cut to their low byte, so 0x102 would address buffer 2. The length goes in with
  // its high byte first: 2048 is 0x000800 and gives 0, 8, 0.
  header.cdb[2] = static_cast<uint8_t>(bufferId);
  header.cdb[3] = static_cast<uint8_t>(instanceId);
  header.cdb[6] = static_cast<uint8_t>(length >> 16);
  header.cdb[7] = static_cast<uint8_t>(length >> 8);
  header.cdb[8] = static_cast<uint8_t>(length);
  header.Encode(image);
}

// Requests up to this many data bytes reuse the controller's kept image.
constexpr uint32_t kKeptImageLimit = 64 * 1024;

bool SizeRefused(uint32_t length) {
  // The limit is 16777216 - 60 = 16777156. The largest length accepted, 16777155, makes an image
  // of 16777215 bytes, or 0xFFFFFF. The subtraction is done on the constants, so a length near the
  // 32-bit maximum cannot wrap around and pass.
  return length >= ControllerChannel::kMaxRequestSize - ControllerChannel::kHeaderSize;
}

// What a transfer's outcome says about the controller.
enum class Answer { kAnswered, kUnanswered, kUnknown };

// A failure that carries the device's own status or sense key still proves that the device is
// there. Categories not named here count as unanswered, so a category added to PlatformError falls
// there unless it gets a case.
Answer AnswerOf(const PassThroughResult& result) {
  using Category = PlatformError::Category;
  switch (result.GetCategory()) {
    case Category::kNone:
    case Category::kDeviceStatus:
    case Category::kSenseKey: return Answer::kAnswered;
    case Category::kRequest: return Answer::kUnknown;  // refused before it reached the device
    default: return Answer::kUnanswered;
  }
}

}  // namespace

ControllerChannel* ControllerChannel::Instance() {
  // Enumerating inside the static initialiser makes a first call from two
  // threads at once wait for one enumeration instead of racing on it.
  static ControllerChannel* const channel = [] {
    static ControllerChannel process(MakeProcessScsiBackend());
    process.Enumerate();
    return &process;
  }();
  return channel;
}

ControllerChannel::ControllerChannel(std::unique_ptr<ScsiPortBackend> backend,
                                     ProbePrinter printer)
    : m_backend(std::move(backend)), m_printer(std::move(printer)) {
  if (!m_printer) m_printer = PrintLine;
}

ControllerChannel::~ControllerChannel() = default;

void ControllerChannel::Enumerate() {
  if (m_enumerated) return;
  // ProbePort also returns true for a port without a controller, so only a port that cannot be
  // opened ends the loop: with ports 0 and 1 open and 2 not, port 3 is not tried. A full table
  // does not end it.
  for (uint32_t port = 0; ProbePort(port); ++port) {
  }
  m_enumerated = true;
}

bool ControllerChannel::ProbePort(uint32_t portNumber) {
  std::unique_ptr<ScsiPort> port = m_backend ? m_backend->Open(portNumber) : nullptr;
  if (!port) return false;
  ProbeOpened(std::move(port), portNumber, true);
  return true;
}

std::optional<uint32_t> ControllerChannel::ProbeOpened(std::unique_ptr<ScsiPort> port,
                                                       uint32_t portNumber, bool printAll,
                                                       const RescanStep& step) {
  uint8_t image[kInquiryOutSize];
  for (uint8_t pathId = 0; pathId < kPathIds; ++pathId) {
    for (uint8_t targetId = 0; targetId < kTargetIds; ++targetId) {
      // Built afresh for every target, so a short answer from one device
      // cannot shrink the next request or leave its text behind.
      BuildInquiry(image, pathId, targetId);
      PassThroughResult probed;
      {
        // The lock covers one request, not the whole loop of up to 2 * 65 = 130, so transfers can
        // run between probes. The step and the printer are called after it is released.
        CriticalLock::Holder hold(channelLock);
        probed = port->Execute(image, kInquiryInSize, kInquiryOutSize);
      }
      if (step) step();
      if (probed.IsFailure()) {
        ReportProbe(portNumber, pathId, targetId, probed);
        continue;
      }
      // Takes the 80 bytes from offset 16 to the end of the data and leaves the 81st byte zero as
      // terminator. The text can therefore run past the 16-byte product field into the revision,
      // and the search for kControllerProduct covers those bytes as well.
      char product[kInquiryDataSize - kProductOffset + 1] = {};
      std::memcpy(product, image + ScsiRequestHeader::kSize + kProductOffset,
                  sizeof(product) - 1);
      const bool controller = FindText(product, kControllerProduct) == 0;
      if (printAll || controller) m_printer(product);
      if (!controller) continue;
      CriticalLock::Holder hold(channelLock);
      const uint32_t count = m_count.load();
      if (count >= kMaxControllers) return std::nullopt;
      Controller& found = m_controllers[count];
      // The table takes over the port here, so the probe has to end: the local pointer is empty
      // now and later targets are not looked at. One port thus adds at most one controller.
      found.m_port = std::move(port);
      found.m_portNumber = portNumber;
      found.m_pathId = pathId;
      found.m_targetId = targetId;
      found.m_identity = IdentityOf(image + ScsiRequestHeader::kSize, portNumber, pathId, targetId);
      m_count.store(count + 1);
      return count;
    }
  }
  return std::nullopt;
}

// Repeats the test of ProbeOpened at the controller's recorded place. A failed INQUIRY and an
// answer without the controller product text both count as gone, so another device at the same
// address does not pass for the controller.
std::string ControllerChannel::GoneCause(uint32_t index) {
  const Controller& controller = m_controllers[index];
  uint8_t image[kInquiryOutSize];
  BuildInquiry(image, controller.m_pathId, controller.m_targetId);
  CriticalLock::Holder hold(channelLock);
  const PassThroughResult result = controller.m_port->Execute(image, kInquiryInSize,
                                                              kInquiryOutSize);
  if (result.IsFailure()) return "INQUIRY failed: " + result.Text();
  char product[kInquiryDataSize - kProductOffset + 1] = {};
  std::memcpy(product, image + ScsiRequestHeader::kSize + kProductOffset, sizeof(product) - 1);
  if (FindText(product, kControllerProduct) == 0) return {};
  return "INQUIRY answered by a device that is no controller";
}

// A gone controller is not answering, and one that is back answers: one
// change each for the listener, none when a transfer has told it already.
void ControllerChannel::ReportPresence(uint32_t index, bool there, const std::string& cause) {
  CriticalLock::Holder hold(channelLock);
  // The mark holds the opposite of `there`. For a controller found gone, exchange writes true; if
  // it gives back true, the change was reported before and the listener is not called again.
  if (m_notAnswering[index].exchange(!there) == !there) return;
  if (m_answeringListener) m_answeringListener({index, there, there ? std::string() : cause});
}

bool ControllerChannel::PortHasController(uint32_t portNumber) const {
  for (uint32_t index = 0; index < Count(); ++index) {
    if (m_controllers[index].m_portNumber == portNumber) return true;
  }
  return false;
}

ControllerChannel::RescanResult ControllerChannel::Rescan(const RescanStep& step) {
  std::lock_guard<std::mutex> one(m_rescanMutex);
  RescanResult result;
  const uint32_t known = Count();
  for (uint32_t index = 0; index < known; ++index) {
    const Controller& controller = m_controllers[index];
    const std::string cause = GoneCause(index);
    if (step) step();
    const bool there = cause.empty();
    // Both sides are true for a controller that was and still is present, and both false for one
    // that is still gone. Neither is a change.
    if (there == !m_gone[index].load()) continue;
    m_gone[index].store(!there);
    ReportPresence(index, there, cause);
    (there ? result.back : result.gone).push_back(index);
    Log(there ? Logger::kInformation : Logger::kWarning,
        "controller %u (port %u, path %u, target %u) %s", index, controller.m_portNumber,
        static_cast<unsigned>(controller.m_pathId), static_cast<unsigned>(controller.m_targetId),
        there ? "is back" : "is gone: it no longer answers its INQUIRY");
  }
  for (uint32_t portNumber = 0; Count() < kMaxControllers; ++portNumber) {
    // Ports in the table are skipped before Open, those of gone controllers included. If such a
    // port were tried and could not be opened, the break below would end the search before the
    // ports after it.
    if (PortHasController(portNumber)) continue;
    std::unique_ptr<ScsiPort> port = m_backend ? m_backend->Open(portNumber) : nullptr;
    if (!port) break;
    const std::optional<uint32_t> index = ProbeOpened(std::move(port), portNumber, false, step);
    if (!index) continue;
    // A new controller starts with both marks clear, so the listener is not called for it; the
    // caller learns of it from the result.
    result.found.push_back(*index);
    const Controller& controller = m_controllers[*index];
    Log(Logger::kInformation, "controller %u (port %u, path %u, target %u) found", *index,
        portNumber, static_cast<unsigned>(controller.m_pathId),
        static_cast<unsigned>(controller.m_targetId));
  }
  return result;
}

bool ControllerChannel::IsPresent(uint32_t index) const {
  return index < Count() && !m_gone[index].load();
}

uint32_t ControllerChannel::Count() const { return m_count.load(); }

uint8_t ControllerChannel::PathId(uint32_t index) const {
  return index < Count() ? m_controllers[index].m_pathId : 0;
}

uint8_t ControllerChannel::TargetId(uint32_t index) const {
  return index < Count() ? m_controllers[index].m_targetId : 0;
}

ControllerIdentity ControllerChannel::Identity(uint32_t index) const {
  return index < Count() ? m_controllers[index].m_identity : ControllerIdentity{};
}

void ControllerChannel::SetAnsweringListener(AnsweringListener listener) {
  CriticalLock::Holder hold(channelLock);
  m_answeringListener = std::move(listener);
}

bool ControllerChannel::IsAnswering(uint32_t index) const {
  // A transfer that gets an answer clears m_notAnswering but not m_gone, so a controller marked
  // gone stays not answering here until a rescan finds it back.
  return index >= Count() || (!m_notAnswering[index].load() && !m_gone[index].load());
}

int32_t ControllerChannel::Read(uint32_t index, uint32_t bufferId, uint32_t instanceId,
                                uint8_t* dest, uint32_t length) {
  if (SizeRefused(length)) return -1;
  if (index >= Count() || (dest == nullptr && length > 0)) return -1;
  CriticalLock::Holder hold(channelLock);
  std::vector<uint8_t> spare;
  std::vector<uint8_t>* request = RequestImage(index, length, spare);
  if (request == nullptr) return -1;
  // The device receives an empty data area, as it always has; what it
  // leaves untouched must not carry bytes of an earlier transfer.
  if (length > 0) std::memset(request->data() + kHeaderSize, 0, length);
  const Controller& controller = m_controllers[index];
  BuildBufferHeader(request->data(), kReadBuffer, controller.m_pathId, controller.m_targetId,
                    bufferId, instanceId, length);
  if (!Transfer(index, *request)) return -1;
  // The full length is copied even if the device moved less: with a length of 100 and 40 bytes
  // moved, dest gets 100 bytes and the result is 40.
  if (length > 0) std::memcpy(dest, request->data() + kHeaderSize, length);
  return TransferredCount(*request, length);
}

int32_t ControllerChannel::Write(uint32_t index, uint32_t bufferId, uint32_t instanceId,
                                 const uint8_t* src, uint32_t length) {
  if (SizeRefused(length)) return -1;
  // Read gives -1 for a bad index or null pointer; here they give 0, like a failed request. The
  // size is checked first, so a length that is too large gives -1 with any index.
  if (index >= Count() || (src == nullptr && length > 0)) return 0;
  CriticalLock::Holder hold(channelLock);
  std::vector<uint8_t> spare;
  std::vector<uint8_t>* request = RequestImage(index, length, spare);
  if (request == nullptr) return -1;
  if (length > 0) std::memcpy(request->data() + kHeaderSize, src, length);
  const Controller& controller = m_controllers[index];
  BuildBufferHeader(request->data(), kWriteBuffer, controller.m_pathId, controller.m_targetId,
                    bufferId, instanceId, length);
  if (!Transfer(index, *request)) return 0;
  return TransferredCount(*request, length);
}

std::vector<uint8_t>* ControllerChannel::RequestImage(uint32_t index, uint32_t length,
                                                      std::vector<uint8_t>& spare) {
  // Up to 65536 data bytes use the kept image, and 65537 or more the caller's local vector, whose
  // memory is freed when the caller returns. Shrinking a vector keeps its capacity, so the kept
  // image allocates only for a request larger than those before it.
  std::vector<uint8_t>& image = length <= kKeptImageLimit ? m_controllers[index].m_request : spare;
  try {
    image.resize(length + kHeaderSize);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &image;
}

bool ControllerChannel::Transfer(uint32_t index, std::vector<uint8_t>& request) {
  const uint32_t size = static_cast<uint32_t>(request.size());
  // Read before sending: a failing port may have written into the image.
  const ScsiRequestHeader sent = ScsiRequestHeader::Decode(request.data());
  const PassThroughResult result = m_controllers[index].m_port->Execute(request.data(), size, size);
  ReportTransfer(index, sent, result);
  return !result.IsFailure();
}

// Called under the channel lock.
void ControllerChannel::ReportTransfer(uint32_t index, const ScsiRequestHeader& sent,
                                       const PassThroughResult& result) {
  const Controller& controller = m_controllers[index];
  std::atomic<bool>& notAnswering = m_notAnswering[index];
  const unsigned port = controller.m_portNumber;
  const unsigned path = controller.m_pathId;
  const unsigned target = controller.m_targetId;
  switch (AnswerOf(result)) {
    case Answer::kUnanswered: {
      // exchange gives back the earlier mark, so only the first failure in a row is formatted,
      // logged and passed on. A cause longer than 511 characters is cut by snprintf.
      if (notAnswering.exchange(true)) return;
      char cause[512];
      std::snprintf(cause, sizeof(cause), "%s of %u bytes (buffer %u, instance %u) failed: %s",
                    sent.cdb[0] == kWriteBuffer ? "WRITE BUFFER" : "READ BUFFER",
                    sent.dataTransferLength, static_cast<unsigned>(sent.cdb[2]),
                    static_cast<unsigned>(sent.cdb[3]), result.Text().c_str());
      Log(Logger::kError, "controller %u (port %u, path %u, target %u) is not answering: %s",
          index, port, path, target, cause);
      if (m_answeringListener) m_answeringListener({index, false, cause});
      return;
    }
    case Answer::kAnswered:
      if (!notAnswering.exchange(false)) return;
      Log(Logger::kInformation, "controller %u (port %u, path %u, target %u) answers again",
          index, port, path, target);
      if (m_answeringListener) m_answeringListener({index, true, {}});
      return;
    // A request refused before it reached the device proves nothing either way, so the mark stays
    // as it was.
    case Answer::kUnknown: return;
  }
}

// Only a refusal by the system is worth a line: it may hide a controller.
void ControllerChannel::ReportProbe(uint32_t portNumber, uint8_t pathId, uint8_t targetId,
                                    const PassThroughResult& result) const {
  if (result.GetCategory() != PlatformError::Category::kSystem) return;
  Log(Logger::kWarning, "port %u, path %u, target %u: INQUIRY failed: %s", portNumber,
      static_cast<unsigned>(pathId), static_cast<unsigned>(targetId), result.Text().c_str());
}

int32_t ControllerChannel::TransferredCount(const std::vector<uint8_t>& request,
                                            uint32_t length) {
  // A device may not claim more than was asked: callers size their buffers
  // by `length`.
  const uint32_t moved = ScsiRequestHeader::Decode(request.data()).dataTransferLength;
  // The count is read from the header as Execute left it. A claim of 5000 for a length of 2048 is
  // returned as 2048. Read and Write accept only lengths below 2^24, so the cast cannot give a
  // negative number.
  return static_cast<int32_t>(moved < length ? moved : length);
}

int FindText(const char* text, const char* pattern) {
  // 0 means found, so the result cannot be used as a truth value. The empty text needs its own
  // check, because strstr would find an empty pattern in it.
  if (text == nullptr || pattern == nullptr || *text == '\0') return -1;
  return std::strstr(text, pattern) != nullptr ? 0 : -1;
}

}  // namespace qv
