#pragma once

#include <cstdint>

namespace qv {

// How the SMTP session protects its connection.
enum class SmtpTls {
  kAuto,      // STARTTLS when the server offers it
  kStartTls,  // STARTTLS required: no TLS, no mail
  kImplicit,  // TLS from the first byte (port 465)
  kOff,       // never
};

// The SMTP settings record of the e-mail settings file. The texts are
// NUL-terminated and cut to their field's width less one.
//
// Threading: a plain value; each caller works on its own copy.
struct SmtpSettings {
  char szSMTPServer[64] = {};
  uint16_t uPort = 0;
  uint8_t byAuth = 0;      // 1: authenticate; 2: e-mail notification switched off
  uint8_t byAuthType = 0;  // stored and read back, chooses nothing
  char szLoginName[64] = {};
  char szPassword[64] = {};  // in the clear in memory only
  char szMailFrom[64] = {};

  // Transport security, kept in the same file.
  SmtpTls tls = SmtpTls::kAuto;
  char szCaFile[256] = {};      // empty: the system's trust store
  bool allowPlainText = false;  // PLAIN and LOGIN without TLS off loopback
  // An event mail's subject begins with its level: "[Error] ...". Off by
  // default, so that filters on the subject keep working.
  bool subjectLevelTag = false;
};

inline constexpr uint8_t kSmtpAuthenticate = 1;
inline constexpr uint8_t kSmtpNotificationOff = 2;

// One recipient of event mails.
struct MailRecipient {
  char szMailAddress[128] = {};  // identifies the recipient, compared exactly
  char szName[64] = {};          // display name for the To header
  uint8_t byLevel = 0;           // 1 information, 2 warning, 4 error
};

}  // namespace qv
