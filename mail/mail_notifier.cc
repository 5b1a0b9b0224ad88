#include "mail/mail_notifier.h"

namespace qv {

MailNotifier::MailNotifier(FileSystem& files, std::string_view keyFolder,
                           std::ostream& log)
    : m_settingsFile(files, keyFolder, log) {}

}  // namespace qv
