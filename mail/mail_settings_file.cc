#include "mail/mail_settings_file.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "common/is_utf8.h"
#include "common/read_decimal.h"
#include "common/trim_blanks.h"
#include "common/xml_nesting_depth.h"
#include "common/xml_parse_text.h"
#include "mail/smtp_tls_name.h"

namespace qv {
namespace {

constexpr char kRoot[] = "root";
constexpr char kRecipients[] = "Rcpt";
constexpr char kRecipient[] = "recipient";
constexpr char kLevel[] = "byLevel";
constexpr char kAddress[] = "szMailAddress";
constexpr char kName[] = "szName";
constexpr unsigned kFileMode = 0600;  // the file holds the sealed password

// A recipient without a level element receives information events.
constexpr uint8_t kDefaultLevel = 1;

// The element's text: its first child when that is a text node, else the
// empty text (an element without text, or one whose first child is a
// comment or an element that someone wrote there by hand).
std::string TextOf(const TiXmlElement& element) {
  const TiXmlNode* first = element.FirstChild();
  const TiXmlText* text = first != nullptr ? first->ToText() : nullptr;
  return text != nullptr ? text->ValueStr() : std::string();
}

// Copies `text` into a NUL-terminated field, cut to the field's width less
// one, and then before a UTF-8 sequence the cut would split: a field that
// holds part of a character would not be saved again.
template <std::size_t N>
void CopyText(const std::string& text, char (&field)[N]) {
  std::size_t count = std::min(text.size(), N - 1);
  if (count < text.size()) {
    while (count > 0 && (static_cast<unsigned char>(text[count]) & 0xc0) == 0x80) --count;
  }
  std::memcpy(field, text.data(), count);
  field[count] = '\0';
}

// A field's text, never reading past its width less one.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N - 1));
}

template <std::size_t N>
void ReadText(const TiXmlElement& parent, const char* name, char (&field)[N]) {
  if (const TiXmlElement* element = parent.FirstChildElement(name)) {
    CopyText(TextOf(*element), field);
  }
}

// A missing element, a text that is not a number and a number the field
// cannot hold all leave the field unchanged.
template <typename Number>
void ReadNumber(const TiXmlElement& parent, const char* name, Number* field) {
  const TiXmlElement* element = parent.FirstChildElement(name);
  if (element == nullptr) return;
  const LeadingDecimal number = ReadLeadingDecimal(
      TextOf(*element), std::numeric_limits<Number>::max());
  if (number.kind == LeadingDecimal::Kind::kValue) {
    *field = static_cast<Number>(number.value);
  }
}

// Unknown words read as the default, automatic choice.
void ReadTls(const TiXmlElement& parent, SmtpTls* tls) {
  const TiXmlElement* element = parent.FirstChildElement("tls");
  if (element == nullptr) return;
  std::string word = TextOf(*element);
  TrimBlanks(word);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!ParseSmtpTls(word, tls)) *tls = SmtpTls::kAuto;
}

// Only "1" allows plain-text authentication; anything else is the safe "0".
void ReadFlag(const TiXmlElement& parent, const char* name, bool* flag) {
  const TiXmlElement* element = parent.FirstChildElement(name);
  if (element == nullptr) return;
  const LeadingDecimal number = ReadLeadingDecimal(TextOf(*element), 1);
  *flag = number.kind == LeadingDecimal::Kind::kValue && number.value == 1;
}

std::string TlsWord(SmtpTls tls) { return SmtpTlsName(tls); }

// Replaces the text of the named child, or appends the child at the end of
// `parent` when it is missing.
void WriteText(TiXmlElement* parent, const char* name,
               const std::string& value) {
  TiXmlElement* element = parent->FirstChildElement(name);
  if (element == nullptr) {
    element = parent->InsertEndChild(TiXmlElement(name))->ToElement();
  }
  TiXmlNode* first = element->FirstChild();
  TiXmlText* text = first != nullptr ? first->ToText() : nullptr;
  // An empty value is an element without text, which is how it reads back
  // from the file anyway.
  if (value.empty()) {
    if (text != nullptr) element->RemoveChild(text);
    return;
  }
  if (text != nullptr) {
    text->SetValue(value);
    text->SetCDATA(false);
    return;
  }
  // The text goes first: only there does the next reading find it.
  const TiXmlText newText(value);
  if (first != nullptr) {
    element->InsertBeforeChild(first, newText);
  } else {
    element->InsertEndChild(newText);
  }
}

