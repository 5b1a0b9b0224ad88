#include "mail/mail_spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/read_decimal.h"

namespace qv {
namespace {

constexpr std::size_t kSequenceDigits = 20;
// Numbers at or above this one are not handed out (a name may hold a larger
// value than 64 bits do: it reads as UINT64_MAX); the queue is numbered
// again from 1 instead.
constexpr uint64_t kLastSequence = UINT64_MAX - 1;
constexpr char kMagic[] = "qvmail 1\n";

// The exact length and an unbroken run of 20 digits are both required: a mail name with ".tmp"
// added is 4 characters too long and is left out.
bool IsMailName(std::string_view name) {
  std::string_view prefix = MailSpool::kPrefix;
  if (name.size() != prefix.size() + kSequenceDigits || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  return ReadDecimalDigits(name.substr(prefix.size())).length == kSequenceDigits;
}

// Precondition: IsMailName holds for `name`; substr throws on one shorter than the prefix.
uint64_t SequenceOf(std::string_view name) {
  return ReadDecimalDigits(name.substr(std::string_view(MailSpool::kPrefix).size())).value;
}

std::string NameOf(uint64_t sequence) {
  char digits[kSequenceDigits + 1];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(sequence));
  return std::string(MailSpool::kPrefix) + digits;
}

// Failures of a read that pass by themselves: the mail is tried again.
bool IsPassing(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
         error == EAGAIN || error == EINTR || error == EIO;
}

// Reads "<key> <decimal>\n" at `*at`, moving past it.
bool ReadField(std::string_view bytes, std::size_t* at, std::string_view key, uint64_t* value) {
  std::string_view rest = bytes.substr(*at);
  if (rest.substr(0, key.size()) != key || rest.size() <= key.size() || rest[key.size()] != ' ') {
    return false;
  }
  rest.remove_prefix(key.size() + 1);
  DecimalDigits digits = ReadDecimalDigits(rest);
  // The length is checked before the index, so a file cut off right after its digits is refused
  // and not read past its end.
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
  bytes += "subject " + std::to_string(message.subject.size()) + "\n";
  bytes += "body " + std::to_string(message.body.size()) + "\n\n";
  bytes += message.subject;
  bytes += message.body;
  return bytes;
}

bool MailSpool::Decode(const std::string& bytes, int64_t* queuedAt, MailMessage* message) {
  std::string_view view = bytes;
  // `at` never passes the end of `view`: the magic must match first, and ReadField moves on only
  // over bytes it has checked. The substr in ReadField relies on this.
  std::size_t at = std::string_view(kMagic).size();
  if (view.substr(0, at) != kMagic) return false;
  uint64_t queued = 0, level = 0, subjectBytes = 0, bodyBytes = 0;
  if (!ReadField(view, &at, "queued", &queued) || !ReadField(view, &at, "level", &level) ||
      !ReadField(view, &at, "subject", &subjectBytes) ||
      !ReadField(view, &at, "body", &bodyBytes)) {
    return false;
  }
  if (at >= view.size() || view[at] != '\n' || level > 0xFF || queued > INT64_MAX) return false;
  ++at;
  std::size_t left = view.size() - at;
  // The sizes must fill the rest exactly. Testing the subject first keeps the unsigned subtraction
  // from wrapping. With 21 bytes left and a subject of 16, only a body of 5 passes.
  if (subjectBytes > left || bodyBytes != left - subjectBytes) return false;
  *queuedAt = static_cast<int64_t>(queued);
  message->levelBit = static_cast<uint8_t>(level);
  message->subject.assign(view.substr(at, subjectBytes));
  message->body.assign(view.substr(at + subjectBytes));
  return true;
}

FileStatus MailSpool::ListLocked(std::vector<std::string>* names) {
  names->clear();
  std::vector<std::string> all;
  FileStatus listed = m_files.ListFolder(m_folder, &all);
  if (!listed) return listed;
  for (const std::string& name : all) {
    if (IsMailName(name)) names->push_back(name);
  }
  RemoveStrayTemporariesLocked(all);
  // Fixed-width numbers: the sorted names are the queue order.
  std::sort(names->begin(), names->end());
  return {};
}

// The spool's temporary files ("<mail name>.tmp-...") that a crash left.
void MailSpool::RemoveStrayTemporariesLocked(const std::vector<std::string>& all) {
  const int64_t oldestKept = m_wallClock() - kStrayTemporaryAge;
  for (const std::string& name : all) {
    std::size_t mark = name.find(".tmp");
    if (mark == std::string::npos || !IsMailName(std::string_view(name).substr(0, mark))) {
      continue;
    }
    int64_t modified = 0;
    if (!m_files.ModifiedAt(PathOf(name), &modified) || modified >= oldestKept) continue;
    if (m_files.Remove(PathOf(name))) {
      m_log("E-mail spool: removed the temporary file " + name + " that a crash left");
    }
  }
}

// The caller holds m_mutex. A file that cannot be deleted goes into m_broken, so that Oldest
// passes over it from then on.
void MailSpool::DropLocked(const std::string& name, const std::string& why) {
  m_log("E-mail spool: queued mail " + name + " dropped (" + why + ")");
  if (!m_files.Remove(PathOf(name))) m_broken.insert(name);
}

FileStatus MailSpool::RenumberLocked(std::vector<std::string>* names) {
  // Each file moves to a number no larger than its own and above those of
  // the files before it, so no target is ever taken.
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string target = NameOf(i + 1);
    std::string& name = (*names)[i];
    if (name == target) continue;
    if (FileStatus moved = m_files.RenameWithoutReplacing(PathOf(name), PathOf(target)); !moved) {
      return moved;
    }
    if (m_broken.erase(name) != 0) m_broken.insert(target);
    name = target;
  }
  m_log("E-mail spool: the queued mails were numbered again from 1");
  m_nextSequence = names->size() + 1;
  return {};
}

FileStatus MailSpool::WriteLocked(const Held& mail) {
  std::vector<std::string> names;
  if (FileStatus listed = ListLocked(&names); !listed) return listed;
  if (!names.empty()) {
    const uint64_t last = SequenceOf(names.back());
    if (last >= kLastSequence) {
      if (FileStatus renumbered = RenumberLocked(&names); !renumbered) return renumbered;
    } else {
      m_nextSequence = std::max(m_nextSequence, last + 1);
    }
  }
  const std::string bytes = Encode(mail.queuedAt, mail.message);
  for (;;) {
    if (m_nextSequence >= kLastSequence) {
      if (FileStatus renumbered = RenumberLocked(&names); !renumbered) return renumbered;
    }
    const std::string name = NameOf(m_nextSequence);
    FileStatus created = m_files.CreateExclusively(PathOf(name), bytes, kPrivateFileMode);
    // A name taken since the listing (by hand, or another process) is
    // passed over, never replaced.
    ++m_nextSequence;
    if (created) {
      names.push_back(name);
      break;
    }
    if (!created.IsAlreadyExists()) return created;
  }
  // The newest alerts are kept: the oldest give way.
  std::size_t excess = names.size() > m_limits.maxMails ? names.size() - m_limits.maxMails : 0;
  for (std::size_t i = 0; i < excess; ++i) {
    DropLocked(names[i], "more than " + std::to_string(m_limits.maxMails) + " mails queued");
  }
  return {};
}

bool MailSpool::WriteHeldLocked() {
  std::size_t written = 0;
  while (!m_held.empty() && WriteLocked(m_held.front())) {
    m_held.pop_front();
    ++written;
  }
  if (written != 0) {
    m_log("E-mail spool: " + std::to_string(written) + " mail(s) held in memory written to the "
          "spool, " + std::to_string(m_held.size()) + " still held");
  }
  return m_held.empty();
}

bool MailSpool::Add(const MailMessage& message) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Held mail{m_wallClock(), message};
  // Behind the held ones: the queue keeps the order of the events.
  if (WriteHeldLocked()) {
    FileStatus written = WriteLocked(mail);
    if (written) return true;
    m_log("E-mail spool: an event mail cannot be queued: " + written.Text() +
          "; held in memory until it can be written");
  } else {
    m_log("E-mail spool: an event mail is held in memory behind " +
          std::to_string(m_held.size()) + " others until the spool can be written");
  }
  m_held.push_back(std::move(mail));
  while (m_held.size() > m_limits.maxHeld) {
    m_held.pop_front();
    m_log("E-mail spool: more than " + std::to_string(m_limits.maxHeld) +
          " mails held in memory; the oldest of them given up");
  }
  return false;
}

