/*
 * Serves one HTTP request from bytes that arrive in pieces and leave in pieces. Deliver gathers
 * input and has the whole buffer parsed again after each piece, until the request is complete or
 * refused. The answer is then built in full, the input is dropped, and Collect hands the answer
 * out from a moving offset. The answered flag links the two sides: it makes further input ignored
 * and tells Collect that an empty remainder means the end.
 */
#include "emulator/builtin_web_interface.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/trim_blanks.h"
#include "emulator/form_fields.h"

namespace qv {
namespace {

struct RequestHead {
  std::string method;
  std::string target;
  // A view into the request buffer, so it must not be used once Answer has cleared that buffer.
  // The method and target are copies and stay usable.
  std::string_view headers;
  size_t bodyStart = 0;
};

// Where the header block ends (the blank line), or npos while incomplete.
size_t HeaderEnd(const std::string& request, size_t* separatorLength) {
  size_t crlf = request.find("\r\n\r\n");
  size_t lf = request.find("\n\n");
  // The earlier separator wins, so a blank line of the other style inside a body cannot move the
  // header end. With CRLFCRLF at 40 and a bare LFLF at 60, the result is 40 with length 4.
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
    *separatorLength = 4;
    return crlf;
  }
  *separatorLength = 2;
  return lf;
}

bool ParseRequestLine(std::string_view line, RequestHead* head) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t first = line.find(' ');
  // Starting from npos finds nothing, so a line without any space fails the check below. For "GET
  // / HTTP/1.0" the spaces are at 3 and 5, which makes the target one character long.
  size_t second = line.find(' ', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  std::string_view version = line.substr(second + 1);
  if (version.substr(0, 5) != "HTTP/") return false;
  head->method = std::string(line.substr(0, first));
  head->target = std::string(line.substr(first + 1, second - first - 1));
  return !head->method.empty() && !head->target.empty() && head->target[0] == '/';
}

// The Content-Length header's value: 0 when absent, -1 when malformed.
long ContentLength(std::string_view headers) {
  // Header names are compared in lower case, lines without a colon are skipped, and the first
  // Content-Length found decides.
  while (!headers.empty()) {
    size_t end = headers.find('\n');
    std::string line(headers.substr(0, end));
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (name == "content-length") {
        std::string value = line.substr(colon + 1);
        TrimBlanks(value);
        // Nine digits give at most 999999999, which fits even a 32-bit long, so stol cannot throw
        // for range. The digit check also turns away signs, as in "-4".
        if (value.empty() || value.size() > 9 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
          return -1;
        }
        return std::stol(value);
      }
    }
    if (end == std::string_view::npos) break;
    headers.remove_prefix(end + 1);
  }
  return 0;
}

// Only the title is escaped here. `content` goes in as markup, so callers must escape any outside
// text they put into it.
std::string Page(const std::string& title, const std::string& content) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
         HtmlEscape(title) + "</title></head>\n<body>\n<h1>" + HtmlEscape(title) +
         "</h1>\n" + content + "</body></html>\n";
}

}  // namespace

BuiltinWebInterface::BuiltinWebInterface(FirmwareProfile profile, EventSink sink)
    : m_profile(std::move(profile)), m_sink(std::move(sink)) {}

bool BuiltinWebInterface::Deliver(const char* data, size_t length) {
  if (m_answered) return true;  // the rest of a request already answered
  m_request.append(data, length);
  TryAnswer();
  return true;
}

long BuiltinWebInterface::Collect(char* dest, size_t capacity) {
  size_t left = m_answer.size() - m_collected;
  // Zero asks the caller to try again later, while -1 ends the conversation. A 10-byte answer read
  // with capacity 7 gives 7, 3 and then -1.
  if (left == 0) return m_answered ? -1 : 0;
  size_t count = std::min(left, capacity);
  std::memcpy(dest, m_answer.data() + m_collected, count);
  m_collected += count;
  return static_cast<long>(count);
}

