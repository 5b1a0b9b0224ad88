#include "mail/mail_headers.h"

#include <algorithm>

#include "common/is_utf8.h"
#include "mail/base64.h"

namespace qv {
namespace {

// An encoded word on a line of its own: a blank and at most 75 characters
// (RFC 2047); the first follows "Subject: ", so all stay below 67.
constexpr std::size_t kLongestWord = 66;
constexpr std::size_t kLongestLine = 78;

bool IsPlainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x7F) || byte == '\t';
  });
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string EncodeHeaderText(std::string_view text) {
  if (IsPlainAscii(text)) return std::string(text);
  const bool utf8 = IsUtf8(text);
  const std::string prefix = utf8 ? "=?UTF-8?B?" : "=?ISO-8859-1?B?";
  // Whole groups of 3 bytes fit the word's room for base64 text.
  const std::size_t bytesPerWord = (kLongestWord - prefix.size() - 2) / 4 * 3;
  std::string encoded;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t count = std::min(bytesPerWord, text.size() - at);
    if (utf8) {
      while (count > 1 && at + count < text.size() && IsContinuationByte(text[at + count])) {
        --count;
      }
    }
    if (!encoded.empty()) encoded += "\r\n ";
    encoded += prefix + Base64EncodeText(text.substr(at, count)) + "?=";
    at += count;
  }
  return encoded;
}

std::string FoldedToHeader(const std::vector<std::string>& addresses) {
  std::string header = "To: ";
  std::size_t lineLength = header.size();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& address = addresses[i];
    if (i != 0) {
      // The comma stays on the line it ends.
      if (lineLength + 1 + address.size() > kLongestLine) {
        header += ",\r\n ";
        lineLength = 1;
      } else {
        header += ",";
        ++lineLength;
      }
    }
    header += address;
    lineLength += address.size();
  }
  return header;
}

const char* BodyCharset(std::string_view body) { return IsUtf8(body) ? "UTF-8" : "ISO-8859-1"; }

}  // namespace qv