bool MailSpool::WriteHeld() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return WriteHeldLocked();
}

std::size_t MailSpool::HeldCount() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_held.size();
}

std::optional<SpooledMail> MailSpool::Oldest(std::string* failure) {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::string ignored;
  std::string& cause = failure != nullptr ? *failure : ignored;
  cause.clear();
  WriteHeldLocked();
  std::vector<std::string> names;
  if (FileStatus listed = ListLocked(&names); !listed) {
    cause = "the spool cannot be listed: " + listed.Text();
    return std::nullopt;
  }
  const int64_t oldestAllowed = m_wallClock() - m_limits.maxAge.count();
  for (const std::string& name : names) {
    if (m_broken.count(name) != 0) continue;
    std::string bytes;
    SpooledMail mail;
    mail.name = name;
    FileStatus read = m_files.ReadRegularFile(PathOf(name), kMaxFileBytes, &bytes);
    if (!read && IsPassing(read.ErrorNumber())) {
      // Kept for the next try: what is short now (descriptors, memory)
      // comes back.
      cause = "queued mail " + name + " cannot be read: " + read.Text();
      return std::nullopt;
    }
    if (!read && read.ErrorNumber() == ENOENT) continue;  // removed meanwhile
    if (!read && read.ErrorNumber() == EFBIG) {
      DropLocked(name, "larger than " + std::to_string(kMaxFileBytes) + " bytes, not read");
    } else if (!read) {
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
  std::vector<std::string> names;
  ListLocked(&names);
  return names;
}

}  // namespace qv
