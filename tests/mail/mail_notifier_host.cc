// Runs a MailNotifier for the tests that drive it against a real mail
// server. Commands, one a line on standard input; each is answered with one
// line on standard output. The notifier's log lines go to standard error.
//
//   settings SERVER PORT          SMTP settings (login "ann", password from
//                                 SMTP_HOST_PASSWORD, no TLS) -> "ok"
//   rcpt ADDRESS NAME LEVEL       add a recipient -> "ok"
//   event LETTER TEXT...          NotifyEvent -> "returned <microseconds>"
//   start | stop                  the mail thread -> "ok" / "stopped <microseconds>"
//   trynow                        TryNow -> "ok"
//   status                        the queue -> "waiting N failed 0|1 cause TEXT"
//   hog | release                 takes every free descriptor ("hogging N"), gives
//                                 them back ("ok")
//   fill | unfill                 fills FOLDER's file system with the file
//                                 "filler" ("filled"), removes it ("ok")
// Alerts (the warning that mails fail, the news that they go again) are
// written to standard error as "alert LETTER TEXT".
//
//   mail_notifier_host FOLDER FIRST_PAUSE_MS LONGEST_PAUSE_MS

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mail_notifier.h"

namespace {

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::strncpy(field, text.c_str(), N - 1);
}

long long MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string folder = argv[1];
  qv::MailDispatchSeams seams;
  seams.firstPause = std::chrono::milliseconds(std::atoi(argv[2]));
  seams.longestPause = std::chrono::milliseconds(std::atoi(argv[3]));
  seams.environment = qv::SmtpEnvironment::System();
  seams.environment->connectWaitUs = 2'000'000;
  seams.environment->waitUs = 5'000'000;
  if (const char* warnMs = std::getenv("MAIL_HOST_WARN_MS")) {
    seams.warnAfter = std::chrono::milliseconds(std::atoi(warnMs));
  }
  seams.alert = [](int level, const std::string& text) {
    std::cerr << "alert " << static_cast<char>(level) << " " << text << std::endl;
  };
  std::vector<int> hogged;
  qv::MailNotifier notifier(qv::DefaultFileSystem(), folder, std::cerr, seams);
  notifier.SetFilePath(folder + "/qvrlbnemail.conf");
  const char* password = std::getenv("SMTP_HOST_PASSWORD");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "settings") {
      std::string server;
      int port = 0;
      words >> server >> port;
      qv::SmtpSettings settings;
      Put(settings.szSMTPServer, server);
      settings.uPort = static_cast<uint16_t>(port);
      Put(settings.szMailFrom, "alarm@raid.test");
      Put(settings.szLoginName, "ann");
      Put(settings.szPassword, password != nullptr ? password : "");
      settings.byAuth = qv::kSmtpAuthenticate;
      settings.tls = qv::SmtpTls::kOff;
      std::cout << (notifier.SaveSmtpSettings(settings) ? "ok" : "failed") << std::endl;
    } else if (command == "rcpt") {
      std::string address, name;
      int level = 0;
      words >> address >> name >> level;
      qv::MailRecipient recipient;
      Put(recipient.szMailAddress, address);
      Put(recipient.szName, name);
      recipient.byLevel = static_cast<uint8_t>(level);
      std::cout << (notifier.AddRecipient(recipient) ? "ok" : "failed") << std::endl;
    } else if (command == "event") {
      std::string letter;
      words >> letter;
      std::string text;
      std::getline(words >> std::ws, text);
      auto start = std::chrono::steady_clock::now();
      notifier.NotifyEvent(letter.empty() ? 'I' : letter[0], text.c_str());
      std::cout << "returned " << MicrosecondsSince(start) << std::endl;
    } else if (command == "start") {
      notifier.Start();
      std::cout << "ok" << std::endl;
    } else if (command == "stop") {
      auto start = std::chrono::steady_clock::now();
      notifier.Stop();
      std::cout << "stopped " << MicrosecondsSince(start) << std::endl;
    } else if (command == "trynow") {
      notifier.TryNow();
      std::cout << "ok" << std::endl;
    } else if (command == "status") {
      qv::MailQueueStatus status = notifier.QueueStatus();
      std::cout << "waiting " << status.waiting << " failed " << status.lastFailed << " cause "
                << status.lastCause << std::endl;
    } else if (command == "fill") {
      const std::string filler = folder + "/filler";
      int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      static const std::vector<char> chunk(4096, 'f');
      for (std::size_t size = chunk.size(); fd >= 0 && size > 0;) {
        if (::write(fd, chunk.data(), size) < 0) size /= 2;
      }
      if (fd >= 0) ::close(fd);
      std::cout << "filled" << std::endl;
    } else if (command == "unfill") {
      ::unlink((folder + "/filler").c_str());
      std::cout << "ok" << std::endl;
    } else if (command == "hog") {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogged.push_back(fd);
      std::cout << "hogging " << hogged.size() << std::endl;
    } else if (command == "release") {
      for (int fd : hogged) ::close(fd);
      hogged.clear();
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}
