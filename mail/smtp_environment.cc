/*
 * Fills an SmtpEnvironment with the machine's sockets, files, host name, mail date and random
 * tokens, and leaves the waits and the cancel flag at their defaults.
 */
#include "mail/smtp_environment.h"

#include "mail/mail_date.h"
#include "mail/random_token.h"
#include "platform/file_system.h"
#include "platform/host_name.h"
#include "platform/local_time.h"
#include "platform/socket_api.h"

namespace qv {
namespace {

std::string CurrentMailDate() {
  std::tm local{};
  long offset = 0;
  // A fixed, well-formed date keeps the header usable when the local time cannot be had.
  if (!GetLocalTime(&local, &offset)) return "Thu, 01 Jan 1970 00:00:00 +0000";
  return FormatMailDate(local, offset);
}

}  // namespace

SmtpEnvironment SmtpEnvironment::System() {
  SmtpEnvironment environment;
  environment.sockets = &SocketApi::System();
  environment.files = &DefaultFileSystem();
  environment.hostName = GetHostName;
  environment.date = CurrentMailDate;
  environment.randomToken = RandomToken;
  return environment;
}

}  // namespace qv
