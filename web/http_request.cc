#include "web/http_request.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/equals_ignoring_case.h"
#include "common/hex_to_int.h"
#include "common/read_decimal.h"

namespace qv {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBlankLine = "\r\n\r\n";

bool IsBlank(char c) { return c == ' ' || c == '\r' || c == '\n'; }

std::string_view TrimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The request target: the bytes after the method's space up to the next
// space, which must stand on the request line itself.
std::optional<std::string_view> RequestTarget(std::string_view text, std::size_t space) {
  std::size_t lineEnd = text.find(kLineEnd);
  std::size_t end = text.find(' ', space + 1);
  // In "GET /\r\nHost: a b" the line ends at 5 but the next space is at 12, inside a header, so
  // the target is refused.
  if (end == std::string_view::npos || end > lineEnd) return std::nullopt;
  return text.substr(space + 1, end - space - 1);
}

}  // namespace

ParseResult HttpRequest::Parse(std::string_view text) {
  std::size_t skipped = 0;
  if (m_afterBody) {
    while (skipped < text.size() && IsBlank(text[skipped])) ++skipped;
    // m_afterBody stays set here, so the same blanks are skipped again when the longer text is
    // parsed.
    if (skipped == text.size()) return ParseResult::NeedMore;
  }
  ParseResult result = ParseRequest(text.substr(skipped));
  // ParseRequest measured from the first byte after the blanks; the caller's text starts before
  // them, so they are added back.
  if (result == ParseResult::Complete) m_length += skipped;
  return result;
}

ParseResult HttpRequest::ParseRequest(std::string_view text) {
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return ParseResult::NeedMore;
  std::string_view method = text.substr(0, space);
  if (method == "GET") return ParseGet(text, space);
  if (method == "POST") return ParsePost(text, space);
  // Reached as soon as the first space arrives: "HEAD " is already Complete, with no wait for a
  // blank line.
  m_method = kMethodOther;
  m_length = text.size();
  m_afterBody = false;
  return ParseResult::Complete;
}

// A GET is complete at the first blank line; only its request line and
// headers are looked at. A body it announces is passed over unread, so that
// its bytes are not taken for the next request on the connection.
ParseResult HttpRequest::ParseGet(std::string_view text, std::size_t space) {
  std::size_t blank = text.find(kBlankLine);
  if (blank == std::string_view::npos) return ParseResult::NeedMore;
  // The block keeps its closing blank line, because GetHeader needs a line end after the last
  // header too. Cutting here also hides the headers of a following request.
  std::string_view headerBlock = text.substr(0, blank + kBlankLine.size());
  std::optional<std::string_view> target = RequestTarget(headerBlock, space);
  if (!target) return ParseResult::Malformed;
  std::string lengthText;
  long long length = GetHeader(headerBlock, "Content-Length", lengthText)
                         ? std::max(ReadDecimal(lengthText), 0LL)
                         : 0;
  // Comparing with the bytes left, rather than adding length to the block size, cannot overflow;
  // the block is a prefix of text, so the subtraction cannot wrap.
  if (static_cast<unsigned long long>(length) > text.size() - headerBlock.size()) {
    return ParseResult::NeedMore;
  }
  SetTarget(*target);
  return Finish(headerBlock, kMethodGet, headerBlock.size() + static_cast<std::size_t>(length));
}

// A POST is complete once its header block and Content-Length body bytes
// have arrived. Blanks directly after the body (a browser's extra CRLF) go
// with it; counted blanks at its end are refused. What follows is the next
// request.
ParseResult HttpRequest::ParsePost(std::string_view text, std::size_t space) {
  std::size_t blank = text.find(kBlankLine);
  if (blank == std::string_view::npos) return ParseResult::NeedMore;
  std::string_view headerBlock = text.substr(0, blank + kBlankLine.size());
  std::optional<std::string_view> target = RequestTarget(headerBlock, space);
  if (!target) return ParseResult::Malformed;
  std::string lengthText;
  if (!GetHeader(headerBlock, "Content-Length", lengthText)) return ParseResult::Malformed;
  long long length = ReadDecimal(lengthText);
  // A GET treats a negative count as 0; a POST is refused.
  if (length < 0) return ParseResult::Malformed;
  std::string_view rest = text.substr(headerBlock.size());
  if (static_cast<unsigned long long>(length) > rest.size()) return ParseResult::NeedMore;
  std::string_view body = rest.substr(0, static_cast<std::size_t>(length));
  // The request's text is trimmed of trailing blanks before its length is
  // checked, so a body whose own counted bytes end in blanks comes up short.
  if (!body.empty() && IsBlank(body.back())) return ParseResult::Malformed;
  std::size_t taken = headerBlock.size() + body.size();
  while (taken < text.size() && IsBlank(text[taken])) ++taken;
  SetTarget(*target);
  // Must follow SetTarget, which stores the query's parameters, so that body values overwrite
  // them.
  ParseParameters(body, m_params);
  return Finish(headerBlock, kMethodPost, taken);
}

