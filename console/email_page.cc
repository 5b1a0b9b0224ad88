/*
 * Answers the console's e-mail page requests. ChangesSomething picks out, by func and method, the
 * requests that act; the others get a plain page. A change runs first and returns an error text,
 * empty for success. ShowEmailPage then reads settings, recipients and queue afresh from the
 * MailNotifier, so the page shows the state after the change or after its refusal, and the message
 * is added last. Request text is checked for length and content before it is copied into the
 * fixed-size fields of the mail structs. An atomic flag keeps the test e-mail to one at a time.
 */
#include "console/email_page.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/read_decimal.h"
#include "common/trim_blanks.h"
#include "console/cgi_names.h"
#include "mail/mail_notifier.h"
#include "mail/settings_text.h"
#include "mail/smtp_tls_name.h"

namespace qv {
namespace {

constexpr char kPageFile[] = "email.xml";
constexpr char kStylesheet[] = "email.xsl";
constexpr char kTitle[] = "EMAIL Management";

constexpr std::size_t kMaxSettingText = 63;
constexpr std::size_t kMaxAddress = 127;
constexpr uint8_t kAllLevels = 1 | 2 | 4;

struct LevelElement {
  uint8_t bit;
  const char* name;
  const char* text;
};
constexpr LevelElement kLevelElements[] = {
    {1, "information", " Information"},
    {2, "warning", " Warning"},
    {4, "error", " Error"},
};

// Copies `text` (already known to fit) into a NUL-terminated field.
template <std::size_t N>
void CopyField(const std::string& text, char (&field)[N]) {
  // The bound stands behind the callers' own length checks: with a 64-byte field, 70 characters
  // would be cut to 63 and still leave room for the terminator, which memcpy does not bring along.
  const std::size_t count = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), count);
  field[count] = '\0';
}

// The value of a required text parameter that goes into an SMTP line:
// false when it is missing, longer than `limit` or holds a line break.
bool ReadLineParameter(const HttpRequest& request, const char* name, std::size_t limit,
                       std::string& value) {
  return request.GetParameter(name, value) && value.size() <= limit && !HoldsLineBreak(value);
}

bool HasParameter(const HttpRequest& request, const char* name) {
  return request.m_params.count(name) != 0;
}

// Builds the level mask from the boxes: check_info with check_error gives 1 | 4 = 5. Zero means
// that no box was ticked, which both callers refuse.
uint8_t RequestedLevels(const HttpRequest& request) {
  uint8_t level = 0;
  if (HasParameter(request, "check_info")) level |= 1;
  if (HasParameter(request, "check_warn")) level |= 2;
  if (HasParameter(request, "check_error")) level |= 4;
  return level;
}

void AppendLevelElements(TiXmlElement* parent, uint8_t level) {
  for (const LevelElement& element : kLevelElements) {
    if ((level & element.bit) != 0) {
      PageDocument::AppendTextElement(parent, element.name, element.text);
    }
  }
}

void AppendSmtp(TiXmlElement* setting, const SmtpSettings& smtp) {
  TiXmlElement* element = PageDocument::AppendElement(setting, "smtp");
  // The stored bit says off and the attribute says on, hence the swap: byAuth 3, a login with
  // notification off, gives 0 here.
  element->SetAttribute("enabled", (smtp.byAuth & kSmtpNotificationOff) != 0 ? "0" : "1");
  PageDocument::AppendTextElement(element, "server", std::string(FieldText(smtp.szSMTPServer)));
  PageDocument::AppendTextElement(element, "from", std::string(FieldText(smtp.szMailFrom)));
  PageDocument::AppendTextElement(element, "logname", std::string(FieldText(smtp.szLoginName)));
  PageDocument::AppendTextElement(element, "port", std::to_string(smtp.uPort));
  PageDocument::AppendTextElement(element, "tls", SmtpTlsName(smtp.tls));
  // Whether a password is stored, never the password.
  PageDocument::AppendTextElement(element, "passwordstored", smtp.szPassword[0] != 0 ? "1" : "0");
  PageDocument::AppendTextElement(element, "allowplaintext", smtp.allowPlainText ? "1" : "0");
  if (smtp.subjectLevelTag) PageDocument::AppendTextElement(element, "subjectleveltag", "1");
}

