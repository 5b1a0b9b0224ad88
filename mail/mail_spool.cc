#include "mail/mail_spool.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/read_decimal.h"

namespace qv {
namespace {

constexpr std::size_t kSequenceDigits = 20;
constexpr char kMagic[] = "qvmail 1\n";

bool IsMailName(std::string_view name) {
  std::string_view prefix = MailSpool::kPrefix;
  if (name.size() != prefix.size() + kSequenceDigits || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  return ReadDecimalDigits(name.substr(prefix.size())).length == kSequenceDigits;
}

uint64_t SequenceOf(std::string_view name) {
  return ReadDecimalDigits(name.substr(std::string_view(MailSpool::kPrefix).size())).value;
}

std::string NameOf(uint64_t sequence) {
  char digits[kSequenceDigits + 1];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(sequence));
  return std::string(MailSpool::kPrefix) + digits;
}

// Reads "<key> <decimal>\n" at `*at`, moving past it.
bool ReadField(std::string_view bytes, std::size_t* at, std::string_view key, uint64_t* value) {
  std::string_view rest = bytes.substr(*at);
  if (rest.substr(0, key.size()) != key || rest.size() <= key.size() || rest[key.size()] != ' ') {
    return false;
  }
  rest.remove_prefix(key.size() + 1);
  DecimalDigits digits = ReadDecimalDigits(rest);
  if (digits.length == 0 || digits.length >= rest.size() || rest[digits.length] != '\n') {
    return false;
  }
  *value = digits.value;
  *at += key.size() + 1 + digits.length + 1;
  return true;
}

}  // namespace

MailSpool::MailSpool(FileSystem& files, std::string folder, LogLine log, Limits limits,
                     WallClock wallClock)
    : m_files(files),
      m_folder(folder.empty() || folder.back() != '/' ? folder + "/" : folder),
      m_log(std::move(log)),
      m_limits(limits),
      m_wallClock(std::move(wallClock)) {}

std::string MailSpool::PathOf(const std::string& name) const { return m_folder + name; }

std::string MailSpool::Encode(int64_t queuedAt, const MailMessage& message) {
  std::string bytes = kMagic;
  bytes += "queued " + std::to_string(queuedAt < 0 ? 0 : queuedAt) + "\n";
  bytes += "level " + std::to_string(message.levelBit) + "\n";
  if (message.controller != 0) bytes += "controller " + std::to_string(message.controller) + "\n";
  bytes += "subject " + std::to_string(message.subject.size()) + "\n";
  bytes += "body " + std::to_string(message.body.size()) + "\n\n";
  bytes += message.subject;
  bytes += message.body;
  return bytes;
}

bool MailSpool::Decode(const std::string& bytes, int64_t* queuedAt, MailMessage* message) {
  std::string_view view = bytes;
  std::size_t at = std::string_view(kMagic).size();
  if (view.substr(0, at) != kMagic) return false;
  uint64_t queued = 0, level = 0, controller = 0, subjectBytes = 0, bodyBytes = 0;
  if (!ReadField(view, &at, "queued", &queued) || !ReadField(view, &at, "level", &level)) {
    return false;
  }
  // Files queued before mails named their controller have no such line.
  if (view.substr(at, 11) == "controller " &&
      (!ReadField(view, &at, "controller", &controller) || controller > UINT32_MAX)) {
    return false;
  }
  if (!ReadField(view, &at, "subject", &subjectBytes) ||
      !ReadField(view, &at, "body", &bodyBytes)) {
    return false;
  }
  if (at >= view.size() || view[at] != '\n' || level > 0xFF || queued > INT64_MAX) return false;
  ++at;
  std::size_t left = view.size() - at;
  if (subjectBytes > left || bodyBytes != left - subjectBytes) return false;
  *queuedAt = static_cast<int64_t>(queued);
  message->levelBit = static_cast<uint8_t>(level);
  message->controller = static_cast<uint32_t>(controller);
  message->subject.assign(view.substr(at, subjectBytes));
  message->body.assign(view.substr(at + subjectBytes));
  return true;
}

std::vector<std::string> MailSpool::ListLocked() {
  std::vector<std::string> names;
  std::vector<std::string> all;
  if (!m_files.ListFolder(m_folder, &all)) return names;
  for (const std::string& name : all) {
    if (IsMailName(name)) names.push_back(name);
  }
  // Fixed-width numbers: the sorted names are the queue order.
  std::sort(names.begin(), names.end());
  return names;
}

void MailSpool::DropLocked(const std::string& name, const std::string& why) {
  m_log("E-mail spool: queued mail " + name + " dropped (" + why + ")");
  if (!m_files.Remove(PathOf(name))) m_broken.insert(name);
}

bool MailSpool::Add(const MailMessage& message) {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::vector<std::string> names = ListLocked();
  if (!names.empty()) m_nextSequence = std::max(m_nextSequence, SequenceOf(names.back()) + 1);
  std::string name = NameOf(m_nextSequence);
  FileStatus written =
      m_files.WriteAtomically(PathOf(name), Encode(m_wallClock(), message), kPrivateFileMode);
  if (!written) {
    m_log("E-mail spool: an event mail cannot be queued: " + written.Text());
    return false;
  }
  ++m_nextSequence;
  names.push_back(name);
  // The newest alerts are kept: the oldest give way.
  std::size_t excess = names.size() > m_limits.maxMails ? names.size() - m_limits.maxMails : 0;
  for (std::size_t i = 0; i < excess; ++i) {
    DropLocked(names[i], "more than " + std::to_string(m_limits.maxMails) + " mails queued");
  }
  return true;
}

std::optional<SpooledMail> MailSpool::Oldest() {
  std::lock_guard<std::mutex> hold(m_mutex);
  const int64_t oldestAllowed = m_wallClock() - m_limits.maxAge.count();
  for (const std::string& name : ListLocked()) {
    if (m_broken.count(name) != 0) continue;
    std::string bytes;
    SpooledMail mail;
    mail.name = name;
    FileStatus read = m_files.ReadAll(PathOf(name), &bytes);
    if (!read) {
      DropLocked(name, "cannot be read: " + read.Text());
    } else if (!Decode(bytes, &mail.queuedAt, &mail.message)) {
      DropLocked(name, "not a queued mail");
    } else if (mail.queuedAt < oldestAllowed) {
      DropLocked(name, "queued more than " + std::to_string(m_limits.maxAge.count()) +
                           " seconds ago");
    } else {
      return mail;
    }
  }
  return std::nullopt;
}

void MailSpool::Remove(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_files.Remove(PathOf(name))) {
    // Never delivered twice in this run, whatever the disk says.
    m_log("E-mail spool: queued mail " + name + " cannot be removed");
    m_broken.insert(name);
  }
}

std::vector<std::string> MailSpool::Names() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return ListLocked();
}

}  // namespace qv