void HttpRequest::SetTarget(std::string_view target) {
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) {
    m_path.assign(target);
  } else {
    m_path.assign(target.substr(0, question));
    ParseParameters(target.substr(question + 1), m_params);
  }
  // Decoding comes after the split, so an escaped "?" stays in the path: "/a%3Fb" gives "/a?b" and
  // no parameters.
  UrlDecode(m_path);
}

ParseResult HttpRequest::Finish(std::string_view headerBlock, int32_t method,
                                std::size_t length) {
  m_method = method;
  m_length = length;
  m_afterBody = method == kMethodPost;
  GetHeader(headerBlock, "Host", m_host);
  if (!GetHeader(headerBlock, "Accept", m_accept)) m_accept.clear();
  m_source.host = FindHeaderAnyCase(headerBlock, "Host");
  m_source.secFetchSite = FindHeaderAnyCase(headerBlock, "Sec-Fetch-Site");
  m_source.origin = FindHeaderAnyCase(headerBlock, "Origin");
  m_source.referer = FindHeaderAnyCase(headerBlock, "Referer");
  m_authorization = FindHeaderAnyCase(headerBlock, "Authorization");
  m_cookie = FindHeaderAnyCase(headerBlock, "Cookie");
  m_keepAlive = headerBlock.find("\nConnection: Keep-Alive") != std::string_view::npos ||
                headerBlock.find("\nKeep-Alive:") != std::string_view::npos;
  return ParseResult::Complete;
}

bool HttpRequest::GetParameter(const std::string& name, std::string& value) const {
  auto found = m_params.find(name);
  if (found == m_params.end()) return false;
  value = found->second;
  return true;
}

void HttpRequest::Reset() { m_params.clear(); }

bool HttpRequest::GetHeader(std::string_view headerBlock, std::string_view name,
                            std::string& value) {
  std::string key;
  key.append(kLineEnd).append(name).append(": ");
  std::size_t start = headerBlock.find(key);
  if (start == std::string_view::npos) return false;
  start += key.size();
  std::size_t end = headerBlock.find(kLineEnd, start);
  if (end == std::string_view::npos) return false;
  value.assign(headerBlock.substr(start, end - start));
  return true;
}

std::optional<std::string> HttpRequest::FindHeaderAnyCase(std::string_view headerBlock,
                                                          std::string_view name) {
  // The first line is the request line; the header block ends at an empty line.
  std::size_t start = headerBlock.find(kLineEnd);
  while (start != std::string_view::npos) {
    start += kLineEnd.size();
    const std::size_t end = headerBlock.find(kLineEnd, start);
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = headerBlock.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoringCase(line.substr(0, colon), name)) {
      return std::string(TrimSpacesAndTabs(line.substr(colon + 1)));
    }
    // Stay on this line's end; the top of the loop steps over it.
    start = end;
  }
  return std::nullopt;
}

void HttpRequest::ParseParameters(std::string_view text,
                                  std::map<std::string, std::string>& table) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(piece.substr(0, equals));
    std::string value(piece.substr(equals + 1));
    UrlDecode(name);
    UrlDecode(value);
    table[name] = std::move(value);
  }
}

void UrlDecode(char* text) {
  // Done before the escapes are decoded, so that "%2B" still yields a real "+".
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '+') *p = ' ';
  }
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in != '%') {
      *out++ = *in;
      continue;
    }
    // in[2] is read only after in[1] proved to be a hex digit, so a "%" at the end does not lead
    // past the terminator.
    int high = HexDigitValue(in[1]);
    int low = high < 0 ? -1 : HexDigitValue(in[2]);
    if (low < 0) continue;  // the lone "%" is dropped
    in += 2;
    char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '\0') break;
    if (decoded != '<' && decoded != '>') *out++ = decoded;
  }
  *out = '\0';
}

void UrlDecode(std::string& text) {
  // The added terminator gives the char* version its stopping point, for an empty text too.
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back('\0');
  UrlDecode(copy.data());
  text.assign(copy.data());
}

}  // namespace qv
