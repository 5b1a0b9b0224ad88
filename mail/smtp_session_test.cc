/*
 * Drives SendMail against a small scripted SMTP server on the loopback address and checks the
 * result code, the outcome texts and the bytes the client sent. A test starts a ScriptedSmtpServer
 * with a greeting and a rule, points Settings at its port, runs SendMail on its own thread and
 * then asks the server what arrived. TestEnvironment pins host name, date and random token so that
 * the bytes can be compared exactly. The server's records may be read only after its thread has
 * been joined, which Received and WasConnected do themselves. State that a rule captures by
 * reference must be declared before the server, because the server's destructor is what ends the
 * thread using it.
 */
#include "mail/send_mail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mail/smtp_result.h"
#include "net/socket_comm_agent.h"
#include "platform/socket_api.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr char kClose[] = "<close>";  // a reply piece that makes the server hang up

// An SMTP server on 127.0.0.1 for one connection, played from a script: it
// sends the greeting pieces, then answers every command line the client
// sends with the pieces the rule gives (each piece a send of its own, a
// moment apart, so they arrive in separate reads). After a 354 it takes the
// message up to its "." line as one command. Records every byte received.
class ScriptedSmtpServer {
 public:
  using Rule = std::function<std::vector<std::string>(const std::string& command)>;

  ScriptedSmtpServer(std::vector<std::string> greeting, Rule rule)
      : m_greeting(std::move(greeting)), m_rule(std::move(rule)) {
    // The order matters: the port is known only once the listener is bound, and the thread starts
    // last because Serve uses the listener and the other members at once.
    m_listener.SetLogger(nullptr);
    m_listener.Listen();
    m_port = m_listener.BoundPort();
    m_thread = std::thread([this] { Serve(); });
  }

  // Joins without waiting for a client, since a std::thread that is still joinable when destroyed
  // terminates the program.
  ~ScriptedSmtpServer() { Finish(0ms); }

  int Port() const { return m_port; }

  // Waits for the connection to end; what the client sent.
  std::string Received() {
    // The join inside Finish is what makes m_received complete and readable without a lock.
    Finish(2s);
    return m_received;
  }
  // Whether a client connected (given a moment to be accepted).
  bool WasConnected() {
    // A test that expects no connection waits out the full 200 ms here; with a client present it
    // goes on as soon as the accept is done.
    Finish(200ms);
    return m_wasConnected;
  }

 private:
  // The connection a client has made may still wait in the listener's
  // queue, so the listener closes only once it is taken or `patience` ran out.
  void Finish(std::chrono::milliseconds patience) {
    {
      std::unique_lock<std::mutex> hold(m_mutex);
      // The predicate covers an accept that happened before this call, whose notification would
      // otherwise be missed.
      m_changed.wait_for(hold, patience, [this] { return m_wasAccepted; });
    }
    // Closing comes before joining: if no client ever came, the thread is still in Accept and has
    // to be released from it, or the join would not return.
    m_listener.Close();
    // Finish runs more than once per server, for example from Received and again from the
    // destructor; only the first call finds a thread to join.
    if (m_thread.joinable()) m_thread.join();
  }

