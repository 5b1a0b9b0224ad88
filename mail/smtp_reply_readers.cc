/*
 * Turns whole replies from SmtpConnection into what the callers ask: a matching code, the text of
 * a challenge, or the extensions of an EHLO reply. The EHLO text is taken apart line by line and
 * then word by word, as views into the reply, and the flags add up over its lines.
 */
#include "mail/smtp_reply_readers.h"

#include <string_view>

#include "common/equals_ignoring_case.h"

namespace qv {
namespace {

// Counts the whole reply, with code and line end: "334 ", 1017 characters and a line end make 1023
// and pass; one more fails.
constexpr size_t kMaxChallengeBytes = 1024;

// Moves *rest past the word it returns. An empty result means that no word is left, which ends the
// callers' loops.
std::string_view NextWord(std::string_view* rest) {
  size_t start = rest->find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    *rest = {};
    return {};
  }
  size_t end = rest->find_first_of(" \t", start);
  if (end == std::string_view::npos) end = rest->size();
  std::string_view word = rest->substr(start, end - start);
  rest->remove_prefix(end);
  return word;
}

void MarkMechanism(std::string_view word, SmtpExtensions* offered) {
  if (word == "PLAIN") offered->plain = true;
  if (word == "LOGIN") offered->login = true;
  if (word == "CRAM-MD5") offered->cramMd5 = true;
  if (word == "DIGEST-MD5") offered->digestMd5 = true;
}

// One line of the reply after its code and separator.
void ReadExtensionLine(std::string_view line, SmtpExtensions* offered) {
  std::string_view rest = line;
  std::string_view keyword = NextWord(&rest);
  // "AUTH=PLAIN LOGIN" yields PLAIN here; the keyword then becomes "AUTH" so that the loop below
  // takes LOGIN.
  if (keyword.size() > 5 && EqualsIgnoringCase(keyword.substr(0, 5), "AUTH=")) {
    MarkMechanism(keyword.substr(5), offered);
    keyword = "AUTH";
  }
  // STARTTLS counts only when nothing follows it. The keyword is compared first, so an AUTH line
  // loses no word to this check.
  if (EqualsIgnoringCase(keyword, "STARTTLS") && NextWord(&rest).empty()) {
    offered->startTls = true;
  }
  if (!EqualsIgnoringCase(keyword, "AUTH")) return;
  for (std::string_view word = NextWord(&rest); !word.empty(); word = NextWord(&rest)) {
    MarkMechanism(word, offered);
  }
}

}  // namespace

bool ExpectReply(SmtpConnection& connection, int expected) {
  SmtpReply reply;
  return connection.ReadReply(&reply) && reply.code == expected;
}

bool ReadChallenge(SmtpConnection& connection, int expected, std::string* text) {
  text->clear();
  SmtpReply reply;
  if (!connection.ReadReply(&reply)) return false;
  if (reply.text.size() < 4 || reply.text.size() >= kMaxChallengeBytes) return false;
  *text = reply.text.substr(4);
  // The text is already set, so the caller has it even when the code is a different one.
  return reply.code == expected;
}

bool ReadEhloReply(SmtpConnection& connection, int expected, SmtpExtensions* offered) {
  *offered = SmtpExtensions{};
  SmtpReply reply;
  if (!connection.ReadReply(&reply) || reply.code != expected) return false;
  std::string_view rest = reply.text;
  // The first line names the server; the extensions follow it.
  for (bool first = true; !rest.empty(); first = false) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first four characters are the code and its separator; a line with nothing after them
    // offers nothing.
    if (!first && line.size() > 4) ReadExtensionLine(line.substr(4), offered);
  }
  return true;
}

}  // namespace qv
