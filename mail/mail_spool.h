#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/mail_message.h"
#include "platform/file_system.h"

namespace qv {

// One queued event mail as the spool holds it.
// Threading: a plain value.
struct SpooledMail {
  std::string name;     // the file's name in the spool folder
  int64_t queuedAt = 0;  // seconds since 1970 (UTC) when it was queued
  MailMessage message;
};

// The event mails not yet delivered, one file per mail in the spool folder
// ("qvrlbnemail.spool." and a 20-digit sequence number, in queue order), each
// created exclusively with mode 0600 under a name no queued file has, so that
// the mails outlive a crash or a restart and no queued mail is ever
// replaced. Bounded by count (the oldest go first) and by age; every mail
// dropped for a bound, or because its file is damaged or larger than
// kMaxFileBytes, is one log line.
//
// A mail that cannot be written (no descriptors, a full disk) is held in
// memory, at most Limits::maxHeld of them (the oldest give way), and written
// behind the queue, in order, as soon as the file system allows: at the next
// Add, WriteHeld or Oldest. Each mail held and each given up is one log line.
//
// File content: "qvmail 1\n", "queued <seconds>\n", "level <bit>\n",
// "subject <bytes>\n", "body <bytes>\n", an empty line, then the subject's
// and the body's bytes.
//
// Threading: every operation may be called from any thread (one mutex).
class MailSpool {
 public:
  struct Limits {
    std::size_t maxMails = 1000;
    std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
    std::size_t maxHeld = 1000;  // mails held in memory while none can be written
  };
  using WallClock = std::function<int64_t()>;  // seconds since 1970 (UTC)
  using LogLine = std::function<void(const std::string& line)>;  // without the line end

  static constexpr char kPrefix[] = "qvrlbnemail.spool.";
  // A queued mail's file is never larger; a larger one is set aside unread.
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  // A temporary file of the spool older than this was left by a crash.
  static constexpr int64_t kStrayTemporaryAge = 24 * 3600;

  // `folder` (with or without a trailing "/") must exist.
  MailSpool(FileSystem& files, std::string folder, LogLine log, Limits limits,
            WallClock wallClock);

  // Queues `message` behind the others: true when it is on disk; false
  // (logged) when it is held in memory until it can be written, or given up.
  bool Add(const MailMessage& message);
  // Writes the held mails as far as the file system allows; true when none
  // is left in memory.
  bool WriteHeld();
  // How many mails are held in memory.
  std::size_t HeldCount();
  // The oldest queued mail; drops (and logs) mails past the age bound and
  // damaged or oversized files on the way. Without a mail, `*failure` (when
  // given) is empty for an empty queue, else the cause: the folder could not
  // be listed or the head mail could not be read for now.
  std::optional<SpooledMail> Oldest(std::string* failure = nullptr);
  // Removes a mail once it has been delivered or given up.
  void Remove(const std::string& name);
  // The names of the queued mails, oldest first (none when the folder
  // cannot be listed).
  std::vector<std::string> Names();

  // The file content of a mail, and back (tests and the spool itself).
  static std::string Encode(int64_t queuedAt, const MailMessage& message);
  static bool Decode(const std::string& bytes, int64_t* queuedAt, MailMessage* message);

 private:
  struct Held {
    int64_t queuedAt = 0;
    MailMessage message;
  };

  std::string PathOf(const std::string& name) const;
  FileStatus ListLocked(std::vector<std::string>* names);
  void DropLocked(const std::string& name, const std::string& why);
  // Writes one mail behind the queue under a new name.
  FileStatus WriteLocked(const Held& mail);
  // Gives the queued files the numbers 1, 2, ... in their order, so that
  // numbering can go on after a file named at the largest number.
  FileStatus RenumberLocked(std::vector<std::string>* names);
  bool WriteHeldLocked();
  void RemoveStrayTemporariesLocked(const std::vector<std::string>& all);

  FileSystem& m_files;
  const std::string m_folder;  // ends with "/"
  const LogLine m_log;
  const Limits m_limits;
  const WallClock m_wallClock;
  std::mutex m_mutex;               // guards the members below and the folder's files
  uint64_t m_nextSequence = 1;
  std::set<std::string> m_broken;   // could not be read nor removed; skipped
  std::deque<Held> m_held;          // oldest first, all behind the queued files
};

}  // namespace qv