// "YYYY-MM-DD hh:mm:ss UTC" of seconds since 1970.
std::string UtcText(int64_t seconds) {
  const std::chrono::sys_seconds time{std::chrono::seconds(seconds)};
  // floor, not a truncating cast, keeps the clock part from going negative: -1 gives 23:59:59 of
  // the day before. 1800000000 is 20833 days and 28800 seconds, printed as 2027-01-15 08:00:00
  // UTC.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock{time - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// The alerts not yet delivered: how many, how the last try went and when
// the next one comes.
void AppendQueue(TiXmlElement* setting, const MailQueueStatus& status) {
  TiXmlElement* queue = PageDocument::AppendElement(setting, "queue");
  PageDocument::AppendTextElement(queue, "waiting", std::to_string(status.waiting));
  if (status.lastAttemptAt != 0) {
    PageDocument::AppendTextElement(queue, "lastattempt", UtcText(status.lastAttemptAt));
    PageDocument::AppendTextElement(queue, "lastresult", status.lastFailed ? "failed" : "delivered");
    if (status.lastFailed) PageDocument::AppendTextElement(queue, "lastcause", status.lastCause);
  }
  if (status.waiting != 0 && status.nextAttemptAt != 0) {
    PageDocument::AppendTextElement(queue, "nextattempt", UtcText(status.nextAttemptAt));
    if (status.waitsForSettings) PageDocument::AppendElement(queue, "orsettingschange");
  }
}

// `format` with its one "%s" replaced by `value`, which is text, never a
// format.
std::string WithValue(std::string_view format, const std::string& value) {
  // The format must hold "%s", as the three messages passed here do; without it, at + 2 would wrap
  // around to 1. The value is inserted and not scanned, so "50%s%n" appears as it was sent.
  const std::size_t at = format.find("%s");
  return std::string(format.substr(0, at)) + value + std::string(format.substr(at + 2));
}

void AppendRecipients(TiXmlElement* setting, const std::vector<MailRecipient>& recipients) {
  TiXmlElement* list = PageDocument::AppendElement(setting, "recipients");
  for (const MailRecipient& recipient : recipients) {
    TiXmlElement* element = PageDocument::AppendElement(list, "recipient");
    PageDocument::AppendTextElement(element, "email",
                                    std::string(FieldText(recipient.szMailAddress)));
    PageDocument::AppendTextElement(element, "name", std::string(FieldText(recipient.szName)));
    AppendLevelElements(element, recipient.byLevel);
  }
}

}  // namespace

int32_t DecToInt(std::string_view text) {
  const DecimalDigits digits = ReadDecimalDigits(text);
  // Fewer digits read than characters given means that something else is in the text: "2a" has one
  // digit in two characters and becomes 0. SetSmtp refuses 0 along with the other values below 1,
  // so an unreadable port needs no error of its own.
  if (digits.length != text.size()) return 0;
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  // The clamp must come before the cast: narrowed directly, 4294967321 would become 25 and pass
  // for a port, while clamped it is 2147483647.
  return static_cast<int32_t>(std::min(digits.value, kMax));
}

