/*
 * Checks the three reply readers over scripted connections: the code comparison, the text and size
 * limits of a challenge, and the extensions found in an EHLO reply. Splitting the input at every
 * offset shows that the result does not depend on how the bytes arrive.
 */
#include "mail/smtp_reply_readers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mail/scripted_transport.h"

namespace qv {
namespace {

// Keeps no pointer to the transport, since these tests look only at what is read and never at what
// was sent.
SmtpConnection Over(std::vector<std::string> pieces) {
  return SmtpConnection(std::make_unique<ScriptedTransport>(std::move(pieces)));
}

TEST(ExpectReplyTest, ComparesTheCode) {
  SmtpConnection ready = Over({"220 mail.example.test ESMTP\r\n"});
  EXPECT_TRUE(ExpectReply(ready, 220));
  SmtpConnection refused = Over({"554 no service\r\n"});
  EXPECT_FALSE(ExpectReply(refused, 220));
  // With no reply at all the read fails, and that must look the same to the caller as a wrong
  // code.
  SmtpConnection silent = Over({});
  EXPECT_FALSE(ExpectReply(silent, 220));
}

TEST(ReadChallengeTest, GivesTheTextAfterTheCodeWithItsLineEnd) {
  SmtpConnection connection = Over({"334 PDQ4Nj4=\r\n"});
  std::string text;
  ASSERT_TRUE(ReadChallenge(connection, 334, &text));
  EXPECT_EQ(text, "PDQ4Nj4=\r\n");
}

TEST(ReadChallengeTest, ReadsTheChallengeWhereverItIsSplit) {
  std::string reply = "334 bm9uY2U9IngiLHFvcD0iYXV0aCI=\r\n";
  for (size_t split = 1; split < reply.size(); ++split) {
    SCOPED_TRACE(split);
    SmtpConnection connection = Over({reply.substr(0, split), reply.substr(split)});
    std::string text;
    ASSERT_TRUE(ReadChallenge(connection, 334, &text));
    EXPECT_EQ(text, "bm9uY2U9IngiLHFvcD0iYXV0aCI=\r\n");
  }
}

TEST(ReadChallengeTest, RefusesTooShortAndTooLongReplies) {
  std::string text;
  // With its line end this reply has four characters, which the length check lets through; it
  // fails because two digits give code 0.
  SmtpConnection shortReply = Over({"33\r\n"});
  EXPECT_FALSE(ReadChallenge(shortReply, 334, &text));
  // 4 + 1018 + 2 = 1024 bytes, the first length refused; the next reply has 1023 and is the
  // longest accepted.
  SmtpConnection longReply = Over({"334 " + std::string(1018, 'A') + "\r\n"});
  EXPECT_FALSE(ReadChallenge(longReply, 334, &text));
  SmtpConnection justFits = Over({"334 " + std::string(1017, 'A') + "\r\n"});
  EXPECT_TRUE(ReadChallenge(justFits, 334, &text));
}

// False does not mean that `text` is empty: here it holds the server's reason after the code.
TEST(ReadChallengeTest, AWrongCodeStillGivesTheText) {
  SmtpConnection connection = Over({"535 denied\r\n"});
  std::string text;
  EXPECT_FALSE(ReadChallenge(connection, 334, &text));
  EXPECT_EQ(text, "denied\r\n");
}

TEST(ReadEhloReplyTest, ReportsTheOfferedExtensions) {
  // The expected flags stand in the order plain, login, cramMd5, digestMd5, startTls, and {} means
  // none. Keywords match in either case but mechanisms only in capitals, so "AUTH login plain"
  // offers nothing while "starttls" counts. Names that merely contain PLAIN or LOGIN must set no
  // flag.
  const struct {
    const char* reply;
    SmtpExtensions expected;
  } cases[] = {
      {"250-host\r\n250 AUTH LOGIN PLAIN\r\n", {true, true, false, false, false}},
      {"250-host\r\n250 AUTH login plain\r\n", {}},
      {"250-host\r\n250-AUTH CRAM-MD5 DIGEST-MD5\r\n250 STARTTLS\r\n",
       {false, false, true, true, true}},
      {"250-host\r\n250-AUTH=PLAIN LOGIN\r\n250 8BITMIME\r\n", {true, true, false, false, false}},
      {"250-PLAINfield.example LOGIN\r\n250-X-LOGIN-PLAIN\r\n250 SIZE 1000\r\n", {}},
      {"250-host\r\n250 starttls\r\n", {false, false, false, false, true}},
      {"250 host\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string all = c.reply;
    for (size_t split = 1; split < all.size(); ++split) {
      SmtpConnection connection = Over({all.substr(0, split), all.substr(split)});
      SmtpExtensions offered;
      ASSERT_TRUE(ReadEhloReply(connection, 250, &offered));
      EXPECT_EQ(offered.plain, c.expected.plain);
      EXPECT_EQ(offered.login, c.expected.login);
      EXPECT_EQ(offered.cramMd5, c.expected.cramMd5);
      EXPECT_EQ(offered.digestMd5, c.expected.digestMd5);
      EXPECT_EQ(offered.startTls, c.expected.startTls);
    }
  }
}

// The two AUTH lines use both spellings and arrive in separate pieces. The second must add to the
// first, not replace it.
TEST(ReadEhloReplyTest, MechanismsOfBothPiecesCount) {
  SmtpConnection connection =
      Over({"250-host\r\n250-AUTH LOGIN\r\n", "250-AUTH=CRAM-MD5\r\n250 HELP\r\n"});
  SmtpExtensions offered;
  ASSERT_TRUE(ReadEhloReply(connection, 250, &offered));
  EXPECT_TRUE(offered.login);
  EXPECT_TRUE(offered.cramMd5);
}

TEST(ReadEhloReplyTest, AWrongCodeFails) {
  SmtpConnection connection = Over({"502 not implemented\r\n"});
  SmtpExtensions offered;
  EXPECT_FALSE(ReadEhloReply(connection, 250, &offered));
}

}  // namespace
}  // namespace qv
