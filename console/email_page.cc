#include "console/email_page.h"

#include <algorithm>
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
  element->SetAttribute("enabled", (smtp.byAuth & kSmtpNotificationOff) != 0 ? "0" : "1");
  PageDocument::AppendTextElement(element, "server", std::string(FieldText(smtp.szSMTPServer)));
  PageDocument::AppendTextElement(element, "from", std::string(FieldText(smtp.szMailFrom)));
  PageDocument::AppendTextElement(element, "logname", std::string(FieldText(smtp.szLoginName)));
  PageDocument::AppendTextElement(element, "port", std::to_string(smtp.uPort));
  PageDocument::AppendTextElement(element, "tls", SmtpTlsName(smtp.tls));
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
  if (digits.length != text.size()) return 0;
  constexpr uint64_t kMax = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::min(digits.value, kMax));
}

bool IsValidName(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

bool HoldsLineBreak(std::string_view text) {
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
  if (!ChangesSomething(request)) return ShowEmailPage();
  std::string func;
  request.GetParameter("func", func);
  if (func == kTestEmailFunc) return TestEmailPage();
  return ChangeEmailPage(request, LookupCgiCode(func));
}

bool EmailPage::ChangesSomething(const HttpRequest& request) {
  std::string func;
  request.GetParameter("func", func);
  // Sending mail is an effect outside this machine: only a form's POST does
  // it, never a followed or prefetched link.
  if (func == kTestEmailFunc) return request.m_method == kMethodPost;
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
  return page;
}

std::unique_ptr<PageDocument> EmailPage::ChangeEmailPage(const HttpRequest& request, int code) {
  std::string errorText;
  switch (code) {
    case kCgiSetSmtp:
      errorText = SetSmtp(request);
      break;
    case kCgiAddRecipient:
      errorText = AddRecipient(request);
      break;
    case kCgiDeleteRecipient:
      errorText = DeleteRecipients(request);
      break;
    default:
      errorText = kEmailParameterError;
      break;
  }
  std::unique_ptr<PageDocument> page = ShowEmailPage();
  page->AddMessage(kMessageError, errorText);
  return page;
}

std::unique_ptr<PageDocument> EmailPage::TestEmailPage() {
  return PageWithMessage(SendTestEmail());
}

std::unique_ptr<PageDocument> EmailPage::PageWithMessage(const std::pair<int, std::string>& message) {
  std::unique_ptr<PageDocument> page = ShowEmailPage();
  page->AddMessage(message.first, message.second);
  return page;
}

std::function<std::unique_ptr<PageDocument>()> EmailPage::PrepareTestEmail(
    const HttpRequest& request) {
  std::string func;
  request.GetParameter("func", func);
  if (func != kTestEmailFunc || request.m_method != kMethodPost) return {};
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
  smtp.byAuth = value.empty() ? 0 : kSmtpAuthenticate;
  CopyField(value, smtp.szLoginName);
  // The password only ever travels base64-encoded or hashed.
  if (!request.GetParameter("passdd", value) || value.size() > kMaxSettingText) {
    return kEmailParameterError;
  }
  CopyField(value, smtp.szPassword);
  smtp.uPort = 0;
  if (request.GetParameter("port", value)) {
    const int32_t port = DecToInt(value);
    if (port < 1 || port > 65535) return kEmailPortMessage;
    smtp.uPort = static_cast<uint16_t>(port);
  }
  if (!HasParameter(request, "enable")) smtp.byAuth |= kSmtpNotificationOff;
  smtp.byAuthType = 0;
  if (request.GetParameter("tls", value) && !ParseSmtpTls(value, &smtp.tls)) {
    return kEmailParameterError;
  }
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
  const std::size_t receivedLength = name.size();
  TrimBlanks(name);
  if (!IsValidName(name)) return kEmailNameMessage;
  if (receivedLength > kMaxSettingText) return kEmailParameterError;
  CopyField(name, recipient.szName);
  recipient.byLevel = RequestedLevels(request);
  if (recipient.byLevel == 0) return kEmailParameterError;
  if (!m_mail.AddRecipient(recipient)) return kEmailAddFailed;
  return {};
}

// In name order; a failure stops, and what was deleted before stays deleted.
std::string EmailPage::DeleteRecipients(const HttpRequest& request) {
  for (const auto& [name, value] : request.m_params) {
    if (name.find("check_") == std::string::npos) continue;
    if (value.size() > kMaxAddress) return kEmailParameterError;
    if (!m_mail.DeleteRecipient(value)) {
      // The address is text, never a format.
      const std::string_view format = kEmailDeleteFailed;
      const std::size_t at = format.find("%s");
      return std::string(format.substr(0, at)) + value + std::string(format.substr(at + 2));
    }
  }
  return {};
}

std::pair<int, std::string> EmailPage::SendTestEmail() {
  bool idle = false;
  if (!m_testRunning.compare_exchange_strong(idle, true)) return {kMessageError, kEmailTestBusy};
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
  message.levelBit = 1;
  message.subject = kTestEmailSubject;
  message.body = kTestEmailBody;
  SmtpOutcome outcome;
  const int result = m_sender(smtp, recipients, message, &outcome);
  if (result == 0) return {kMessageInfo, kEmailTestSent};
  return {kMessageError, std::string(kFailed) + outcome.summary};
}

}  // namespace qv