// Whether the file can hold `text` so that it reads back as written: it must
// be well-formed UTF-8 (a text that is not would be written raw and, in a
// file that declares itself and so is read as UTF-8, swallow the markup after
// it: the file would no longer load); it must hold no control character but
// TAB (XML cannot hold the others, not even written as "&#x18;": a strict
// parser refuses the page built from such a file; and line breaks have no
// place in the SMTP lines these values go into).
bool IsStorableText(std::string_view text) {
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t';
  });
  return IsUtf8(text) && !control;
}

bool AllStorable(std::initializer_list<std::string> texts) {
  return std::all_of(texts.begin(), texts.end(),
                     [](const std::string& text) { return IsStorableText(text); });
}

MailRecipient ReadRecipient(const TiXmlElement& element) {
  MailRecipient recipient;
  const TiXmlElement* level = element.FirstChildElement(kLevel);
  if (level == nullptr) {
    recipient.byLevel = kDefaultLevel;
  } else {
    const LeadingDecimal number =
        ReadLeadingDecimal(TextOf(*level), std::numeric_limits<uint8_t>::max());
    if (number.kind == LeadingDecimal::Kind::kValue) {
      recipient.byLevel = static_cast<uint8_t>(number.value);
    } else if (number.kind == LeadingDecimal::Kind::kOutOfRange) {
      // Read as if the level were missing rather than wrapped into 8 bits.
      recipient.byLevel = kDefaultLevel;
    }
  }
  ReadText(element, kAddress, recipient.szMailAddress);
  ReadText(element, kName, recipient.szName);
  return recipient;
}

// Only "recipient" elements are recipients: a comment or another element
// that someone added under "Rcpt" by hand is not an empty recipient.
std::vector<MailRecipient> ReadRecipients(const TiXmlElement& recipients) {
  std::vector<MailRecipient> found;
  for (const TiXmlElement* element = recipients.FirstChildElement(kRecipient);
       element != nullptr; element = element->NextSiblingElement(kRecipient)) {
    found.push_back(ReadRecipient(*element));
  }
  return found;
}

// The address of a recipient element as a listed record holds it; empty
// when the element has no address.
std::string AddressOf(const TiXmlElement& recipient) {
  MailRecipient record;
  ReadText(recipient, kAddress, record.szMailAddress);
  return FieldText(record.szMailAddress);
}

}  // namespace

