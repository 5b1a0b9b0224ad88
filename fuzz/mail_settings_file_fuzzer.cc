// The e-mail settings file reader on any file content: loading the
// settings and listing the recipients stay inside their fixed fields, and
// a recipient reported as added is then listed with its level.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mail_settings_file.h"
#include "mail/smtp_settings.h"
#include "testing/memory_file_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  qv::MemoryFileSystem files;
  files.AddFile("/etc/qv/qvrlbnemail.conf", input);
  std::ostringstream log;
  qv::MailSettingsFile file(files, "/etc/qv", log);
  file.SetFilePath("/etc/qv/qvrlbnemail.conf");
  qv::SmtpSettings settings;
  file.LoadSmtpSettings(&settings);
  if (std::memchr(settings.szSMTPServer, 0, sizeof settings.szSMTPServer) == nullptr) std::abort();
  std::vector<qv::MailRecipient> recipients;
  file.ListRecipients(&recipients);
  for (const qv::MailRecipient& one : recipients) {
    if (std::memchr(one.szMailAddress, 0, sizeof one.szMailAddress) == nullptr) std::abort();
    if (std::memchr(one.szName, 0, sizeof one.szName) == nullptr) std::abort();
  }
  qv::MailRecipient added;
  std::strcpy(added.szMailAddress, "fuzz@example.org");
  added.byLevel = 4;
  // A recipient reported as added must be listed afterwards.
  if (file.AddRecipient(added)) {
    recipients.clear();
    const bool listed = file.ListRecipients(&recipients) &&
                        std::any_of(recipients.begin(), recipients.end(), [&](const qv::MailRecipient& one) {
                          return std::strcmp(one.szMailAddress, added.szMailAddress) == 0 &&
                                 one.byLevel == added.byLevel;
                        });
    if (!listed) {
      if (std::getenv("QV_FUZZ_EXPLAIN") != nullptr) {
        std::fprintf(stderr, "written:\n%s\n", files.FileText("/etc/qv/qvrlbnemail.conf").c_str());
      }
      std::abort();
    }
  }
  return 0;
}