  bool Answer(CommClient& client, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      // False makes Serve return, which destroys the client object and so ends the connection. An
      // empty list is different: nothing is sent, and the server goes on reading, as a silent
      // server would.
      if (piece == kClose) return false;
      client.Send(piece.data(), static_cast<int>(piece.size()), 1'000'000);
      std::this_thread::sleep_for(15ms);
    }
    return true;
  }

  void Serve() {
    std::unique_ptr<CommClient> client;
    int accepted = m_listener.Accept(client);
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      // Set even when Accept failed, so that Finish does not wait for a client that cannot come
      // any more. Whether there was one is told by m_wasConnected.
      m_wasAccepted = true;
    }
    m_changed.notify_all();
    if (accepted != 0) return;
    m_wasConnected = true;
    if (!Answer(*client, m_greeting)) return;
    // Bytes received but not yet cut into commands. One read may hold part of a command or
    // several, so the inner loop takes out whole ones and leaves the rest for the next read.
    std::string pending;
    bool inData = false;
    char buffer[4096];
    for (;;) {
      int count = client->Receive(buffer, sizeof buffer, 5'000'000);
      if (count < 1) return;
      m_received.append(buffer, static_cast<size_t>(count));
      pending.append(buffer, static_cast<size_t>(count));
      for (;;) {
        // In data mode the whole message, from "From:" to its closing "." line, reaches the rule
        // as a single command. That is why rules recognize the message by the prefix "From:".
        std::string end = inData ? "\r\n.\r\n" : "\r\n";
        size_t at = pending.find(end);
        if (at == std::string::npos) break;
        std::string command = pending.substr(0, at + end.size());
        pending.erase(0, at + end.size());
        std::vector<std::string> pieces = m_rule(command);
        // Recomputed for each command, so the answer to the message, for instance "250 queued",
        // switches back to line mode. Only the first piece is looked at, so a 354 must not be
        // split inside its code.
        inData = !pieces.empty() && pieces[0].rfind("354", 0) == 0;
        if (!Answer(*client, pieces)) return;
      }
    }
  }

  SocketCommAgent m_listener{0, false};
  int m_port = -1;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_wasAccepted = false;  // guarded by m_mutex
  std::vector<std::string> m_greeting;
  Rule m_rule;
  // Written by the server thread without the mutex, as is m_wasConnected; both are read only after
  // the join.
  std::string m_received;
  bool m_wasConnected = false;
  std::thread m_thread;
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A server that accepts everything; EHLO offers `ehloAuth` ("" for no AUTH
// line) and AUTH PLAIN succeeds.
ScriptedSmtpServer::Rule Accepting(std::string ehloAuth = "") {
  // Captured by value, because the rule outlives the parameter of this function.
  return [ehloAuth](const std::string& command) -> std::vector<std::string> {
    if (StartsWith(command, "EHLO")) {
      // "250-" announces a further line and "250 " ends the reply, so the offer has to sit before
      // the last line.
      if (ehloAuth.empty()) return {"250-mx.test\r\n250 8BITMIME\r\n"};
      return {"250-mx.test\r\n250-" + ehloAuth + "\r\n250 8BITMIME\r\n"};
    }
    if (StartsWith(command, "AUTH PLAIN")) return {"235 2.7.0 ok\r\n"};
    if (StartsWith(command, "DATA")) return {"354 go ahead\r\n"};
    // QUIT gets no answer; the client does not read one, and the last reply stays that of the step
    // before.
    if (StartsWith(command, "QUIT")) return {};
    if (StartsWith(command, "From:")) return {"250 2.0.0 queued as 1234\r\n"};
    // Covers HELO, MAIL and RCPT. AUTH LOGIN and AUTH CRAM-MD5 would land here too, so tests that
    // use them answer those commands in a rule of their own.
    return {"250 2.1.0 ok\r\n"};
  };
}

// `level` is a bit mask: 6 takes part in messages of level 4 and of level 2. A text too long for
// its field is cut, and the field's last byte is left untouched.
MailRecipient Recipient(const char* name, const char* address, uint8_t level) {
  MailRecipient recipient;
  std::strncpy(recipient.szName, name, sizeof recipient.szName - 1);
  std::strncpy(recipient.szMailAddress, address, sizeof recipient.szMailAddress - 1);
  recipient.byLevel = level;
  return recipient;
}

// With TLS off and no login the session greets with HELO. A login name makes it use EHLO and AUTH,
// and since the server is on loopback, LOGIN and PLAIN are allowed without TLS.
SmtpSettings Settings(int port, const char* login = "") {
  SmtpSettings settings;
  std::strcpy(settings.szSMTPServer, "127.0.0.1");
  settings.uPort = static_cast<uint16_t>(port);
  std::strcpy(settings.szMailFrom, "alarm@raid.test");
  std::strncpy(settings.szLoginName, login, sizeof settings.szLoginName - 1);
  std::strcpy(settings.szPassword, "pass-word");
  settings.tls = SmtpTls::kOff;
  return settings;
}

// Starts from the real system environment, so sockets are genuine, and replaces only what would
// vary between runs. The waits are in microseconds: two seconds each, enough for replies that
// arrive in pieces.
SmtpEnvironment TestEnvironment() {
  SmtpEnvironment environment = SmtpEnvironment::System();
  environment.hostName = [] { return std::optional<std::string>("client.test"); };
  environment.date = [] { return std::string("Fri, 18 Dec 2026 19:05:09 +0100"); };
  environment.randomToken = [](int) { return std::string("0123abcd"); };
  environment.connectWaitUs = 2'000'000;
  environment.waitUs = 2'000'000;
  return environment;
}

MailMessage Message(const char* subject, const char* body, uint8_t level = 4) {
  MailMessage message;
  message.levelBit = level;
  message.subject = subject;
  message.body = body;
  return message;
}

// Follows the order in which HeaderBlock writes the headers; the date, the token and the host name
// come from TestEnvironment.
const char kHeadersAfterSubject[] =
    "Date: Fri, 18 Dec 2026 19:05:09 +0100\r\n"
    "X-Mailer: Quillmark-SMTP v1.0\r\n"
    "Message-ID: <0123abcd@client.test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: 8bit\r\n";

// Bob's level 6 contains bit 4, so both recipients take part. The body has a line "." and one
// starting with a dot; both must arrive with a second dot, or the server would take the first for
// the end of the message. The summary shows the reply to the message, as QUIT comes after the last
// reply read.
TEST(SendMailTest, SendsTheWholeSessionWithHeloAndExactBytes) {
  ScriptedSmtpServer server({"220 mx.test ESMTP\r\n"}, Accepting());
  std::vector<MailRecipient> recipients = {Recipient("Ann", "a1@x.test", 4),
                                           Recipient("Bob", "b1@x.test", 6)};
  SmtpOutcome outcome;
  int result = SendMail(Settings(server.Port()), recipients,
                        Message("Disk failed", "line one\r\n.\r\n.hidden"), &outcome,
                        TestEnvironment());
  EXPECT_EQ(result, kSmtpOk);
  EXPECT_EQ(server.Received(),
            std::string("HELO client.test\r\n"
                        "MAIL FROM:<alarm@raid.test>\r\n"
                        "RCPT TO:<a1@x.test>\r\n"
                        "RCPT TO:<b1@x.test>\r\n"
                        "DATA\r\n"
                        "From: \"alarm@raid.test\"<alarm@raid.test>\r\n"
                        "To: Ann <a1@x.test>,Bob <b1@x.test>\r\n"
                        "Subject: Disk failed\r\n") +
                kHeadersAfterSubject +
                "\r\n"
                "line one\r\n..\r\n..hidden\r\n.\r\n"
                "QUIT\r\n");
  EXPECT_EQ(outcome.result, kSmtpOk);
  EXPECT_EQ(outcome.summary,
            "SMTP session with 127.0.0.1:" + std::to_string(server.Port()) +
                " ended with 0x00000000; no TLS; last reply: 250 2.0.0 queued as 1234");
}

TEST(SendMailTest, AnEmptySubjectGetsTheDefaultOne) {
  ScriptedSmtpServer server({"220 mx.test\r\n"}, Accepting());
  EXPECT_EQ(SendMail(Settings(server.Port()), {Recipient("Ann", "a1@x.test", 1)},
                     Message("", "b", 1), nullptr, TestEnvironment()),
            kSmtpOk);
  std::string received = server.Received();
  // The line ends on both sides make sure the default is the whole header value and not just part
  // of one.
  EXPECT_NE(received.find("\r\nSubject: corvane tech raid system information\r\n"),
            std::string::npos)
      << received;
}

// The recipient's level 4 and the message's level 1 share no bit. The session still connects, but
// it ends before reading the greeting and counts as success.
TEST(SendMailTest, NoMatchingRecipientSendsOnlyQuit) {
  ScriptedSmtpServer server({"220 mx.test\r\n"}, Accepting());
  EXPECT_EQ(SendMail(Settings(server.Port()), {Recipient("Ann", "a1@x.test", 4)},
                     Message("s", "b", 1), nullptr, TestEnvironment()),
            kSmtpOk);
  EXPECT_EQ(server.Received(), "QUIT\r\n");
}

// Each row makes one step fail and checks four things: the result code, the reply code, the cause
// in words, and that QUIT directly follows the failing step.
TEST(SendMailTest, EachFailingStepEndsWithItsCodeAndQuit) {
  const struct {
    const char* name;
    std::vector<std::string> greeting;
    // Compared as a prefix; an empty one never matches, so those rows fail by their greeting
    // alone.
    const char* failingCommand;  // answered with the reply below
    std::vector<std::string> reply;
    int result;
    const char* lastSent;  // the command before QUIT
    const char* cause;     // in words
  } cases[] = {
      {"554 greeting", {"554 no service\r\n"}, "", {}, kSmtpNoGreeting, "",
       "the server did not greet with 220: 554 no service"},
      {"no greeting", {}, "", {}, kSmtpNoGreeting, "", "the server did not answer within 0.3 s"},
      {"HELO", {"220 mx\r\n"}, "HELO", {"501 bad\r\n"}, kSmtpHeloRefused, "HELO client.test\r\n",
       "the server refused HELO: 501 bad"},
      {"MAIL FROM", {"220 mx\r\n"}, "MAIL", {"550 no\r\n"}, kSmtpSenderRefused,
       "MAIL FROM:<alarm@raid.test>\r\n", "the server refused the sender address: 550 no"},
      {"RCPT TO", {"220 mx\r\n"}, "RCPT", {"550 no\r\n"}, kSmtpNoRecipientAccepted,
       "RCPT TO:<a1@x.test>\r\n", "the server refused every recipient: 550 no"},
      {"DATA", {"220 mx\r\n"}, "DATA", {"554 no\r\n"}, kSmtpDataRefused, "DATA\r\n",
       "the server refused DATA: 554 no"},
      {"message", {"220 mx\r\n"}, "From:", {"552 too big\r\n"}, kSmtpMessageRefused, ".\r\n",
       "the server refused the message: 552 too big"},
      {"closed mid-DATA", {"220 mx\r\n"}, "DATA", {"354 go\r\n", kClose}, kSmtpMessageRefused,
       "", "the server did not answer within 0.3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer::Rule accepting = Accepting();
    std::string failing = c.failingCommand;
    std::vector<std::string> reply = c.reply;
    // `failing` and `reply` are copied into the rule, while `accepting` is used by reference and
    // so is declared ahead of the server.
    ScriptedSmtpServer server(c.greeting, [&, failing, reply](const std::string& command) {
      if (!failing.empty() && StartsWith(command, failing.c_str())) return reply;
      return accepting(command);
    });
    SmtpEnvironment environment = TestEnvironment();
    // Two rows wait for a reply that never comes, so the wait is cut short. The "0.3 s" in their
    // cause is this value.
    environment.waitUs = 300'000;
    SmtpOutcome outcome;
    EXPECT_EQ(SendMail(Settings(server.Port()), {Recipient("Ann", "a1@x.test", 4)},
                       Message("s", "b"), &outcome, environment),
              c.result);
    // The code of the reply that ended the session tells 4xx from 5xx.
    int replyCode = c.reply.empty() ? (c.greeting.empty() ? 0 : 554) : std::stoi(c.reply[0]);
    EXPECT_EQ(outcome.replyCode, replyCode);
    EXPECT_EQ(outcome.cause, c.cause);
    std::string received = server.Received();
    // This server hangs up right after its 354 and records nothing later, so there is no QUIT to
    // look for.
    if (std::string(c.name) == "closed mid-DATA") continue;
    // 6 is the length of "QUIT\r\n". For the HELO row the last 18 + 6 bytes are compared, which
    // shows that nothing was sent between the failed command and QUIT.
    EXPECT_EQ(received.substr(received.size() - std::strlen(c.lastSent) - 6),
              std::string(c.lastSent) + "QUIT\r\n");
  }
}

// Two of three recipients are accepted, so the message goes out. To is built from the recipient
// levels and not from the answers, so Bob stays in it, and the commands after his refusal go on as
// usual.
TEST(SendMailTest, ARefusedRecipientIsStillNamedInTo) {
  ScriptedSmtpServer::Rule accepting = Accepting();
  ScriptedSmtpServer server({"220 mx\r\n"}, [&](const std::string& command) {
    if (command == "RCPT TO:<b1@x.test>\r\n") return std::vector<std::string>{"550 5.1.1 no\r\n"};
    return accepting(command);
  });
  std::vector<MailRecipient> recipients = {Recipient("Ann", "a1@x.test", 4),
                                           Recipient("Bob", "b1@x.test", 4),
                                           Recipient("Cy", "c1@x.test", 4)};
  EXPECT_EQ(SendMail(Settings(server.Port()), recipients, Message("s", "b"), nullptr,
                     TestEnvironment()),
            kSmtpOk);
  std::string received = server.Received();
  EXPECT_NE(received.find("RCPT TO:<a1@x.test>\r\nRCPT TO:<b1@x.test>\r\nRCPT TO:<c1@x.test>\r\n"
                          "DATA\r\n"),
            std::string::npos);
  EXPECT_NE(received.find("To: Ann <a1@x.test>,Bob <b1@x.test>,Cy <c1@x.test>\r\nSubject: "),
            std::string::npos);
}

// Replies are cut inside a word, before the line end and between the lines of a multi-line reply.
// A client that took a fragment for a whole reply would send its next command too early or pair it
// with the wrong answer, and the sequence checked at the end would differ.
TEST(SendMailTest, RepliesInPiecesAreEachReadWhole) {
  ScriptedSmtpServer::Rule accepting = Accepting();
  ScriptedSmtpServer server({"220 mx", ".test ESMTP\r\n"}, [&](const std::string& command) {
    if (StartsWith(command, "EHLO")) {
      return std::vector<std::string>{"250-mx.test\r\n250-AUTH LOG", "IN\r\n", "250-SIZE 100\r\n",
                                      "250 8BITMIME\r\n"};
    }
    if (StartsWith(command, "AUTH LOGIN")) return std::vector<std::string>{"334 VXNlcm5hbWU6\r\n"};
    // The rule receives a command with its line end, so an exact comparison has to include "\r\n".
    if (command == "YW5u\r\n") return std::vector<std::string>{"334 UGFzc3dvcmQ6", "\r\n"};
    if (StartsWith(command, "cGFzcy13b3Jk")) {
      return std::vector<std::string>{"235-2.7.0 first\r\n", "235 2.7.0 ok\r\n"};
    }
    if (StartsWith(command, "MAIL")) return std::vector<std::string>{"250-", "2.1.0\r\n250 ok\r\n"};
    return accepting(command);
  });
  EXPECT_EQ(SendMail(Settings(server.Port(), "ann"), {Recipient("Ann", "a1@x.test", 4)},
                     Message("s", "b"), nullptr, TestEnvironment()),
            kSmtpOk);
  std::string received = server.Received();
  EXPECT_TRUE(StartsWith(received, "EHLO client.test\r\nAUTH LOGIN\r\nYW5u\r\ncGFzcy13b3Jk\r\n"
                                   "MAIL FROM:<alarm@raid.test>\r\nRCPT TO:<a1@x.test>\r\n"))
      << received;
}

// The server names PLAIN first, but the client follows its own order and begins with CRAM-MD5.
// That fails with 535, and PLAIN then succeeds. The scripted server accepts a single connection,
// so success also shows that no second one was opened for the retry.
TEST(SendMailTest, MechanismsAreTriedInOrderOnTheSameConnection) {
  ScriptedSmtpServer::Rule accepting = Accepting("AUTH PLAIN CRAM-MD5");
  std::vector<std::string> commands;
  ScriptedSmtpServer server({"220 mx\r\n"}, [&](const std::string& command) {
    if (StartsWith(command, "AUTH CRAM-MD5")) {
      return std::vector<std::string>{"334 PDEyMzQ1QG14LnRlc3Q+\r\n"};
    }
    if (StartsWith(command, "YW5u")) return std::vector<std::string>{"535 5.7.8 no\r\n"};
    return accepting(command);
  });
  SmtpOutcome outcome;
  EXPECT_EQ(SendMail(Settings(server.Port(), "ann"), {Recipient("Ann", "a1@x.test", 4)},
                     Message("s", "b"), &outcome, TestEnvironment()),
            kSmtpOk);
  std::string received = server.Received();
  size_t cram = received.find("AUTH CRAM-MD5\r\n");
  size_t plain = received.find("AUTH PLAIN ");
  EXPECT_NE(cram, std::string::npos);
  EXPECT_NE(plain, std::string::npos);
  EXPECT_LT(cram, plain);
  // The summary is meant for a log, so neither the password nor a command the client sent may show
  // up in it.
  EXPECT_EQ(outcome.summary.find("pass-word"), std::string::npos);
  EXPECT_EQ(outcome.summary.find("AUTH"), std::string::npos);
}

// LOGIN already fails at the user name and PLAIN afterwards on its only command. The result is
// PLAIN's, because each attempt replaces the result of the one before, and the last reply in the
// summary belongs to PLAIN as well.
TEST(SendMailTest, EveryMechanismFailingGivesTheLastOnesCode) {
  ScriptedSmtpServer::Rule accepting = Accepting("AUTH LOGIN PLAIN");
  ScriptedSmtpServer server({"220 mx\r\n"}, [&](const std::string& command) {
    if (StartsWith(command, "AUTH LOGIN")) return std::vector<std::string>{"334 VXNlcm5hbWU6\r\n"};
    if (StartsWith(command, "YW5u")) return std::vector<std::string>{"535 no user\r\n"};
    if (StartsWith(command, "AUTH PLAIN")) return std::vector<std::string>{"535 5.7.8 no\r\n"};
    return accepting(command);
  });
  SmtpOutcome outcome;
  EXPECT_EQ(SendMail(Settings(server.Port(), "ann"), {Recipient("Ann", "a1@x.test", 4)},
                     Message("s", "b"), &outcome, TestEnvironment()),
            kSmtpAuthFailed);
  EXPECT_TRUE(outcome.summary.ends_with(
      "ended with 0xC000001B (the server refused the login); no TLS; last reply: 535 5.7.8 no"))
      << outcome.summary;
  std::string received = server.Received();
  EXPECT_TRUE(received.ends_with("AUTH PLAIN YW5uAGFubgBwYXNzLXdvcmQ=\r\nQUIT\r\n")) << received;
}

// The server answers EHLO without an AUTH line although a login is wanted. No mechanism is tried,
// so the code is kSmtpNoConnection even though the connection stood, and no mail goes out
// unauthenticated.
TEST(SendMailTest, NoOfferedMechanismEndsAfterEhlo) {
  ScriptedSmtpServer server({"220 mx\r\n"}, Accepting());
  EXPECT_EQ(SendMail(Settings(server.Port(), "ann"), {Recipient("Ann", "a1@x.test", 4)},
                     Message("s", "b"), nullptr, TestEnvironment()),
            kSmtpNoConnection);
  EXPECT_EQ(server.Received(), "EHLO client.test\r\nQUIT\r\n");
}

// The login name is empty here, so the bit in byAuth is the only reason for EHLO and AUTH.
TEST(SendMailTest, AuthBitAloneAsksForEhlo) {
  ScriptedSmtpServer server({"220 mx\r\n"}, Accepting("AUTH PLAIN"));
  SmtpSettings settings = Settings(server.Port());
  settings.byAuth = kSmtpAuthenticate;
  EXPECT_EQ(SendMail(settings, {Recipient("Ann", "a1@x.test", 4)}, Message("s", "b"), nullptr,
                     TestEnvironment()),
            kSmtpOk);
  EXPECT_TRUE(StartsWith(server.Received(), "EHLO client.test\r\nAUTH PLAIN "));
}

// Sends a connection for "remote.test" (192.0.2.25) to 127.0.0.1, so that a
// loopback server plays one that is not on this machine.
class RemoteLookingSockets : public SocketApi {
 public:
  SocketApi& m_real = SocketApi::System();
  int OpenStream(bool nonBlocking, UniqueFd* socket) override {
    return m_real.OpenStream(nonBlocking, socket);
  }
  int SetReuseAddress(int socket) override { return m_real.SetReuseAddress(socket); }
  int Bind(int socket, uint32_t address, uint16_t port) override {
    return m_real.Bind(socket, address, port);
  }
  int Listen(int socket, int backlog) override { return m_real.Listen(socket, backlog); }
  int Accept(int socket, UniqueFd* accepted, std::string* peer) override {
    return m_real.Accept(socket, accepted, peer);
  }
  int Connect(int socket, int family, uint32_t address, uint16_t port) override {
    return m_real.Connect(socket, family, address == kRemote ? 0x7F000001 : address, port);
  }
  int LocalPort(int socket) override { return m_real.LocalPort(socket); }
  SocketWait WaitReadable(int socket, int timeoutUs) override {
    return m_real.WaitReadable(socket, timeoutUs);
  }
  SocketWait WaitWritable(int socket, int timeoutUs) override {
    return m_real.WaitWritable(socket, timeoutUs);
  }
  SocketWait WaitReadableOrWoken(int socket, int wake) override {
    return m_real.WaitReadableOrWoken(socket, wake);
  }
  long Receive(int socket, char* buffer, int size, bool peek) override {
    return m_real.Receive(socket, buffer, size, peek);
  }
  long Send(int socket, const char* data, int length) override {
    return m_real.Send(socket, data, length);
  }
  int Shutdown(int socket) override { return m_real.Shutdown(socket); }
  int OpenWakeEvent(UniqueFd* event) override { return m_real.OpenWakeEvent(event); }
  int SignalWakeEvent(int event) override { return m_real.SignalWakeEvent(event); }
  bool ResolveIPv4(const std::string& host, uint32_t* address) override {
    if (host != "remote.test") return m_real.ResolveIPv4(host, address);
    *address = kRemote;
    return true;
  }

 private:
  // The first octet is in the highest byte: 0xC0, 0x00, 0x02, 0x19 are 192, 0, 2, 25.
  static constexpr uint32_t kRemote = 0xC0000219;  // 192.0.2.25
};

// The first row may use only CRAM-MD5, which sends no password, and fails with it. The second
// offers nothing but LOGIN and PLAIN, so no AUTH is sent and the cause says why. The third allows
// plain text, so LOGIN comes first again.
TEST(SendMailTest, WithoutTlsPasswordMechanismsStayOnLoopbackUnlessAllowed) {
  const struct {
    const char* offered;
    bool allowPlainText;
    int result;
    const char* firstAuth;  // the first AUTH command sent, or "" for none
  } cases[] = {
      {"AUTH LOGIN PLAIN CRAM-MD5", false, kSmtpAuthFailed, "AUTH CRAM-MD5\r\n"},
      {"AUTH LOGIN PLAIN", false, kSmtpNoConnection, ""},
      {"AUTH LOGIN PLAIN CRAM-MD5", true, kSmtpAuthFailed, "AUTH LOGIN\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    ScriptedSmtpServer::Rule accepting = Accepting(c.offered);
    ScriptedSmtpServer server({"220 mx\r\n"}, [&](const std::string& command) {
      if (StartsWith(command, "AUTH LOGIN")) {
        return std::vector<std::string>{"334 VXNlcm5hbWU6\r\n"};
      }
      if (StartsWith(command, "AUTH CRAM")) return std::vector<std::string>{"334 PDE+\r\n"};
      // Has to stand after the two tests above, as this shorter prefix matches their commands too.
      if (StartsWith(command, "AUTH")) return std::vector<std::string>{"535 no\r\n"};
      // What remains are the client's answers to a challenge; refusing them makes each attempt
      // fail, so the client goes through all the mechanisms it is allowed to use.
      if (!StartsWith(command, "EHLO") && !StartsWith(command, "QUIT")) {
        return std::vector<std::string>{"535 no\r\n"};
      }
      return accepting(command);
    });
    RemoteLookingSockets sockets;
    SmtpEnvironment environment = TestEnvironment();
    environment.sockets = &sockets;
    SmtpSettings settings = Settings(server.Port(), "ann");
    std::strcpy(settings.szSMTPServer, "remote.test");
    settings.allowPlainText = c.allowPlainText;
    SmtpOutcome outcome;
    EXPECT_EQ(SendMail(settings, {Recipient("Ann", "a1@x.test", 4)}, Message("s", "b"), &outcome,
                       environment),
              c.result);
    std::string received = server.Received();
    // Received holds only the client's bytes, so the AUTH line of the server's offer cannot be
    // found by mistake.
    size_t firstAuth = received.find("AUTH");
    if (c.firstAuth[0] == '\0') {
      EXPECT_EQ(firstAuth, std::string::npos) << received;
    } else {
      EXPECT_EQ(received.substr(firstAuth, std::strlen(c.firstAuth)), c.firstAuth);
    }
    if (c.result == kSmtpNoConnection) {
      EXPECT_EQ(outcome.cause,
                "the server offers only PLAIN/LOGIN without TLS; the password was not sent");
    }
    if (!c.allowPlainText) {
      EXPECT_EQ(received.find("AUTH PLAIN"), std::string::npos);
      EXPECT_EQ(received.find("AUTH LOGIN"), std::string::npos);
    }
  }
}

// Each row spoils one field with CR, LF or NUL and expects the session to stop before it connects.
TEST(SendMailTest, UnsafeTextIsRefusedBeforeConnecting) {
  const struct {
    const char* name;
    std::function<void(SmtpSettings&, MailRecipient&, MailMessage&)> spoil;
  } cases[] = {
      {"server", [](SmtpSettings& s, MailRecipient&, MailMessage&) {
         std::strcpy(s.szSMTPServer, "127.0.0.1\r\nRSET");
       }},
      {"sender", [](SmtpSettings& s, MailRecipient&, MailMessage&) {
         std::strcpy(s.szMailFrom, "a@b>\r\nRCPT TO:<evil@x");
       }},
      {"login", [](SmtpSettings& s, MailRecipient&, MailMessage&) {
         std::strcpy(s.szLoginName, "ann\n");
       }},
      {"address", [](SmtpSettings&, MailRecipient& r, MailMessage&) {
         std::strcpy(r.szMailAddress, "a@x\rDATA");
       }},
      {"name", [](SmtpSettings&, MailRecipient& r, MailMessage&) {
         std::strcpy(r.szName, "Ann\r\nBcc: evil@x");
       }},
      {"subject", [](SmtpSettings&, MailRecipient&, MailMessage& m) {
         m.subject = "alarm\r\nBcc: evil@x";
       }},
      {"subject NUL", [](SmtpSettings&, MailRecipient&, MailMessage& m) {
         // The length 7 counts the NUL and the "x" after it; without it the string would end at
         // "alarm" and the row would test nothing.
         m.subject = std::string("alarm\0x", 7);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server({"220 mx\r\n"}, Accepting());
    // Built anew for each row, so that only one field is bad at a time.
    SmtpSettings settings = Settings(server.Port());
    MailRecipient recipient = Recipient("Ann", "a1@x.test", 4);
    MailMessage message = Message("s", "b");
    c.spoil(settings, recipient, message);
    SmtpOutcome outcome;
    EXPECT_EQ(SendMail(settings, {recipient}, message, &outcome, TestEnvironment()),
              kSmtpUnsafeText);
    EXPECT_FALSE(server.WasConnected());
    EXPECT_EQ(outcome.summary.find('\n'), std::string::npos);
    EXPECT_EQ(outcome.summary.find('\r'), std::string::npos);
  }
}

// The second recipient has a line break in the name but level 1, which shares no bit with the
// message's level 4, so it is neither checked nor sent.
TEST(SendMailTest, AnUnsafeRecipientThatTakesNoPartIsNoObstacle) {
  ScriptedSmtpServer server({"220 mx\r\n"}, Accepting());
  MailRecipient other = Recipient("X\r\nY", "x@x.test", 1);
  EXPECT_EQ(SendMail(Settings(server.Port()), {Recipient("Ann", "a1@x.test", 4), other},
                     Message("s", "b"), nullptr, TestEnvironment()),
            kSmtpOk);
}

// One stored name serves both the greeting and Message-ID, so the fallback has to appear in both
// places.
TEST(SendMailTest, WithoutAHostNameTheGreetingSaysLocalhost) {
  ScriptedSmtpServer server({"220 mx\r\n"}, Accepting());
  SmtpEnvironment environment = TestEnvironment();
  environment.hostName = [] { return std::optional<std::string>(); };
  SendMail(Settings(server.Port()), {Recipient("Ann", "a1@x.test", 4)}, Message("s", "b"),
           nullptr, environment);
  std::string received = server.Received();
  EXPECT_TRUE(StartsWith(received, "HELO localhost\r\n"));
  EXPECT_NE(received.find("Message-ID: <0123abcd@localhost>\r\n"), std::string::npos);
}

TEST(SendMailTest, TheSummaryKeepsControlBytesOfTheServerOut) {
  ScriptedSmtpServer::Rule accepting = Accepting();
  ScriptedSmtpServer server({"220 mx\r\n"}, [&](const std::string& command) {
    if (StartsWith(command, "From:")) {
      // The escape byte and the tab each become one "?", while the printable "[2J" between them
      // stays as it is.
      return std::vector<std::string>{"250 queued\x1b[2J\tnow\r\n"};
    }
    return accepting(command);
  });
  SmtpOutcome outcome;
  EXPECT_EQ(SendMail(Settings(server.Port()), {Recipient("Ann", "a1@x.test", 4)},
                     Message("s", "b"), &outcome, TestEnvironment()),
            kSmtpOk);
  EXPECT_TRUE(outcome.summary.ends_with("last reply: 250 queued?[2J?now")) << outcome.summary;
}

TEST(SendMailTest, NoServerGivesMinusOne) {
  int port;
  {
    // Used only to get a port that was free a moment ago. The end of the block closes the
    // listener, so the connect that follows is refused.
    ScriptedSmtpServer gone({}, Accepting());
    port = gone.Port();
  }
  SmtpOutcome outcome;
  EXPECT_EQ(SendMail(Settings(port), {Recipient("Ann", "a1@x.test", 4)}, Message("s", "b"),
                     &outcome, TestEnvironment()),
            kSmtpNoConnection);
  // kSmtpNoConnection is -1, printed as 0xFFFFFFFF. The summary has no TLS part here, because Run
  // returns before it notes a TLS state.
  EXPECT_EQ(outcome.summary, "SMTP session with 127.0.0.1:" + std::to_string(port) +
                                 " ended with 0xFFFFFFFF (the connection to 127.0.0.1:" + std::to_string(port) +
                                 " failed: Connection refused); last reply: none");
}

// The same two server behaviours, STARTTLS not offered and STARTTLS refused with 454, run under
// both modes. kStartTls ends with QUIT before any mail command, while kAuto goes on to MAIL FROM
// unencrypted. STARTTLS is sent only where EHLO offered it.
TEST(SendMailTest, StartTlsPolicyWithoutTlsOnOffer) {
  const struct {
    SmtpTls tls;
    const char* startTlsReply;  // "" when STARTTLS is not offered
    int result;
    const char* sent;
  } cases[] = {
      {SmtpTls::kStartTls, "", kSmtpTlsUnavailable, "EHLO client.test\r\nQUIT\r\n"},
      {SmtpTls::kStartTls, "454 4.7.0 not now\r\n", kSmtpTlsUnavailable,
       "EHLO client.test\r\nSTARTTLS\r\nQUIT\r\n"},
      {SmtpTls::kAuto, "", kSmtpOk, "EHLO client.test\r\nMAIL FROM:<alarm@raid.test>\r\n"},
      {SmtpTls::kAuto, "454 4.7.0 not now\r\n", kSmtpOk,
       "EHLO client.test\r\nSTARTTLS\r\nMAIL FROM:<alarm@raid.test>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::string startTls = c.startTlsReply;
    ScriptedSmtpServer::Rule accepting = Accepting();
    ScriptedSmtpServer server({"220 mx\r\n"}, [&](const std::string& command) {
      // Only rows with a STARTTLS reply offer the extension; the others get the plain EHLO answer
      // of the accepting rule.
      if (StartsWith(command, "EHLO") && !startTls.empty()) {
        return std::vector<std::string>{"250-mx.test\r\n250 STARTTLS\r\n"};
      }
      if (StartsWith(command, "STARTTLS")) return std::vector<std::string>{startTls};
      return accepting(command);
    });
    SmtpSettings settings = Settings(server.Port());
    settings.tls = c.tls;
    EXPECT_EQ(SendMail(settings, {Recipient("Ann", "a1@x.test", 4)}, Message("s", "b"), nullptr,
                       TestEnvironment()),
              c.result);
    EXPECT_TRUE(StartsWith(server.Received(), c.sent)) << server.Received();
  }
}

// `auto` greets with EHLO and falls back to HELO when a server that knows
// only HELO refuses it, as long as no login is wanted (that needs EHLO).
TEST(SendMailTest, AutoFallsBackToHeloWhenEhloIsRefused) {
  const struct {
    const char* login;
    int result;
    const char* sent;
  } cases[] = {
      {"", kSmtpOk, "EHLO client.test\r\nHELO client.test\r\nMAIL FROM:<alarm@raid.test>\r\n"},
      {"ann", kSmtpEhloRefused, "EHLO client.test\r\nQUIT\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    ScriptedSmtpServer::Rule accepting = Accepting();
    ScriptedSmtpServer server({"220 old.mx\r\n"}, [&](const std::string& command) {
      if (StartsWith(command, "EHLO")) {
        // A code of 500 or above is what allows the step back to HELO. With the login "ann" the
        // same reply ends the session.
        return std::vector<std::string>{"502 5.5.2 Error: command not recognized\r\n"};
      }
      return accepting(command);
    });
    SmtpSettings settings = Settings(server.Port(), c.login);
    settings.tls = SmtpTls::kAuto;
    SmtpOutcome outcome;
    EXPECT_EQ(SendMail(settings, {Recipient("Ann", "a1@x.test", 4)}, Message("s", "b"), &outcome,
                       TestEnvironment()),
              c.result);
    EXPECT_TRUE(StartsWith(server.Received(), c.sent)) << server.Received();
    if (c.result == kSmtpOk) {
      EXPECT_NE(outcome.summary.find("ended with 0x00000000; no TLS; last reply: 250"),
                std::string::npos)
          << outcome.summary;
    }
  }
}

TEST(SendMailTest, ACancelFlagCutsASessionThatWaitsForTheServer) {
  // The server greets, then never answers HELO.
  ScriptedSmtpServer server({"220 mx\r\n"}, [](const std::string& command) {
    if (StartsWith(command, "HELO")) return std::vector<std::string>{};
    return Accepting()(command);
  });
  std::atomic<bool> cancel{false};
  SmtpEnvironment environment = TestEnvironment();
  // Far longer than the test may take, so only the cancel flag can end the wait for HELO in time.
  environment.waitUs = 30'000'000;
  environment.cancel = &cancel;
  // SendMail blocks this thread, so the flag is raised from another one; it is atomic because both
  // threads use it at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  SmtpOutcome outcome;
  EXPECT_EQ(SendMail(Settings(server.Port()), {Recipient("Ann", "a1@x.test", 4)},
                     Message("s", "b"), &outcome, environment),
            kSmtpHeloRefused);
  // Joined before `cancel` goes out of scope, since the thread writes to it.
  stopper.join();
  // Far below the 30 s the reply would have been waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The cancelled step got no reply, so the last code is still that of the greeting.
  EXPECT_EQ(outcome.replyCode, 220);
}

}  // namespace
}  // namespace qv