std::string MailSettingsFile::PathIn(std::string_view folder,
                                     std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

MailSettingsFile::MailSettingsFile(FileSystem& files,
                                   std::string_view keyFolder,
                                   std::ostream& log)
    : m_files(files), m_password(files, PathIn(keyFolder, kKeyFileName), log) {}

MailSettingsFile::~MailSettingsFile() = default;

void MailSettingsFile::SetFilePath(const std::string& path) {
  CriticalLock::Holder hold(m_lock);
  m_filePath = path;
}

bool MailSettingsFile::LoadSmtpSettings(SmtpSettings* settings) {
  CriticalLock::Holder hold(m_lock);
  TiXmlDocument document;
  if (settings == nullptr || !OpenDocument(Purpose::kReading, &document)) {
    return false;
  }
  const TiXmlElement* root = RootOf(&document, Purpose::kReading);
  if (root == nullptr) return false;
  ReadNumber(*root, "byAuthType", &settings->byAuthType);
  ReadNumber(*root, "byAuth", &settings->byAuth);
  ReadNumber(*root, "uPort", &settings->uPort);
  ReadText(*root, "szLoginName", settings->szLoginName);
  ReadText(*root, "szMailFrom", settings->szMailFrom);
  if (const TiXmlElement* password = root->FirstChildElement("szPassword")) {
    CopyText(m_password.Unprotect(TextOf(*password)), settings->szPassword);
  }
  ReadText(*root, "szSMTPServer", settings->szSMTPServer);
  ReadTls(*root, &settings->tls);
  ReadText(*root, "cafile", settings->szCaFile);
  // A file written before the setting existed keeps what it did then:
  // PLAIN and LOGIN without TLS were sent. Files saved since say so.
  if (root->FirstChildElement("allowplaintext") == nullptr) {
    settings->allowPlainText = true;
  } else {
    ReadFlag(*root, "allowplaintext", &settings->allowPlainText);
  }
  return true;
}

bool MailSettingsFile::SaveSmtpSettings(const SmtpSettings& settings) {
  CriticalLock::Holder hold(m_lock);
  if (!AllStorable({FieldText(settings.szLoginName), FieldText(settings.szMailFrom),
                FieldText(settings.szSMTPServer), FieldText(settings.szCaFile)})) {
    return false;
  }
  TiXmlDocument document;
  if (!OpenDocument(Purpose::kChanging, &document)) return false;
  // Without a sealed form the password is not written at all, and so
  // neither is anything else.
  const std::optional<std::string> password =
      m_password.Protect(FieldText(settings.szPassword));
  if (!password) return false;
  TiXmlElement* root = RootOf(&document, Purpose::kChanging);
  WriteText(root, "byAuthType", std::to_string(settings.byAuthType));
  WriteText(root, "byAuth", std::to_string(settings.byAuth));
  WriteText(root, "szLoginName", FieldText(settings.szLoginName));
  WriteText(root, "szMailFrom", FieldText(settings.szMailFrom));
  WriteText(root, "szPassword", *password);
  WriteText(root, "szSMTPServer", FieldText(settings.szSMTPServer));
  WriteText(root, "uPort", std::to_string(settings.uPort));
  WriteText(root, "tls", TlsWord(settings.tls));
  WriteText(root, "cafile", FieldText(settings.szCaFile));
  WriteText(root, "allowplaintext", settings.allowPlainText ? "1" : "0");
  return SaveDocument(document);
}

bool MailSettingsFile::ListRecipients(std::vector<MailRecipient>* recipients) {
  CriticalLock::Holder hold(m_lock);
  TiXmlDocument document;
  if (recipients == nullptr || !OpenDocument(Purpose::kReading, &document)) {
    return false;
  }
  TiXmlElement* root = RootOf(&document, Purpose::kReading);
  TiXmlElement* list =
      root != nullptr ? RecipientsOf(root, Purpose::kReading) : nullptr;
  if (list == nullptr) return false;
  std::vector<MailRecipient> found = ReadRecipients(*list);
  if (found.empty()) return false;
  recipients->insert(recipients->end(), found.begin(), found.end());
  return true;
}

bool MailSettingsFile::AddRecipient(const MailRecipient& recipient) {
  CriticalLock::Holder hold(m_lock);
  if (!AllStorable({FieldText(recipient.szMailAddress), FieldText(recipient.szName)})) return false;
  TiXmlDocument document;
  if (!OpenDocument(Purpose::kChanging, &document)) return false;
  TiXmlElement* list =
      RecipientsOf(RootOf(&document, Purpose::kChanging), Purpose::kChanging);
  const std::string address = FieldText(recipient.szMailAddress);
  for (const MailRecipient& listed : ReadRecipients(*list)) {
    if (FieldText(listed.szMailAddress) == address) return false;
  }
  TiXmlElement entry(kRecipient);
  WriteText(&entry, kLevel, std::to_string(recipient.byLevel));
  WriteText(&entry, kAddress, address);
  WriteText(&entry, kName, FieldText(recipient.szName));
  list->InsertEndChild(entry);
  return SaveDocument(document);
}

bool MailSettingsFile::DeleteRecipient(std::string_view address) {
  return ChangeRecipient(address, [](TiXmlElement* list, TiXmlElement* recipient) {
    list->RemoveChild(recipient);
  });
}

bool MailSettingsFile::SetRecipientLevel(std::string_view address, uint8_t level) {
  return ChangeRecipient(address, [level](TiXmlElement*, TiXmlElement* recipient) {
    // A missing level goes where a recipient written by the program has it:
    // first.
    if (recipient->FirstChildElement(kLevel) == nullptr && recipient->FirstChild() != nullptr) {
      recipient->InsertBeforeChild(recipient->FirstChild(), TiXmlElement(kLevel));
    }
    WriteText(recipient, kLevel, std::to_string(level));
  });
}

bool MailSettingsFile::ChangeRecipient(
    std::string_view address, const std::function<void(TiXmlElement*, TiXmlElement*)>& change) {
  CriticalLock::Holder hold(m_lock);
  TiXmlDocument document;
  if (!OpenDocument(Purpose::kChanging, &document)) return false;
  TiXmlElement* list =
      RecipientsOf(RootOf(&document, Purpose::kChanging), Purpose::kChanging);
  for (TiXmlElement* element = list->FirstChildElement(kRecipient);
       element != nullptr; element = element->NextSiblingElement(kRecipient)) {
    // Compared as listed, so every recipient the page shows can be changed.
    const std::string listed = AddressOf(*element);
    if (!listed.empty() && listed == address) {
      change(list, element);
      return SaveDocument(document);
    }
  }
  return false;
}

// A missing file starts an empty document only for the changing
// operations; a file that exists but cannot be read or parsed fails every
// operation, so that it is never replaced.
bool MailSettingsFile::OpenDocument(Purpose purpose, TiXmlDocument* document) {
  if (m_filePath.empty()) return false;
  if (!m_files.Exists(m_filePath)) return purpose == Purpose::kChanging;
  std::string bytes;
  if (!m_files.ReadRegularFile(m_filePath, kMaxFileBytes, &bytes)) return false;
  return Loads(bytes, document);
}

bool MailSettingsFile::Loads(const std::string& bytes, TiXmlDocument* document) {
  if (bytes.size() > kMaxFileBytes) return false;
  // TinyXML recurses per level of elements: a file nested deeper than any
  // settings file is refused before it is parsed.
  if (XmlNestingDepth(bytes, kMaxDepth) > kMaxDepth) return false;
  // TinyXML parses a C string: whatever follows a NUL would be dropped
  // without an error and lost at the next save.
  if (bytes.find('\0') != std::string::npos) return false;
  document->Parse(XmlParseText(bytes).c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  if (document->Error()) return false;
  // TinyXML accepts some broken files (a malformed declaration) that it then
  // prints back as other text, or as text that no longer parses; a save
  // would replace the settings with that text, so such a file counts as one
  // that does not load.
  TiXmlPrinter printer;
  document->Accept(&printer);
  TiXmlDocument printedBack;
  printedBack.Parse(XmlParseText({printer.CStr(), printer.Size()}).c_str(), nullptr,
                    TIXML_DEFAULT_ENCODING);
  if (printedBack.Error()) return false;
  TiXmlPrinter again;
  printedBack.Accept(&again);
  return std::string_view(printer.CStr(), printer.Size()) ==
         std::string_view(again.CStr(), again.Size());
}

bool MailSettingsFile::SaveDocument(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  document.Accept(&printer);
  const std::string_view text(printer.CStr(), printer.Size());
  // A broken file that still loaded (a malformed declaration) can print, with
  // the change in it, as text that no longer loads: the change would be
  // reported as made and then be lost with every other setting. Nothing is
  // written that the next operation could not read.
  TiXmlDocument readBack;
  if (!Loads(std::string(text), &readBack)) return false;
  return m_files.WriteAtomically(m_filePath, text, kFileMode).IsOk();
}

TiXmlElement* MailSettingsFile::RootOf(TiXmlDocument* document,
                                       Purpose purpose) {
  TiXmlElement* root = document->FirstChildElement(kRoot);
  if (root == nullptr && purpose == Purpose::kChanging) {
    root = document->InsertEndChild(TiXmlElement(kRoot))->ToElement();
  }
  return root;
}

TiXmlElement* MailSettingsFile::RecipientsOf(TiXmlElement* root,
                                             Purpose purpose) {
  TiXmlElement* list = root->FirstChildElement(kRecipients);
  if (list == nullptr && purpose == Purpose::kChanging) {
    list = root->InsertEndChild(TiXmlElement(kRecipients))->ToElement();
  }
  return list;
}

}  // namespace qv
