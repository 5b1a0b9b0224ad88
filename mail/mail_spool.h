#pragma once

#include <chrono>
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
// written atomically with mode 0600, so that the mails outlive a crash or a
// restart. Bounded by count (the oldest go first) and by age; every mail
// dropped for a bound, or because its file cannot be read, is one log line.
//
// File content: "qvmail 1\n", "queued <seconds>\n", "level <bit>\n",
// "controller <number>\n" (only for a mail about a controller), "subject
// <bytes>\n", "body <bytes>\n", an empty line, then the subject's
// and the body's bytes.
//
// Threading: every operation may be called from any thread (one mutex).
class MailSpool {
 public:
  struct Limits {
    std::size_t maxMails = 1000;
    std::chrono::seconds maxAge = std::chrono::hours(24 * 7);
  };
  using WallClock = std::function<int64_t()>;  // seconds since 1970 (UTC)
  using LogLine = std::function<void(const std::string& line)>;  // without the line end

  static constexpr char kPrefix[] = "qvrlbnemail.spool.";

  // `folder` (with or without a trailing "/") must exist.
  MailSpool(FileSystem& files, std::string folder, LogLine log, Limits limits,
            WallClock wallClock);

  // Queues `message` behind the others; false (logged) when it cannot be
  // written.
  bool Add(const MailMessage& message);
  // The oldest queued mail; drops (and logs) mails past the age bound and
  // files that cannot be read on the way.
  std::optional<SpooledMail> Oldest();
  // Removes a mail once it has been delivered or given up.
  void Remove(const std::string& name);
  // The names of the queued mails, oldest first.
  std::vector<std::string> Names();

  // The file content of a mail, and back (tests and the spool itself).
  static std::string Encode(int64_t queuedAt, const MailMessage& message);
  static bool Decode(const std::string& bytes, int64_t* queuedAt, MailMessage* message);

 private:
  std::string PathOf(const std::string& name) const;
  std::vector<std::string> ListLocked();
  void DropLocked(const std::string& name, const std::string& why);

  FileSystem& m_files;
  const std::string m_folder;  // ends with "/"
  const LogLine m_log;
  const Limits m_limits;
  const WallClock m_wallClock;
  std::mutex m_mutex;               // guards the members below and the folder's files
  uint64_t m_nextSequence = 1;
  std::set<std::string> m_broken;   // could not be read nor removed; skipped
};

}  // namespace qv
