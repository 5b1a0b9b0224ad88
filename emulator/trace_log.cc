/*
 * Formats each request as one line of text and appends it to a file. Formatting is separate from
 * writing, so a line can be produced without an open file.
 */
#include "emulator/trace_log.h"

#include "platform/scsi_request_header.h"

namespace qv {

namespace {

// Writes the high half of each byte first, so 0x3B becomes "3b".
std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

}  // namespace

bool TraceLog::Open(const std::string& path) {
  // Append mode keeps the lines of earlier runs.
  m_file.open(path, std::ios::out | std::ios::app);
  return m_file.is_open();
}

void TraceLog::Record(uint32_t port, const uint8_t* image, uint32_t inSize, uint32_t outSize,
                      const std::string& verdict) {
  if (!m_file.is_open()) return;
  m_file << Format(port, image, inSize, outSize, verdict) << '\n';
  m_file.flush();
}

std::string TraceLog::Format(uint32_t port, const uint8_t* image, uint32_t inSize,
                             uint32_t outSize, const std::string& verdict) {
  std::string line = "scsi" + std::to_string(port);
  // Refused images are traced as well and may be too short to decode, so the header fields depend
  // on the size.
  if (inSize >= ScsiRequestHeader::kSize) {
    const ScsiRequestHeader header = ScsiRequestHeader::Decode(image);
    line += " path=" + std::to_string(header.pathId) + " target=" +
            std::to_string(header.targetId) + " lun=" + std::to_string(header.lun);
  }
  line += " in=" + std::to_string(inSize) + " out=" + std::to_string(outSize);
  if (inSize >= ScsiRequestHeader::kSize) {
    // The CDB is the last 16 bytes of the 44-byte header (28 + 16), so its digits appear again at
    // the end of hdr.
    line += " cdb=" + Hex(image + 28, 16) + " hdr=" + Hex(image, ScsiRequestHeader::kSize);
  }
  return line + " -> " + verdict;
}

}  // namespace qv
