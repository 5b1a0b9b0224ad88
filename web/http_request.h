#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Outcome of HttpRequest::Parse.
enum class ParseResult : int {
  Complete = 0,   // a whole request is present and parsed
  NeedMore = 1,   // more bytes are needed
  Malformed = 2,  // the text cannot become a request
};

// Values of HttpRequest::m_method.
inline constexpr int32_t kMethodGet = 0;
inline constexpr int32_t kMethodPost = 1;
inline constexpr int32_t kMethodOther = 2;

// One HTTP/1.0 request of a console connection. The connection keeps one
// object and reuses it for every request it carries.
//
// Threading: owned by one connection's receive thread; not shared.
class HttpRequest {
 public:
  // Parameters of the query string and, for POST, of the body; one value per
  // name, names compared byte for byte. A body value replaces a query value.
  std::map<std::string, std::string> m_params;
  int32_t m_method = kMethodGet;
  // The client asked to keep the connection open.
  bool m_keepAlive = false;
  // Value of the "Host" header line. A request without one leaves the value
  // of an earlier request on the same connection; empty on a connection that
  // has not sent one yet (pages then fall back to the local address).
  std::string m_host;
  // The request target up to its first "?", URL-decoded ("/index.htm").
  std::string m_path;
  // Value of the "Accept" header line of this request, empty without one.
  std::string m_accept;

  // The header lines by which a browser tells where a request comes from,
  // as this request carried them: an absent one is nullopt, and unlike
  // m_host nothing carries over from an earlier request on the connection.
  // Names are matched in any case (browsers and scripts differ), values lose
  // the blanks around them.
  struct SourceHeaders {
    std::optional<std::string> host;
    std::optional<std::string> secFetchSite;
    std::optional<std::string> origin;
    std::optional<std::string> referer;
  };
  SourceHeaders m_source;

  // The "Authorization" and "Cookie" header lines of this request (the
  // console's credentials), their values without the blanks around them;
  // nullopt when absent. Nothing carries over from an earlier request.
  std::optional<std::string> m_authorization;
  std::optional<std::string> m_cookie;

  // Parses the request at the start of `text`: everything received since
  // the last answered request. Fields are written only when the result is
  // Complete: for GET and POST all of them, for another method only m_method.
  // After a POST the blanks a browser may send beyond the body (an extra
  // CRLF) are passed over at the start of the next request's text, also when
  // they arrive in a later piece than the body.
  ParseResult Parse(std::string_view text);

  // How many bytes at the start of the text the last Complete request took:
  // its header block, the body its Content-Length counts and, after a POST
  // body, the blanks directly following it. The bytes after them are the
  // start of the connection's next request (HTTP/1.1 pipelining). For
  // another method, whose framing is not known, the whole text.
  std::size_t Length() const { return m_length; }

  // Looks `name` up exactly; on success writes its value to `value`,
  // otherwise leaves `value` untouched.
  bool GetParameter(const std::string& name, std::string& value) const;

  // Empties m_params before the next request of the connection.
  void Reset();

  // Finds "\r\n" + name + ": " in the header block; the value runs up to the
  // next "\r\n" and is not trimmed. False when absent or unterminated.
  static bool GetHeader(std::string_view headerBlock, std::string_view name,
                        std::string& value);

  // The first header line of the block named `name` in any case (no blank
  // before the ':'); its value without the spaces and tabs around it.
  // nullopt when no line has that name.
  static std::optional<std::string> FindHeaderAnyCase(std::string_view headerBlock,
                                                      std::string_view name);

  // Splits "a=1&b=2" at "&" (empty pieces skipped, pieces without "="
  // ignored), URL-decodes name and value and stores them, replacing earlier
  // values of the same name.
  static void ParseParameters(std::string_view text,
                              std::map<std::string, std::string>& table);

 private:
  ParseResult ParseRequest(std::string_view text);
  ParseResult ParseGet(std::string_view text, std::size_t space);
  ParseResult ParsePost(std::string_view text, std::size_t space);
  void SetTarget(std::string_view target);
  ParseResult Finish(std::string_view headerBlock, int32_t method, std::size_t length);

  std::size_t m_length = 0;
  // The last Complete request was a POST: blanks may lead the next text.
  bool m_afterBody = false;
};

// Decodes in place: "+" becomes a space, "%XX" with two hex digits becomes
// that byte (a decoded "<" or ">" is dropped), a "%" without two hex digits
// after it is dropped. A decoded zero byte ends the text.
void UrlDecode(char* text);
// The same for a text object; the result ends at the first zero byte.
void UrlDecode(std::string& text);

}  // namespace qv
