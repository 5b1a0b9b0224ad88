#pragma once

#include <string>

#include "mail/smtp_connection.h"

namespace qv {

// What a server's EHLO reply offers the client.
struct SmtpExtensions {
  bool plain = false;
  bool login = false;
  bool cramMd5 = false;
  bool digestMd5 = false;
  bool startTls = false;
};

// The three readers through which the session and the AUTH exchanges take
// every reply. Each reads one whole reply (SmtpConnection::ReadReply) and is
// true when its code is `expected`.

bool ExpectReply(SmtpConnection& connection, int expected);

// Also gives the text from the fifth character of the reply on (after the
// code and its separator, line end included). A reply of fewer than 4 or of
// 1024 or more bytes fails.
bool ReadChallenge(SmtpConnection& connection, int expected, std::string* text);

// Also reports the extensions offered. Mechanisms count only as words of an
// AUTH line ("250-AUTH LOGIN PLAIN", or the old "AUTH=" form), compared
// with case, so a host name or a greeting text that happens to contain
// "PLAIN" offers nothing.
bool ReadEhloReply(SmtpConnection& connection, int expected, SmtpExtensions* offered);

}  // namespace qv
