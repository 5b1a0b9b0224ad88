/*
 * Reads fields out of a DIGEST-MD5 challenge and computes the response value. ExtractQuotedField
 * walks the list from the left through one view that its helpers shorten as they take text, so
 * each helper starts where the one before stopped. Quoted values come out unescaped; EscapeQuoted
 * does the reverse for text about to be quoted. No state is kept between calls.
 */
#include "mail/digest_md5.h"

#include <cstdio>
#include <cstring>

#include "common/equals_ignoring_case.h"
#include "mail/md5_digest.h"

namespace qv {
namespace {

constexpr char kLinearSpace[] = " \t\r\n";

void SkipSpace(std::string_view* rest) {
  // Text that is all blanks has no such position; the view is then emptied by its full size.
  size_t start = rest->find_first_not_of(kLinearSpace);
  rest->remove_prefix(start == std::string_view::npos ? rest->size() : start);
}

// Takes a quoted string (after its opening quote) off `rest`; false when it
// is not closed.
bool TakeQuoted(std::string_view* rest, std::string* value) {
  for (size_t i = 0; i < rest->size(); ++i) {
    char c = (*rest)[i];
    if (c == '"') {
      rest->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // The character after a backslash is taken as it is, so \" does not end the value. A
      // backslash as the last character leaves the string unclosed.
      if (++i == rest->size()) return false;
      c = (*rest)[i];
    }
    value->push_back(c);
  }
  return false;
}

// Takes one name=value element off `rest`.
bool TakeDirective(std::string_view* rest, std::string_view* name, std::string* value) {
  // The search does not stop at a comma: in garbage,nonce="x" the name becomes "garbage,nonce",
  // which does not match "nonce".
  size_t equals = rest->find('=');
  if (equals == std::string_view::npos) return false;
  *name = rest->substr(0, equals);
  while (!name->empty() && std::strchr(kLinearSpace, name->back()) != nullptr) {
    name->remove_suffix(1);
  }
  if (name->empty()) return false;
  rest->remove_prefix(equals + 1);
  SkipSpace(rest);
  // TakeQuoted only appends, so the value must start empty.
  value->clear();
  if (!rest->empty() && rest->front() == '"') {
    rest->remove_prefix(1);
    return TakeQuoted(rest, value);
  }
  // The length is given so that the NUL inside the literal counts as one of the six ending
  // characters.
  size_t end = rest->find_first_of(std::string_view(",\0 \t\r\n", 6));
  if (end == std::string_view::npos) end = rest->size();
  value->assign(rest->substr(0, end));
  rest->remove_prefix(end);
  return true;
}

}  // namespace

int ExtractQuotedField(std::string_view challenge, std::string_view name, std::string* value) {
  std::string_view rest = challenge;
  for (;;) {
    SkipSpace(&rest);
    while (!rest.empty() && rest.front() == ',') {
      rest.remove_prefix(1);
      SkipSpace(&rest);
    }
    if (rest.empty() || rest.front() == '\0') return -1;
    std::string_view found;
    std::string text;
    if (!TakeDirective(&rest, &found, &text)) return -1;
    if (EqualsIgnoringCase(found, name)) {
      *value = std::move(text);
      return 0;
    }
    SkipSpace(&rest);
    // After a value only a comma or the end may follow: realm="r" nonce="n" fails when nonce is
    // asked for.
    if (!rest.empty() && rest.front() != ',') return -1;
  }
}

int DigestMd5Response(char* out, const unsigned char* secret, std::string_view nonce,
                      unsigned long nonceCount, std::string_view cnonce, std::string_view qop,
                      const char* authzid, std::string_view digestUri, DigestSide side) {
  // The 16 raw bytes, not their hexadecimal text; the explicit length keeps zero bytes from
  // cutting them short.
  std::string a1(reinterpret_cast<const char*>(secret), Md5Digest::kDigestBytes);
  a1.append(":").append(nonce).append(":").append(cnonce);
  if (authzid != nullptr && authzid[0] != '\0') a1.append(":").append(authzid);

  std::string a2 = side == DigestSide::kClient ? "AUTHENTICATE:" : ":";
  a2.append(digestUri);
  if (qop == "auth-int" || qop == "auth-conf") a2.append(":00000000000000000000000000000000");

  char count[32];
  // Eight hexadecimal digits with leading zeros: 1 becomes 00000001.
  std::snprintf(count, sizeof count, "%08lx", nonceCount);
  Md5Digest md5;
  // The string holds its own copy of the first digest while the same Md5Digest object computes the
  // next two.
  std::string kd = md5.DigestHex(a1);
  kd.append(":").append(nonce).append(":").append(count).append(":");
  kd.append(cnonce).append(":").append(qop).append(":").append(md5.DigestHex(a2));
  std::memcpy(out, md5.DigestHex(kd), 33);
  return 0;
}

std::string EscapeQuoted(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted;
}

}  // namespace qv
