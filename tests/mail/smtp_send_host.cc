// Sends one message with SendMail as the notifier would, for the tests that
// run it against a real mail server. Prints the result code and the
// session's outcome line.
//
//   smtp_send_host --server S --port N --from F [--login L] [--auth]
//                  [--tls off|auto|starttls|implicit] [--ca FILE] [--allow-plain]
//                  [--level BIT] [--controller N] [--subject S] [--body-file F]
//                  --rcpt ADDRESS NAME LEVEL ...
// The password comes from the environment variable SMTP_HOST_PASSWORD.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mail/send_mail.h"
#include "mail/smtp_settings.h"

namespace {

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::strncpy(field, text.c_str(), N - 1);
}

qv::SmtpTls TlsMode(const std::string& name) {
  if (name == "off") return qv::SmtpTls::kOff;
  if (name == "starttls") return qv::SmtpTls::kStartTls;
  if (name == "implicit") return qv::SmtpTls::kImplicit;
  return qv::SmtpTls::kAuto;
}

}  // namespace

int main(int argc, char** argv) {
  qv::SmtpSettings settings;
  std::vector<qv::MailRecipient> recipients;
  qv::MailMessage message;
  message.levelBit = 4;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (option == "--server") Put(settings.szSMTPServer, next());
    else if (option == "--port") settings.uPort = static_cast<uint16_t>(std::atoi(next().c_str()));
    else if (option == "--from") Put(settings.szMailFrom, next());
    else if (option == "--login") Put(settings.szLoginName, next());
    else if (option == "--auth") settings.byAuth = qv::kSmtpAuthenticate;
    else if (option == "--tls") settings.tls = TlsMode(next());
    else if (option == "--ca") Put(settings.szCaFile, next());
    else if (option == "--allow-plain") settings.allowPlainText = true;
    else if (option == "--level") message.levelBit = static_cast<uint8_t>(std::atoi(next().c_str()));
    else if (option == "--controller") message.controller = static_cast<uint32_t>(std::atoi(next().c_str()));
    else if (option == "--subject") message.subject = next();
    else if (option == "--body-file") {
      std::ifstream file(next(), std::ios::binary);
      std::stringstream body;
      body << file.rdbuf();
      message.body = body.str();
    } else if (option == "--rcpt") {
      qv::MailRecipient recipient;
      Put(recipient.szMailAddress, next());
      Put(recipient.szName, next());
      recipient.byLevel = static_cast<uint8_t>(std::atoi(next().c_str()));
      recipients.push_back(recipient);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (const char* password = std::getenv("SMTP_HOST_PASSWORD")) Put(settings.szPassword, password);
  qv::SmtpOutcome outcome;
  qv::SendMail(settings, recipients, message, &outcome);
  std::printf("result=0x%08X\nsummary=%s\n", static_cast<unsigned>(outcome.result),
              outcome.summary.c_str());
  return 0;
}