bool IsValidName(std::string_view text) {
  // Plain ranges keep the answer free of the locale, and the bytes of a non-ASCII letter fall
  // outside all of them, whether char is signed or not.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

bool HoldsLineBreak(std::string_view text) {
  // The length is spelled out because a view made from the literal alone would end at the NUL and
  // not search for it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

EmailPage::EmailPage(MailNotifier& mail, MailSender sender)
    : m_mail(mail), m_sender(std::move(sender)) {
  if (!m_sender) {
    m_sender = [](const SmtpSettings& settings, const std::vector<MailRecipient>& recipients,
                  const MailMessage& message, SmtpOutcome* outcome) {
      return SendMail(settings, recipients, message, outcome);
    };
  }
}

std::unique_ptr<PageDocument> EmailPage::BuildEmailPage(const HttpRequest& request) {
  // This gate also carries the POST rule: below, TestEmail and TryMailNow are matched without
  // another look at the method, so they must stay behind it.
  if (!ChangesSomething(request)) return ShowEmailPage();
  std::string func;
  request.GetParameter("func", func);
  if (func == kTestEmailFunc) return TestEmailPage();
  if (func == kTryNowFunc) {
    m_mail.TryNow();
    return PageWithMessage({kMessageInfo, kEmailTryingNow});
  }
  if (func == kSetLevelsFunc) {
    const std::string errorText = SetRecipientLevels(request);
    if (!errorText.empty()) return PageWithMessage({kMessageError, errorText});
    return PageWithMessage({kMessageInfo, kEmailLevelsChanged});
  }
  // The code here is one of the three that ChangesSomething accepts; the default case in
  // ChangeEmailPage serves direct callers.
  return ChangeEmailPage(request, LookupCgiCode(func));
}

bool EmailPage::ChangesSomething(const HttpRequest& request) {
  std::string func;
  request.GetParameter("func", func);
  // Sending mail is an effect outside this machine: only a form's POST does
  // it, never a followed or prefetched link.
  if (func == kTestEmailFunc || func == kTryNowFunc) return request.m_method == kMethodPost;
  if (func == kSetLevelsFunc) return true;
  const int code = LookupCgiCode(func);
  return code == kCgiSetSmtp || code == kCgiAddRecipient || code == kCgiDeleteRecipient;
}

std::unique_ptr<PageDocument> EmailPage::ShowEmailPage() {
  auto page = std::make_unique<PageDocument>(kPageFile);
  page->AddStylesheet(kStylesheet);
  TiXmlElement* root = page->CreateRoot(kPageRootName);
  page->SetTitle(kTitle);
  TiXmlElement* setting = PageDocument::AppendElement(root, "setting");

  SmtpSettings smtp;
  if (m_mail.LoadSmtpSettings(&smtp)) AppendSmtp(setting, smtp);
  std::vector<MailRecipient> recipients;
  if (!m_mail.ListRecipients(&recipients)) recipients.clear();
  AppendRecipients(setting, recipients);
  AppendQueue(setting, m_mail.QueueStatus());
  return page;
}

std::unique_ptr<PageDocument> EmailPage::ChangeEmailPage(const HttpRequest& request, int code) {
  std::string errorText;
  const char* confirmation = "";
  switch (code) {
    case kCgiSetSmtp:
      errorText = SetSmtp(request);
      confirmation = kEmailSmtpSaved;
      break;
    case kCgiAddRecipient:
      errorText = AddRecipient(request);
      confirmation = kEmailRecipientAdded;
      break;
    case kCgiDeleteRecipient:
      errorText = DeleteRecipients(request);
      // A form with no box ticked deletes nothing and says nothing.
      if (std::any_of(request.m_params.begin(), request.m_params.end(),
                      [](const auto& p) { return p.first.find("check_") != std::string::npos; })) {
        confirmation = kEmailRecipientDeleted;
      }
      break;
    default:
      errorText = kEmailParameterError;
      break;
  }
  // Must follow the switch: the page reads the stored state, and built earlier it would show the
  // settings from before the change.
  std::unique_ptr<PageDocument> page = ShowEmailPage();
  if (errorText.empty()) {
    if (confirmation[0] != '\0') page->AddMessage(kMessageInfo, confirmation);
  } else {
    page->AddMessage(kMessageError, errorText);
  }
  return page;
}

std::unique_ptr<PageDocument> EmailPage::TestEmailPage() {
  return PageWithMessage(SendTestEmail());
}

std::unique_ptr<PageDocument> EmailPage::PageWithMessage(
    const std::pair<int, std::string>& message) {
  std::unique_ptr<PageDocument> page = ShowEmailPage();
  page->AddMessage(message.first, message.second);
  return page;
}

std::function<std::unique_ptr<PageDocument>()> EmailPage::PrepareTestEmail(
    const HttpRequest& request) {
  std::string func;
  request.GetParameter("func", func);
  if (func != kTestEmailFunc || request.m_method != kMethodPost) return {};
  // The capture's initialiser runs SendTestEmail here, on the calling thread; the returned
  // function holds the message and builds the page when called. It keeps this, so the page object
  // must outlive it.
  return [this, message = SendTestEmail()] { return PageWithMessage(message); };
}

// The page's fields replace the stored ones; what the page does not show
// (the transport security details) is kept from the file.
std::string EmailPage::SetSmtp(const HttpRequest& request) {
  SmtpSettings smtp;
  m_mail.LoadSmtpSettings(&smtp);  // a missing file keeps the defaults
  std::string value;
  if (!ReadLineParameter(request, "smtpadd", kMaxSettingText, value)) return kEmailParameterError;
  CopyField(value, smtp.szSMTPServer);
  if (!ReadLineParameter(request, "fromadd", kMaxSettingText, value)) return kEmailParameterError;
  CopyField(value, smtp.szMailFrom);
  if (!ReadLineParameter(request, "lognamedd", kMaxSettingText, value)) {
    return kEmailParameterError;
  }
  // Assigned rather than or-ed, which drops a stored off bit; the bit comes back below when enable
  // is missing. Login "ann" without enable ends as 1 | 2 = 3.
  smtp.byAuth = value.empty() ? 0 : kSmtpAuthenticate;
  CopyField(value, smtp.szLoginName);
  // The password only ever travels base64-encoded or hashed. An empty field
  // keeps the stored one (the page never shows it); the box removes it.
  if (!request.GetParameter("passdd", value) || value.size() > kMaxSettingText) {
    return kEmailParameterError;
  }
  // Tested first, so the box wins over a password typed in the same form. With neither, the
  // password loaded from the file stays.
  if (HasParameter(request, "clearpass")) {
    CopyField(std::string(), smtp.szPassword);
  } else if (!value.empty()) {
    CopyField(value, smtp.szPassword);
  }
  smtp.uPort = 0;
  if (request.GetParameter("port", value)) {
    const int32_t port = DecToInt(value);
    if (port < 1 || port > 65535) return kEmailPortMessage;
    smtp.uPort = static_cast<uint16_t>(port);
  }
  if (!HasParameter(request, "enable")) smtp.byAuth |= kSmtpNotificationOff;
  smtp.subjectLevelTag = HasParameter(request, "subjectleveltag");
  smtp.byAuthType = 0;
  if (request.GetParameter("tls", value) && !ParseSmtpTls(value, &smtp.tls)) {
    return kEmailParameterError;
  }
  // Only a form that shows the box says whether it is ticked.
  if (HasParameter(request, "allowplainbox")) smtp.allowPlainText = HasParameter(request, "allowplain");
  // The one write of this method. Each refusal above returns with nothing but the local copy
  // altered, so a bad field leaves the stored settings alone.
  if (!m_mail.SaveSmtpSettings(smtp)) return kEmailSaveFailed;
  return {};
}

std::string EmailPage::AddRecipient(const HttpRequest& request) {
  MailRecipient recipient;
  std::string value;
  if (!ReadLineParameter(request, "email", kMaxAddress, value)) return kEmailParameterError;
  CopyField(value, recipient.szMailAddress);
  std::string name;
  if (!request.GetParameter("name", name) || HoldsLineBreak(name)) return kEmailParameterError;
  // Measured before trimming, so 63 letters and a blank count as 64 and are refused although the
  // trimmed name would fit. The limit is applied after IsValidName, which is why 70 dots get the
  // message about characters.
  const std::size_t receivedLength = name.size();
  TrimBlanks(name);
  if (!IsValidName(name)) return kEmailNameMessage;
  if (receivedLength > kMaxSettingText) return kEmailParameterError;
  CopyField(name, recipient.szName);
  recipient.byLevel = RequestedLevels(request);
  if (recipient.byLevel == 0) return kEmailParameterError;
  std::vector<MailRecipient> listed;
  m_mail.ListRecipients(&listed);
  for (const MailRecipient& other : listed) {
    if (FieldText(other.szMailAddress) == FieldText(recipient.szMailAddress)) {
      return WithValue(kEmailDuplicate, value);
    }
  }
  if (!m_mail.AddRecipient(recipient)) return kEmailAddFailed;
  return {};
}

std::string EmailPage::SetRecipientLevels(const HttpRequest& request) {
  std::string address;
  if (!ReadLineParameter(request, "email", kMaxAddress, address)) return kEmailParameterError;
  const uint8_t level = RequestedLevels(request);
  if (level == 0) return kEmailParameterError;
  // The new mask replaces the old one: a recipient with 4 for whom information and warning are
  // sent ends with 3, not 7.
  if (!m_mail.SetRecipientLevel(address, level)) return WithValue(kEmailLevelsFailed, address);
  return {};
}

// In name order; a failure stops, and what was deleted before stays deleted.
std::string EmailPage::DeleteRecipients(const HttpRequest& request) {
  // The parameters come sorted as text, so check_10 is handled before check_2. The match may lie
  // anywhere in the name, which lets xcheck_y count too.
  for (const auto& [name, value] : request.m_params) {
    if (name.find("check_") == std::string::npos) continue;
    if (value.size() > kMaxAddress) return kEmailParameterError;
    if (!m_mail.DeleteRecipient(value)) return WithValue(kEmailDeleteFailed, value);
  }
  return {};
}

std::pair<int, std::string> EmailPage::SendTestEmail() {
  bool idle = false;
  // Takes the flag in one step, so of two threads one gets through. The loser returns before the
  // guard below exists and so cannot clear the winner's flag.
  if (!m_testRunning.compare_exchange_strong(idle, true)) return {kMessageError, kEmailTestBusy};
  // Clears the flag on each way out, the early returns and an exception included; left set, it
  // would refuse every later test.
  struct Done {
    std::atomic<bool>& running;
    ~Done() { running.store(false); }
  } done{m_testRunning};
  constexpr char kFailed[] = "Failed to send test e-mail: ";
  SmtpSettings smtp;
  if (!m_mail.LoadSmtpSettings(&smtp)) {
    return {kMessageError, std::string(kFailed) + "there are no SMTP server settings."};
  }
  std::vector<MailRecipient> recipients;
  if (!m_mail.ListRecipients(&recipients) || recipients.empty()) {
    return {kMessageError, std::string(kFailed) + "there are no recipients."};
  }
  // Every recipient gets the test, whatever levels they chose.
  for (MailRecipient& recipient : recipients) recipient.byLevel = kAllLevels;
  MailMessage message;
  // Bit 1 is part of the 7 given to each recipient above, so nobody is passed over for their
  // level. The levels were changed in the local list and are not stored.
  message.levelBit = 1;
  message.subject = kTestEmailSubject;
  message.body = kTestEmailBody;
  SmtpOutcome outcome;
  const int result = m_sender(smtp, recipients, message, &outcome);
  if (result != 0) return {kMessageError, std::string(kFailed) + outcome.summary};
  // The settings work: what waits in the queue goes now.
  m_mail.TryNow();
  if (outcome.summary.empty()) return {kMessageInfo, kEmailTestSent};
  return {kMessageInfo, std::string(kEmailTestSent) + " " + outcome.summary};
}

}  // namespace qv
