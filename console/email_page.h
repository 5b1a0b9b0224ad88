#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/page_document.h"
#include "mail/mail_message.h"
#include "mail/send_mail.h"
#include "mail/smtp_settings.h"
#include "web/http_request.h"

namespace qv {

class MailNotifier;

inline constexpr char kEmailParameterError[] = "Parameter error.";
inline constexpr char kEmailPortMessage[] = "Port number should be in the range 1 to 65535.";
inline constexpr char kEmailSaveFailed[] = "Failed to save SMTP server setting.";
inline constexpr char kEmailNameMessage[] =
    "Name can only contain ''-'',''_'',letters and numbers.";
inline constexpr char kEmailAddFailed[] = "Failed to add new recipient.";
// "%s" is the address that could not be deleted.
inline constexpr char kEmailDeleteFailed[] = "Failed to delete recipient '%s'.";
inline constexpr char kEmailTestSent[] = "Test e-mail sent.";
inline constexpr char kEmailSmtpSaved[] = "SMTP settings saved.";
inline constexpr char kEmailRecipientAdded[] = "Recipient added.";
inline constexpr char kEmailRecipientDeleted[] = "Recipient deleted.";
inline constexpr char kEmailLevelsChanged[] = "Recipient levels changed.";
inline constexpr char kEmailTryingNow[] = "The queued e-mail alerts are being sent now.";
// "%s" is the address that is listed already.
inline constexpr char kEmailDuplicate[] = "The address '%s' is listed already.";
// "%s" is the address whose levels could not be changed.
inline constexpr char kEmailLevelsFailed[] = "Failed to change the levels of recipient '%s'.";
inline constexpr char kEmailTestBusy[] =
    "A test e-mail is being sent already; try again once it has gone.";

// The "func" values of the test button, of a recipient's levels changed in
// place and of the queue's "try now" button; not names of the CGI table.
inline constexpr char kTestEmailFunc[] = "TestEmail";
inline constexpr char kSetLevelsFunc[] = "SetRecipientLevels";
inline constexpr char kTryNowFunc[] = "TryMailNow";
// The subject of the test e-mail is the notifications' default subject with
// this suffix, so that it is told apart from an event mail.
inline constexpr char kTestEmailSubject[] = "corvane tech raid system information (test e-mail)";
inline constexpr char kTestEmailBody[] =
    "This is a test e-mail of the QVR Inband Management Server.\r\n"
    "The SMTP settings of the web console delivered it to every recipient.";

// The e-mail page ("email.cgi"): shows the SMTP settings (never the
// password) and the recipients of the e-mail settings file, and changes them
// through the MailNotifier:
//   func=SetSmtp          smtpadd, fromadd, lognamedd, passdd (empty: the
//                         stored password is kept), [clearpass] (removes it),
//                         [port], [enable], [tls: auto|starttls|implicit|off],
//                         [allowplainbox [allowplain]] (plain-text PLAIN and
//                         LOGIN allowed; kept as stored without the box)
//   func=AddRecipient     email, name, check_info/check_warn/check_error
//   func=DeleteRecipient  every parameter whose name holds "check_" names an
//                         address to delete, in name order
//   func=SetRecipientLevels  email, check_info/check_warn/check_error
//   func=TestEmail        (POST only) sends one test message to every
//                         recipient, whatever their levels, and shows how it
//                         went; after a success the queue is sent at once
//   func=TryMailNow       (POST only) sends the queued alerts at once
// Anything else only shows the page, with the queue of alerts not yet
// delivered. A change adds one message: its confirmation, or its error
// (and then saves nothing more).
//
// Threading: called under the CGI lock, one request at a time, except
// PrepareTestEmail, which runs outside every console lock (and may run on
// several threads at once); the MailNotifier has its own lock. A test
// e-mail blocks the calling thread for the whole SMTP session; only one is
// sent at a time, and one asked for meanwhile is refused with
// kEmailTestBusy.
class EmailPage {
 public:
  using MailSender = std::function<int(const SmtpSettings&, const std::vector<MailRecipient>&,
                                       const MailMessage&, SmtpOutcome*)>;

  // `mail` (not owned) must outlive the page. `sender` sends the test
  // e-mail; SendMail when empty.
  explicit EmailPage(MailNotifier& mail, MailSender sender = {});

  std::unique_ptr<PageDocument> BuildEmailPage(const HttpRequest& request);
  // Whether BuildEmailPage changes something for `request` (a settings or
  // recipient change, or the test e-mail) rather than only showing the page.
  static bool ChangesSomething(const HttpRequest& request);
  std::unique_ptr<PageDocument> ShowEmailPage();
  // `code`: kCgiSetSmtp, kCgiAddRecipient or kCgiDeleteRecipient; any other
  // code is a parameter error.
  std::unique_ptr<PageDocument> ChangeEmailPage(const HttpRequest& request, int code);
  std::unique_ptr<PageDocument> TestEmailPage();
  // For a test e-mail request: sends the test e-mail at once, and yields
  // what builds the page that shows how it went. Empty for every other
  // request. Meant to be called before the console's locks are taken, so
  // that other pages are answered while the mail server is slow.
  std::function<std::unique_ptr<PageDocument>()> PrepareTestEmail(const HttpRequest& request);

 private:
  std::string SetSmtp(const HttpRequest& request);
  std::string AddRecipient(const HttpRequest& request);
  std::string DeleteRecipients(const HttpRequest& request);
  std::string SetRecipientLevels(const HttpRequest& request);
  // The message kind and text of one test e-mail.
  std::pair<int, std::string> SendTestEmail();

  std::unique_ptr<PageDocument> PageWithMessage(const std::pair<int, std::string>& message);

  MailNotifier& m_mail;
  MailSender m_sender;
  std::atomic<bool> m_testRunning{false};  // a test e-mail is being sent
};

// A port or other number of the page: 0 for the empty text and for any
// text that is not digits only; values beyond INT32_MAX saturate there
// (so "4294967321" stays far out of the port range).
int32_t DecToInt(std::string_view text);

// True when every character is 'a'-'z', 'A'-'Z', '0'-'9', '_' or '-'; true
// for the empty text.
bool IsValidName(std::string_view text);

// True when the text holds CR, LF or NUL, any of which could end an SMTP
// command or header line and start another.
bool HoldsLineBreak(std::string_view text);

}  // namespace qv
