// Runs a MailNotifier for the tests that drive it against a real mail
// server. Commands, one a line on standard input; each is answered with one
// line on standard output. The notifier's log lines go to standard error.
//
//   settings SERVER PORT          SMTP settings (login "ann", password from
//                                 SMTP_HOST_PASSWORD, no TLS) -> "ok"
//   rcpt ADDRESS NAME LEVEL       add a recipient -> "ok"
//   event LETTER TEXT...          NotifyEvent -> "returned <microseconds>"
//   start | stop                  the mail thread -> "ok" / "stopped <microseconds>"
//
//   mail_notifier_host FOLDER FIRST_PAUSE_MS LONGEST_PAUSE_MS

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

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
  qv::MailNotifier notifier(qv::DefaultFileSystem(), folder, std::cerr, seams);
  notifier.SetFilePath(folder + "/qvrlbnemail.conf");
  const char* password = std::getenv("SMTP_HOST_PASSWORD");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "settings") {
      std::string server, tag;
      int port = 0;
      words >> server >> port >> tag;
      qv::SmtpSettings settings;
      Put(settings.szSMTPServer, server);
      settings.uPort = static_cast<uint16_t>(port);
      Put(settings.szMailFrom, "alarm@raid.test");
      Put(settings.szLoginName, "ann");
      Put(settings.szPassword, password != nullptr ? password : "");
      settings.byAuth = qv::kSmtpAuthenticate;
      settings.tls = qv::SmtpTls::kOff;
      settings.subjectLevelTag = tag == "tag";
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
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  return 0;
}
