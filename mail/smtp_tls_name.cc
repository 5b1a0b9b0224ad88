/*
 * Translates the transport security choices to and from text through one table, so both directions
 * agree on each spelling.
 */
#include "mail/smtp_tls_name.h"

namespace qv {
namespace {

struct TlsName {
  SmtpTls tls;
  const char* name;
};
constexpr TlsName kTlsNames[] = {
    {SmtpTls::kAuto, "auto"},
    {SmtpTls::kStartTls, "starttls"},
    {SmtpTls::kImplicit, "implicit"},
    {SmtpTls::kOff, "off"},
};

}  // namespace

bool ParseSmtpTls(std::string_view text, SmtpTls* tls) {
  for (const TlsName& entry : kTlsNames) {
    if (text == entry.name) {
      *tls = entry.tls;
      return true;
    }
  }
  return false;
}

const char* SmtpTlsName(SmtpTls tls) {
  for (const TlsName& entry : kTlsNames) {
    if (entry.tls == tls) return entry.name;
  }
  // A value outside the table, such as one cast from a stray integer, reads as "auto" rather than
  // null.
  return kTlsNames[0].name;
}

}  // namespace qv
