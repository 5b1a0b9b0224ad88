/*
 * Turns bytes into base64 text and back, with one strict decoding routine behind both the buffer
 * and the string decoder. That routine collects 6-bit values in groups of four and passes each
 * byte to a callback, which stores it or refuses it for lack of room. A refusal ends the decoding
 * just as malformed text does, so callers cannot tell the two apart.
 */
#include "mail/base64.h"

#include <vector>

namespace qv {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: the result is the character's index there, or -1 for a character
// outside it.
int AlphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBase64Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decodes `text` up to its end; calls `put` for every byte. False on any
// error of the strict rules.
template <typename Put>
bool DecodeStrict(std::string_view text, Put put) {
  std::size_t i = 0;
  unsigned accumulator = 0;
  int inGroup = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    char c = text[i];
    if (IsBase64Space(c)) continue;
    int value = AlphabetValue(c);
    if (value < 0) return false;
    accumulator = (accumulator << 6) | static_cast<unsigned>(value);
    // Four characters make 24 bits, or three bytes: "Zm9v" gives 25, 38, 61, 47, which is
    // 0x666F6F, "foo". The casts keep the low 8 bits of each shifted value.
    if (++inGroup == 4) {
      if (!put(static_cast<unsigned char>(accumulator >> 16)) ||
          !put(static_cast<unsigned char>(accumulator >> 8)) ||
          !put(static_cast<unsigned char>(accumulator))) {
        return false;
      }
      accumulator = 0;
      inGroup = 0;
    }
  }
  // Without a pad character the text must end on a whole group; empty text passes and gives no
  // bytes.
  if (i == text.size()) return inGroup == 0;
  // The first "=" ends the data: two characters need "==", three need "=".
  if (inGroup < 2) return false;
  ++i;
  if (inGroup == 2) {
    while (i < text.size() && IsBase64Space(text[i])) ++i;
    if (i == text.size() || text[i] != '=') return false;
    ++i;
  }
  // Only white space may follow the padding, so a third "=" or further data fails.
  for (; i < text.size(); ++i) {
    if (!IsBase64Space(text[i])) return false;
  }
  // The bits of the last character that make no whole byte must be zero.
  if (inGroup == 2) {
    // Two characters hold 12 bits, one byte and 4 spare: "Zg==" gives 0x660 and so 0x66, while
    // "Zh==" gives 0x661 and is refused.
    if ((accumulator & 0x0F) != 0) return false;
    return put(static_cast<unsigned char>(accumulator >> 4));
  }
  // Three characters hold 18 bits, two bytes and 2 spare.
  if ((accumulator & 0x03) != 0) return false;
  return put(static_cast<unsigned char>(accumulator >> 10)) &&
         put(static_cast<unsigned char>(accumulator >> 2));
}

}  // namespace

std::size_t Base64EncodedLength(std::size_t count) { return (count + 2) / 3 * 4; }

int Base64Encode(char* out, const unsigned char* bytes, int count) {
  int written = 0;
  // A count of 0 or less skips the loop, so `bytes` is not read and may be null.
  for (int i = 0; i < count; i += 3) {
    unsigned group = static_cast<unsigned>(bytes[i]) << 16;
    int left = count - i;
    if (left > 1) group |= static_cast<unsigned>(bytes[i + 1]) << 8;
    if (left > 2) group |= bytes[i + 2];
    out[written++] = kAlphabet[(group >> 18) & 0x3F];
    out[written++] = kAlphabet[(group >> 12) & 0x3F];
    out[written++] = left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[written++] = left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  out[written] = '\0';
  return written;
}

int Base64Decode(unsigned char* out, const char* text, int outSize) {
  if (out == nullptr || text == nullptr || outSize < 1) return -1;
  int count = 0;
  bool fits = DecodeStrict(text, [&](unsigned char byte) {
    if (count + 1 >= outSize) return false;  // the NUL must fit as well
    out[count++] = byte;
    return true;
  });
  // Bytes decoded before the error stay in `out`, without a NUL after them.
  if (!fits) return -1;
  out[count] = '\0';
  return count;
}

std::string Base64EncodeText(std::string_view bytes) {
  // One more for the NUL that Base64Encode writes; the returned string leaves it out.
  std::vector<char> out(Base64EncodedLength(bytes.size()) + 1);
  int length = Base64Encode(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  return std::string(out.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> Base64DecodeText(std::string_view text, std::size_t maxBytes) {
  std::string bytes;
  bool valid = DecodeStrict(text, [&](unsigned char byte) {
    if (bytes.size() >= maxBytes) return false;
    bytes.push_back(static_cast<char>(byte));
    return true;
  });
  if (!valid) return std::nullopt;
  return bytes;
}

}  // namespace qv
