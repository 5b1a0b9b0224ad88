#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/critical_lock.h"
#include "mail/password_protector.h"
#include "mail/smtp_settings.h"
#include "platform/file_system.h"

class TiXmlDocument;
class TiXmlElement;

namespace qv {

// The e-mail settings file "qvrlbnemail.conf": the SMTP settings and the
// recipients of event mails, as one XML document. Nothing is cached: every
// operation reads the whole file, and every change writes it whole and
// crash-safe (a new file beside it, flushed, renamed over it) with mode 0600,
// because the file holds the sealed SMTP password. A file that exists but
// does not load is never written, so nothing stored in it is lost; a file
// larger than kMaxFileBytes or nested deeper than kMaxDepth counts as one
// that does not load.
//
// Threading: shared by the web console's client threads and the event
// dispatch; every operation holds the object's one recursive lock from
// reading the file until it has written it or given up.
class MailSettingsFile {
 public:
  static constexpr char kFileName[] = "qvrlbnemail.conf";
  static constexpr char kKeyFileName[] = "qvrlbnemail.key";
  // The largest file that is read, far above any real one.
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  // The deepest nesting of elements that is read; the settings use 4.
  static constexpr int kMaxDepth = 32;

  // "<folder>/<name>", whether or not `folder` ends in "/".
  static std::string PathIn(std::string_view folder, std::string_view name);

  // `keyFolder` holds the host key that seals the password (the program's
  // folder in the service); `log` gets the lines about an unusable key.
  MailSettingsFile(FileSystem& files, std::string_view keyFolder,
                   std::ostream& log);
  ~MailSettingsFile();
  MailSettingsFile(const MailSettingsFile&) = delete;
  MailSettingsFile& operator=(const MailSettingsFile&) = delete;

  // The settings file's full path; while it is empty every operation fails.
  void SetFilePath(const std::string& path);

  // Fills `settings` from the file; fields whose elements are missing keep
  // the caller's values. False without a file or without its `root`.
  bool LoadSmtpSettings(SmtpSettings* settings);

  // Writes every settings element, keeping the recipients and anything
  // else the file holds. False, nothing written, when a text cannot be
  // stored: one that is not well-formed UTF-8 or holds a control character
  // other than TAB.
  bool SaveSmtpSettings(const SmtpSettings& settings);

  // Appends every recipient of the file, in file order. False when there
  // is none.
  bool ListRecipients(std::vector<MailRecipient>* recipients);

  // Appends a recipient unless one has exactly the same address. False,
  // nothing written, when the address or the name cannot be stored (as for
  // SaveSmtpSettings).
  bool AddRecipient(const MailRecipient& recipient);

  // Removes the first recipient with exactly this address.
  bool DeleteRecipient(std::string_view address);

  // Gives the first recipient with exactly this address the level bits
  // `level`; false when none is listed.
  bool SetRecipientLevel(std::string_view address, uint8_t level);

 private:
  enum class Purpose { kReading, kChanging };

  bool OpenDocument(Purpose purpose, TiXmlDocument* document);
  bool SaveDocument(const TiXmlDocument& document);
  // Parses `bytes` as the settings file: false for what OpenDocument would
  // refuse (too large or deep, a NUL, a parse error, or a document that
  // does not print back as itself).
  static bool Loads(const std::string& bytes, TiXmlDocument* document);
  static TiXmlElement* RootOf(TiXmlDocument* document, Purpose purpose);
  static TiXmlElement* RecipientsOf(TiXmlElement* root, Purpose purpose);
  // Runs `change` (the list, the recipient) on the first recipient with
  // exactly this address and saves; false when none is listed.
  bool ChangeRecipient(std::string_view address,
                       const std::function<void(TiXmlElement*, TiXmlElement*)>& change);

  CriticalLock m_lock;
  FileSystem& m_files;            // guarded by m_lock
  std::string m_filePath;         // guarded by m_lock
  PasswordProtector m_password;   // guarded by m_lock
};

}  // namespace qv