void BuiltinWebInterface::TryAnswer() {
  size_t separator = 0;
  size_t end = HeaderEnd(m_request, &separator);
  if (end == std::string::npos) {
    // This is checked after each piece, so a client that never sends the blank line cannot make
    // the buffer grow without end.
    if (m_request.size() > kMaxHeaderBytes) {
      Answer(431, "Request Header Fields Too Large", Page("Request too large", ""));
    }
    return;
  }
  RequestHead head;
  size_t lineEnd = m_request.find('\n');
  if (!ParseRequestLine(std::string_view(m_request).substr(0, lineEnd), &head)) {
    Answer(400, "Bad Request", Page("Bad request", ""));
    return;
  }
  // Without header lines the blank line's CR ends the request line, and
  // the header block is empty (not everything after it).
  head.headers = std::string_view(m_request).substr(lineEnd + 1,
                                                   end > lineEnd ? end - lineEnd : 0);
  // In "GET / HTTP/1.0" followed by two CRLFs, the headers end at 14 and the body starts at 14 + 4
  // = 18.
  head.bodyStart = end + separator;
  // Only POST has its length read. Other methods count as having no body and are answered as soon
  // as the headers end.
  long bodyLength = head.method == "POST" ? ContentLength(head.headers) : 0;
  if (bodyLength < 0) {
    Answer(400, "Bad Request", Page("Bad request", ""));
    return;
  }
  // The announced length is judged before the body arrives, so a request for 9000 bytes is refused
  // against the limit of 8192 without buffering them.
  if (static_cast<size_t>(bodyLength) > kMaxBodyBytes) {
    Answer(413, "Payload Too Large", Page("Request too large", ""));
    return;
  }
  // The body is still incomplete; the next Deliver parses again from the start. Surplus bytes do
  // not hold up the answer.
  if (m_request.size() < head.bodyStart + static_cast<size_t>(bodyLength)) return;

  // Without a '?' the find gives npos and substr keeps the whole target. "/event?level=I" splits
  // into the path "/event" and the form "level=I".
  std::string path = head.target.substr(0, head.target.find('?'));
  size_t query = head.target.find('?');
  bool readOnly = head.method == "GET" || head.method == "HEAD";
  if ((path == "/" || path == "/index.html") && readOnly) {
    Answer(200, "OK", StatusPage());
  } else if (path == "/event" && (head.method == "GET" || head.method == "POST")) {
    // The form is copied out of the request here, before Answer clears it.
    std::string form = head.method == "POST"
                           ? m_request.substr(head.bodyStart, static_cast<size_t>(bodyLength))
                           : (query == std::string::npos ? "" : head.target.substr(query + 1));
    int status = 200;
    std::string body = RaiseEvent(form, &status);
    Answer(status, status == 200 ? "OK" : "Bad Request", body);
  } else if (path == "/" || path == "/index.html" || path == "/event") {
    Answer(405, "Method Not Allowed", Page("Method not allowed", ""));
  } else {
    Answer(404, "Not Found", Page("Not found", ""));
  }
  // The answer is built as for GET and then cut after its blank line, so Content-Length still
  // gives the size of the page that was left out. This happens before Collect can see the answer.
  if (head.method == "HEAD") {
    m_answer.resize(m_answer.find("\r\n\r\n") + 4);
  }
}

void BuiltinWebInterface::Answer(int status, const std::string& reason,
                                 const std::string& body) {
  // Content-Length counts the bytes of `body`, so the body must be final when it is passed in.
  m_answer = "HTTP/1.0 " + std::to_string(status) + " " + reason +
            "\r\nServer: QV-RAID firmware\r\nContent-Type: text/html; charset=utf-8"
            "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
  m_answered = true;
  m_request.clear();
}

// Every text from the profile is escaped, while numbers go in directly because to_string yields no
// markup. The form's maxlength comes from the same constant that RaiseEvent checks.
std::string BuiltinWebInterface::StatusPage() const {
  std::string content = "<p>Model: <b id=\"model\">" + HtmlEscape(m_profile.model) +
                        "</b>, firmware " + HtmlEscape(m_profile.firmware) + "</p>\n";
  content += "<h2>Volumes</h2>\n<table id=\"volumes\">\n"
             "<tr><th>Name</th><th>Level</th><th>Size (GiB)</th><th>State</th></tr>\n";
  for (const auto& volume : m_profile.volumes) {
    content += "<tr><td>" + HtmlEscape(volume.name) + "</td><td>" +
               HtmlEscape(volume.level) + "</td><td>" + std::to_string(volume.sizeGiB) +
               "</td><td>" + HtmlEscape(volume.state) + "</td></tr>\n";
  }
  content += "</table>\n<h2>Disks</h2>\n<table id=\"disks\">\n"
             "<tr><th>Slot</th><th>Model</th><th>Size (GiB)</th><th>State</th></tr>\n";
  for (const auto& disk : m_profile.disks) {
    content += "<tr><td>" + std::to_string(disk.slot) + "</td><td>" +
               HtmlEscape(disk.model) + "</td><td>" + std::to_string(disk.sizeGiB) +
               "</td><td>" + HtmlEscape(disk.state) + "</td></tr>\n";
  }
  content +=
      "</table>\n<h2>Raise an event</h2>\n"
      "<form method=\"POST\" action=\"/event\">\n"
      "<select name=\"level\"><option value=\"I\">Information</option>"
      "<option value=\"W\">Warning</option><option value=\"E\">Error</option></select>\n"
      "<input type=\"text\" name=\"text\" maxlength=\"" + std::to_string(kMaxEventText) +
      "\">\n<input type=\"submit\" value=\"Raise\">\n</form>\n";
  return Page(m_profile.model, content);
}

std::string BuiltinWebInterface::RaiseEvent(const std::string& form, int* status) {
  std::optional<std::string> level = FindFormField(form, "level");
  std::optional<std::string> text = FindFormField(form, "text");
  // Trimming comes before the checks, so a text of blanks alone counts as empty and the sink gets
  // the trimmed text.
  if (text) TrimBlanks(*text);
  bool levelOk = level && level->size() == 1 && std::strchr("IWE", (*level)[0]);
  bool textOk = text && !text->empty() && text->size() <= kMaxEventText &&
                text->find('\0') == std::string::npos;
  if (!levelOk || !textOk) {
    *status = 400;
    return Page("Event not raised",
                "<p id=\"result\">The event needs a level (I, W or E) and a text of 1 to " +
                    std::to_string(kMaxEventText) + " characters.</p>\n");
  }
  // The sink may be unset. It is called only after both fields have passed, so a refused form
  // raises nothing.
  if (m_sink) m_sink((*level)[0], *text);
  return Page("Event raised", "<p id=\"result\">Queued " + HtmlEscape(*level) + ": " +
                                  HtmlEscape(*text) + "</p>\n<p><a href=\"/\">Back</a></p>\n");
}

}  // namespace qv
