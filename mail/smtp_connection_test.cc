/*
 * Feeds SmtpConnection scripted pieces and checks how it puts replies together: split at every
 * offset, byte by byte, cut short, at and beyond the size bound, and across Protect. The pieces
 * stand for what separate receives may deliver.
 */
#include "mail/smtp_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mail/scripted_transport.h"

namespace qv {
namespace {

// `transport` is a view of the object that the connection owns. It is declared first so that
// owned.get() runs before the move empties `owned`.
struct Scripted {
  ScriptedTransport* transport;
  SmtpConnection connection;

  explicit Scripted(std::vector<std::string> pieces)
      : Scripted(std::make_unique<ScriptedTransport>(std::move(pieces))) {}
  explicit Scripted(std::unique_ptr<ScriptedTransport> owned)
      : transport(owned.get()), connection(std::move(owned)) {}
};

// Every reply of the table, fed split at every byte offset, is read whole,
// and the next reply after it is read as its own.
TEST(SmtpConnectionTest, ReadsEachReplyWholeWhereverItIsSplit) {
  const struct {
    const char* reply;
    int code;
  } cases[] = {
      {"220 ready\r\n", 220},
      {"250-mail.example.test\r\n250-PIPELINING\r\n250 AUTH LOGIN PLAIN\r\n", 250},
      {"354\r\n", 354},
      {"250 bare line feed\n", 250},
      {"550-5.1.1 first\r\n550-5.1.1 second\r\n550 5.1.1 last\r\n", 550},
  };
  const std::string next = "221 bye\r\n";
  for (const auto& c : cases) {
    std::string all = std::string(c.reply) + next;
    // Starts at 1 and stops before the size, so neither piece is empty. Splits inside `next` are
    // covered too: then the first piece already holds part of the second reply.
    for (size_t split = 1; split < all.size(); ++split) {
      SCOPED_TRACE(std::string(c.reply) + " split at " + std::to_string(split));
      Scripted s({all.substr(0, split), all.substr(split)});
      SmtpReply reply;
      ASSERT_TRUE(s.connection.ReadReply(&reply));
      EXPECT_EQ(reply.text, c.reply);
      EXPECT_EQ(reply.code, c.code);
      ASSERT_TRUE(s.connection.ReadReply(&reply));
      EXPECT_EQ(reply.text, next);
    }
  }
}

TEST(SmtpConnectionTest, ReadsAReplyThatArrivesOneByteAtATime) {
  std::string text = "250-one\r\n250-two\r\n250 three\r\n";
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  Scripted s(bytes);
  SmtpReply reply;
  ASSERT_TRUE(s.connection.ReadReply(&reply));
  EXPECT_EQ(reply.text, text);
  EXPECT_EQ(reply.LastLine(), "250 three");
}

// The script runs out after a continuation line, so the first read fails. The rest added later
// would complete the reply, but the connection remembers the failure.
TEST(SmtpConnectionTest, AReplyCutShortFailsAndLaterReadsFailToo) {
  // The rest arriving late must not pass as the answer to the next command.
  Scripted s({"250-first part\r\n"});
  SmtpReply reply;
  EXPECT_FALSE(s.connection.ReadReply(&reply));
  EXPECT_EQ(reply.code, 0);
  s.transport->Add("250 rest\r\n");
  EXPECT_FALSE(s.connection.ReadReply(&reply));
}

// Each line has 4 + 70 + 2 = 76 bytes, so 54 of the 200 lines (4104 bytes) already pass the bound
// of 4096.
TEST(SmtpConnectionTest, AReplyBeyondTheBoundIsRefused) {
  std::string line = "250-" + std::string(70, 'x') + "\r\n";
  std::vector<std::string> pieces;
  for (int i = 0; i < 200; ++i) pieces.push_back(line);
  pieces.push_back("250 end\r\n");
  Scripted s(pieces);
  SmtpReply reply;
  EXPECT_FALSE(s.connection.ReadReply(&reply));
  // It stopped reading at the bound instead of taking everything.
  EXPECT_FALSE(s.transport->AllTaken());
}

TEST(SmtpConnectionTest, AReplyOfExactlyTheBoundIsRead) {
  std::string last = "250 end\r\n";
  // Fills the first line so that both add up to the bound: 4 for "250-", 2 for its line end and 9
  // for the last line leave 4081 x's. One byte more would be refused.
  std::string text = "250-" + std::string(SmtpConnection::kMaxReplyBytes - 4 - 2 - last.size(), 'x') +
                     "\r\n" + last;
  ASSERT_EQ(text.size(), static_cast<size_t>(SmtpConnection::kMaxReplyBytes));
  Scripted s({text});
  SmtpReply reply;
  ASSERT_TRUE(s.connection.ReadReply(&reply));
  EXPECT_EQ(reply.text, text);
}

// Both lines arrive in one piece, so after the first read the injected one waits in m_pending.
// Without the clearing in Protect it would be read as the upper transport's first reply.
TEST(SmtpConnectionTest, ProtectDropsWhatArrivedBeforeIt) {
  Scripted s({"220 go ahead\r\n250 injected\r\n"});
  SmtpReply reply;
  ASSERT_TRUE(s.connection.ReadReply(&reply));
  auto upper = std::make_unique<ScriptedTransport>(std::vector<std::string>{"250 real\r\n"});
  s.connection.Protect(std::move(upper));
  ASSERT_TRUE(s.connection.ReadReply(&reply));
  EXPECT_EQ(reply.text, "250 real\r\n");
  EXPECT_TRUE(s.connection.IsProtected());
}

// The challenge comes last on purpose: it is read successfully but must not replace the stored 535
// line.
TEST(SmtpConnectionTest, TheLastReplyLineLeavesChallengesOut) {
  Scripted s({"535 5.7.8 failed\r\n", "334 UGFzc3dvcmQ6\r\n"});
  SmtpReply reply;
  ASSERT_TRUE(s.connection.ReadReply(&reply));
  ASSERT_TRUE(s.connection.ReadReply(&reply));
  EXPECT_EQ(s.connection.LastReplyLine(), "535 5.7.8 failed");
}

// The read itself succeeds; a missing code shows only as 0, so callers have to compare the code as
// well.
TEST(SmtpConnectionTest, AReplyWithoutDigitsHasCodeZero) {
  Scripted s({"hello\r\n"});
  SmtpReply reply;
  ASSERT_TRUE(s.connection.ReadReply(&reply));
  EXPECT_EQ(reply.code, 0);
}

}  // namespace
}  // namespace qv
