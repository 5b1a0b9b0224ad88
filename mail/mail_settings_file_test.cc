/*
 * Tests the e-mail settings file against real files in a temporary folder. Every fixture-based
 * test seeds the file with raw bytes or through the class's own calls, runs one or more
 * operations, then compares the bytes on disk, the values read back, or both. All file access of
 * the class under test goes through a FaultyFileSystem, which counts writes and can be told to
 * fail, so a refused change can be shown to have written nothing, not even the same bytes again.
 * Because nothing is cached, a test may replace or remove the file between two calls on one
 * object.
 */
#include "mail/mail_settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "mail/base64.h"
#include "testing/mail_test_support.h"
#include "testing/faulty_file_system.h"
#include "testing/file_system_features.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

using namespace mail_test;

// Copies `text` with its terminating NUL into a fixed field, whose size N is deduced from the
// argument. It returns void because ASSERT_LT needs that. A text that is too long fails the test
// but ends just this function: the caller goes on with the field as it was.
template <std::size_t N>
void Put(char (&field)[N], const std::string& text) {
  // Strictly less, to leave a byte for the NUL: a 64-byte field takes 63 bytes, and 64 are
  // refused.
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.c_str(), text.size() + 1);
}

// Builds a recipient by value. Passing an address of more than 127 bytes or a name of more than 63
// fails the test inside Put.
MailRecipient Recipient(const std::string& address, const std::string& name,
                        uint8_t level) {
  MailRecipient recipient;
  Put(recipient.szMailAddress, address);
  Put(recipient.szName, name);
  recipient.byLevel = level;
  return recipient;
}

// Settings with a fixed login and sender. The TLS mode, the CA file and the plain-text flag keep
// the defaults of SmtpSettings, which a save writes as "auto", an empty element and 0;
// kSettingsElements relies on that.
SmtpSettings Settings(const std::string& server, uint16_t port,
                      const std::string& password) {
  SmtpSettings settings;
  Put(settings.szSMTPServer, server);
  settings.uPort = port;
  settings.byAuth = kSmtpAuthenticate;
  Put(settings.szLoginName, "bob");
  Put(settings.szPassword, password);
  Put(settings.szMailFrom, "raid@example.org");
  return settings;
}

// Gives each test a folder of its own, holding both the settings file and the host key. Bytes and
// Write work on the path directly and not through m_files, so what a test does to the file itself
// neither counts as a write nor meets an injected failure.
class MailSettingsFileTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so m_folder already exists when Path asks it for the name.
  MailSettingsFileTest() { m_file.SetFilePath(Path()); }

  std::string Path() const { return m_folder.PathOf("qvrlbnemail.conf"); }
  std::string KeyPath() const { return m_folder.PathOf("qvrlbnemail.key"); }
  std::string Bytes() const { return ReadBytes(Path()); }
  void Write(const std::string& bytes) const { WriteBytes(Path(), bytes); }
  // A file of `root` holding `inner`.
  void WriteRoot(const std::string& inner) const {
    Write("<root>" + inner + "</root>");
  }

  // Drops the result of ListRecipients on purpose: an empty vector stands for "none listed" as
  // well as for "could not be read". Tests that must tell these apart call ListRecipients
  // themselves.
  std::vector<MailRecipient> List() {
    std::vector<MailRecipient> recipients;
    m_file.ListRecipients(&recipients);
    return recipients;
  }
  // "address/name/level" of every listed recipient.
  std::vector<std::string> Listed() {
    std::vector<std::string> texts;
    for (const MailRecipient& r : List()) {
      texts.push_back(std::string(r.szMailAddress) + "/" + r.szName + "/" +
                      std::to_string(r.byLevel));
    }
    return texts;
  }
  // Starts from default settings, so a field whose element is missing shows the default. A failed
  // load is recorded but does not stop the test.
  SmtpSettings Load() {
    SmtpSettings settings;
    EXPECT_TRUE(m_file.LoadSmtpSettings(&settings));
    return settings;
  }
  // The decoded bytes of the stored password element.
  std::string StoredPasswordBlock() {
    // Searches the raw text instead of using the class, so that the tests see what is really on
    // disk. An empty password is written as "<szPassword />", which has neither tag searched for,
    // and gives an empty string.
    const std::string bytes = Bytes();
    const std::size_t start = bytes.find("<szPassword>");
    const std::size_t end = bytes.find("</szPassword>");
    if (start == std::string::npos || end == std::string::npos) return {};
    // 12 is the length of "<szPassword>", so the text starts right behind the opening tag and ends
    // before the closing one.
    const std::string text = bytes.substr(start + 12, end - start - 12);
    return Base64DecodeText(text, 1000).value_or("(not base64)");
  }

  // The order matters: m_file comes last because its constructor takes the other three and it
  // keeps a reference to m_files. So it is built after them and destroyed before them.
  TempFolder m_folder;
  FaultyFileSystem m_files{DefaultFileSystem()};
  std::ostringstream m_log;
  MailSettingsFile m_file{m_files, m_folder.Folder(), m_log};
};

// What saving Settings("mail.example.org", 25, "") prints into a new file, byte for byte. The
// order is the one in which elements are appended when none exists yet, and an empty text becomes
// a self-closing element.
constexpr char kSettingsElements[] =
    "    <byAuthType>0</byAuthType>\n"
    "    <byAuth>1</byAuth>\n"
    "    <szLoginName>bob</szLoginName>\n"
    "    <szMailFrom>raid@example.org</szMailFrom>\n"
    "    <szPassword />\n"
    "    <szSMTPServer>mail.example.org</szSMTPServer>\n"
    "    <uPort>25</uPort>\n"
    "    <tls>auto</tls>\n"
    "    <cafile />\n"
    "    <allowplaintext>0</allowplaintext>\n";
constexpr char kRecipientsElement[] =
    "    <Rcpt>\n"
    "        <recipient>\n"
    "            <byLevel>7</byLevel>\n"
    "            <szMailAddress>a@example.org</szMailAddress>\n"
    "            <szName>Alice</szName>\n"
    "        </recipient>\n"
    "    </Rcpt>\n";

// Uses an object of its own, since the fixture has already given m_file a path. The folder must
// stay empty although a password was to be saved: without a path not even the key file may be
// made.
TEST_F(MailSettingsFileTest, WithoutAPathEveryOperationFails) {
  std::ostringstream log;
  MailSettingsFile file(m_files, m_folder.Folder(), log);
  SmtpSettings settings;
  std::vector<MailRecipient> recipients;
  EXPECT_FALSE(file.SaveSmtpSettings(Settings("s", 25, "pw")));
  EXPECT_FALSE(file.AddRecipient(Recipient("a@example.org", "A", 1)));
  EXPECT_FALSE(file.DeleteRecipient("a@example.org"));
  EXPECT_FALSE(file.LoadSmtpSettings(&settings));
  EXPECT_FALSE(file.ListRecipients(&recipients));
  EXPECT_TRUE(fs::is_empty(m_folder.Folder()));
}

// DeleteRecipient is a change, yet it must not create a file merely to find nobody in it.
TEST_F(MailSettingsFileTest, WithoutAFileReadingFailsAndCreatesNothing) {
  SmtpSettings settings;
  std::vector<MailRecipient> recipients;
  EXPECT_FALSE(m_file.LoadSmtpSettings(&settings));
  EXPECT_FALSE(m_file.ListRecipients(&recipients));
  EXPECT_FALSE(m_file.DeleteRecipient("a@example.org"));
  EXPECT_TRUE(fs::is_empty(m_folder.Folder()));
}

// A new file holds no declaration; elements that did not exist are
// appended, so whichever change comes first decides where "Rcpt" goes.
TEST_F(MailSettingsFileTest, ANewFileGrowsInTheOrderOfTheChanges) {
  using Step = std::function<bool(MailSettingsFile&)>;
  // The password is empty so that the whole file can be spelled out as text and no key is needed;
  // the check after the loop relies on the latter.
  const Step save = [](MailSettingsFile& file) {
    return file.SaveSmtpSettings(Settings("mail.example.org", 25, ""));
  };
  const Step add = [](MailSettingsFile& file) {
    return file.AddRecipient(Recipient("a@example.org", "Alice", 7));
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
  };
  // "saved twice" expects the same bytes as "settings first": the second save finds its elements
  // and rewrites them where they stand instead of appending another set.
  const Case cases[] = {
      {"settings only", {save},
       std::string("<root>\n") + kSettingsElements + "</root>\n"},
      {"recipient only", {add},
       std::string("<root>\n") + kRecipientsElement + "</root>\n"},
      {"settings first", {save, add},
       std::string("<root>\n") + kSettingsElements + kRecipientsElement +
           "</root>\n"},
      {"recipient first", {add, save},
       std::string("<root>\n") + kRecipientsElement + kSettingsElements +
           "</root>\n"},
      {"saved twice", {save, add, save},
       std::string("<root>\n") + kSettingsElements + kRecipientsElement +
           "</root>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to start without a file, or its changes would land in the one left by the case
    // before.
    fs::remove(Path());
    for (const Step& step : c.steps) ASSERT_TRUE(step(m_file));
    EXPECT_EQ(Bytes(), c.expected);
    // Permission bits are compared just where the file system keeps them.
    if (PermissionBitsAreKept()) {
      EXPECT_EQ(PermissionsOf(Path()), kOwnerReadWrite);
    }
  }
  EXPECT_FALSE(fs::exists(KeyPath())) << "no password, no key";
}

TEST_F(MailSettingsFileTest, ExistingElementsChangeInPlaceAndTheRestIsKept) {
  // The settings stand in another order than the program's, with a comment and an unknown element
  // between them. Those present must keep their places, and the missing ones must follow in the
  // program's order: byAuthType, szLoginName, szMailFrom and so on.
  Write(
      "<?xml version=\"1.0\" ?>\n"
      "<root>\n"
      "    <uPort>1</uPort>\n"
      "    <!-- written by hand -->\n"
      "    <note>keep me</note>\n"
      "    <szSMTPServer>old.example.org</szSMTPServer>\n"
      "    <byAuth />\n"
      "</root>\n");
  SmtpSettings settings = Settings("new.example.org", 2525, "");
  // Zero must be written out as "0" into the element that was empty, not left as an empty element,
  // which would read as missing.
  settings.byAuth = 0;
  ASSERT_TRUE(m_file.SaveSmtpSettings(settings));
  EXPECT_EQ(Bytes(),
            "<?xml version=\"1.0\" ?>\n"
            "<root>\n"
            "    <uPort>2525</uPort>\n"
            "    <!-- written by hand -->\n"
            "    <note>keep me</note>\n"
            "    <szSMTPServer>new.example.org</szSMTPServer>\n"
            "    <byAuth>0</byAuth>\n"
            "    <byAuthType>0</byAuthType>\n"
            "    <szLoginName>bob</szLoginName>\n"
            "    <szMailFrom>raid@example.org</szMailFrom>\n"
            "    <szPassword />\n"
            "    <tls>auto</tls>\n"
            "    <cafile />\n"
            "    <allowplaintext>0</allowplaintext>\n"
            "</root>\n");
}

TEST_F(MailSettingsFileTest, EverySettingSurvivesASaveAndALoad) {
  SmtpSettings saved;
  // 62 letters and the sign make 63 bytes, the most that a 64-byte field holds. A per cent sign
  // would not survive being used as a printf format, so it stands at the very end, where a cut
  // would show as well.
  Put(saved.szSMTPServer, std::string(62, 's') + "%");
  saved.uPort = 65535;
  // Neither 0 nor 1, to show that the number is stored as it is and not reduced to a yes or no.
  saved.byAuth = 3;
  saved.byAuthType = 255;
  // Holds printf conversions and all five characters that XML escapes: ampersand, both angle
  // brackets, and both quotes.
  Put(saved.szLoginName, "%s%d%n & <b> \"'");
  Put(saved.szPassword, std::string(62, 'p') + "%");
  Put(saved.szMailFrom, "J\xc3\xb6rg <raid@example.org>");
  saved.tls = SmtpTls::kImplicit;
  // 9 + 240 + 4 = 253 bytes, close below the 255 that the field holds.
  Put(saved.szCaFile, "/etc/ssl/" + std::string(240, 'c') + ".pem");
  saved.allowPlainText = true;
  ASSERT_TRUE(m_file.SaveSmtpSettings(saved));
  EXPECT_NE(Bytes().find("<uPort>65535</uPort>"), std::string::npos);
  EXPECT_NE(Bytes().find("<tls>implicit</tls>"), std::string::npos);
  EXPECT_NE(Bytes().find("<allowplaintext>1</allowplaintext>"),
            std::string::npos);
  const SmtpSettings loaded = Load();
  EXPECT_STREQ(loaded.szSMTPServer, saved.szSMTPServer);
  EXPECT_EQ(loaded.uPort, 65535);
  EXPECT_EQ(loaded.byAuth, 3);
  EXPECT_EQ(loaded.byAuthType, 255);
  EXPECT_STREQ(loaded.szLoginName, saved.szLoginName);
  EXPECT_STREQ(loaded.szPassword, saved.szPassword);
  EXPECT_STREQ(loaded.szMailFrom, saved.szMailFrom);
  EXPECT_EQ(loaded.tls, SmtpTls::kImplicit);
  EXPECT_STREQ(loaded.szCaFile, saved.szCaFile);
  EXPECT_TRUE(loaded.allowPlainText);
}

// Two loads into the same object: the first file names just the server, so the caller's other
// values stay; the second holds two elements without text, which overwrite.
TEST_F(MailSettingsFileTest, MissingElementsKeepTheCallersValues) {
  WriteRoot("<szSMTPServer>only.example.org</szSMTPServer>");
  SmtpSettings settings = Settings("caller", 99, "callerpw");
  settings.tls = SmtpTls::kOff;
  settings.allowPlainText = true;
  ASSERT_TRUE(m_file.LoadSmtpSettings(&settings));
  EXPECT_STREQ(settings.szSMTPServer, "only.example.org");
  EXPECT_EQ(settings.uPort, 99);
  EXPECT_STREQ(settings.szPassword, "callerpw");
  EXPECT_STREQ(settings.szLoginName, "bob");
  EXPECT_EQ(settings.tls, SmtpTls::kOff);
  EXPECT_TRUE(settings.allowPlainText);
  // An element that is present but empty counts as a value, in either spelling. The login name and
  // the password therefore become empty and do not keep "bob" and "callerpw".
  WriteRoot("<szLoginName/><szPassword></szPassword>");
  ASSERT_TRUE(m_file.LoadSmtpSettings(&settings));
  EXPECT_STREQ(settings.szLoginName, "") << "an element without text is empty";
  EXPECT_STREQ(settings.szPassword, "");
}

TEST_F(MailSettingsFileTest, WithoutRootLoadingFails) {
  Write("<other><uPort>25</uPort></other>");
  SmtpSettings settings;
  EXPECT_FALSE(m_file.LoadSmtpSettings(&settings));
  // Without a root there is nothing to append, so the call has to fail before it uses the null
  // list.
  EXPECT_FALSE(m_file.ListRecipients(nullptr));
  ASSERT_TRUE(m_file.SaveSmtpSettings(Settings("s", 26, "")));
  // rfind with position 0 tests whether the file starts with this text. The foreign element stays
  // in front and the new root is added behind it, a second top-level element that TinyXML accepts.
  EXPECT_EQ(Bytes().rfind("<other>\n    <uPort>25</uPort>\n</other>\n<root>", 0),
            0u)
      << Bytes();
  // 26 and not 25: the root is found by its name, not taken to be the first element, and the uPort
  // under "other" is ignored.
  EXPECT_EQ(Load().uPort, 26);
}

TEST_F(MailSettingsFileTest, TextsLongerThanTheirFieldsAreCut) {
  struct Case {
    const char* element;
    std::size_t length;
    std::size_t kept;
  };
  // The pairs lie on both sides of the limits: 63 bytes fit a 64-byte field and the 64th is cut,
  // and likewise with 127 for the address and 255 for the CA file.
  const Case cases[] = {
      {"szSMTPServer", 63, 63},  {"szSMTPServer", 64, 63},
      {"szLoginName", 200, 63},  {"szMailFrom", 64, 63},
      {"cafile", 255, 255},      {"cafile", 300, 255},
      {"szMailAddress", 127, 127}, {"szMailAddress", 128, 127},
      {"szName", 63, 63},        {"szName", 64, 63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " " + std::to_string(c.length));
    const std::string text(c.length, 'x');
    const std::string element =
        std::string("<") + c.element + ">" + text + "</" + c.element + ">";
    // The element goes both under the root and into a recipient, so one file serves settings and
    // recipient fields alike; where it does not belong it is ignored. A recipient that has just a
    // name is still listed, with an empty address.
    WriteRoot(element + "<Rcpt><recipient>" + element + "</recipient></Rcpt>");
    const SmtpSettings settings = Load();
    const std::vector<MailRecipient> recipients = List();
    ASSERT_EQ(recipients.size(), 1u);
    const std::string name = c.element;
    // Picks the field that belongs to the element; szName is what remains at the end of the chain.
    const char* field = name == "szSMTPServer"    ? settings.szSMTPServer
                        : name == "szLoginName"   ? settings.szLoginName
                        : name == "szMailFrom"    ? settings.szMailFrom
                        : name == "cafile"        ? settings.szCaFile
                        : name == "szMailAddress" ? recipients[0].szMailAddress
                                                  : recipients[0].szName;
    EXPECT_EQ(std::string(field), std::string(c.kept, 'x'));
  }
}

// A cut that would split a character leaves the whole character out, so
// that the settings as read can be saved again.
TEST_F(MailSettingsFileTest, TextsAreCutBetweenCharacters) {
  // Three bytes in UTF-8. Behind 254 letters it would end at byte 257, and a cut at 255 would keep
  // one of its bytes; behind 61 letters a cut at 63 would keep two. Both must fall back to the
  // letters alone. The name does the same with a two-byte character behind 62 letters.
  const std::string euro = "\xE2\x82\xAC";
  Write("<?xml version=\"1.0\" ?>\n<root><cafile>" + std::string(254, 'x') + euro +
        "</cafile><szSMTPServer>" + std::string(61, 's') + euro +
        "</szSMTPServer><Rcpt><recipient><szMailAddress>a@example.org</szMailAddress><szName>" +
        std::string(62, 'n') + "\xC3\xA9</szName></recipient></Rcpt></root>\n");
  SmtpSettings settings = Load();
  EXPECT_EQ(std::string(settings.szCaFile), std::string(254, 'x'));
  EXPECT_EQ(std::string(settings.szSMTPServer), std::string(61, 's'));
  const std::vector<MailRecipient> recipients = List();
  ASSERT_EQ(recipients.size(), 1u);
  EXPECT_EQ(std::string(recipients[0].szName), std::string(62, 'n'));
  Put(settings.szPassword, "pw");
  // Half a character left in any field would make this save fail, since texts that are not
  // well-formed UTF-8 are refused.
  ASSERT_TRUE(m_file.SaveSmtpSettings(settings));
  EXPECT_EQ(std::string(Load().szCaFile), std::string(254, 'x'));
}

TEST_F(MailSettingsFileTest, TheLongestPasswordAndAddressSurviveUnchanged) {
  // Base64 alone turns 63 bytes into 84 characters, more than the field holds, so the field's
  // limit must apply to the opened password and not to the text in the file.
  const std::string password(63, 'P');
  const std::string address = std::string(115, 'a') + "@example.org";
  // 115 letters and the 12 bytes of "@example.org" make the 127 that fit the field.
  ASSERT_EQ(address.size(), 127u);
  ASSERT_TRUE(m_file.SaveSmtpSettings(Settings("s", 25, password)));
  ASSERT_TRUE(m_file.AddRecipient(Recipient(address, std::string(63, 'n'), 4)));
  EXPECT_STREQ(Load().szPassword, password.c_str());
  EXPECT_EQ(Listed(), std::vector<std::string>{address + "/" +
                                               std::string(63, 'n') + "/4"});
}

// A number the field cannot hold reads as a missing element, never wrapped.
TEST_F(MailSettingsFileTest, DecimalSettingsOutsideTheirRangeReadAsMissing) {
  // Each row sets one element, and the two other fields must keep the caller's values. Wrapping
  // would show: 70000 would become 4464 in 16 bits, and 300 would become 44 in 8. Blanks around
  // the number and a plus sign are accepted.
  struct Case {
    const char* element;
    const char* text;
    uint16_t port;
    uint8_t auth;
    uint8_t authType;
  };
  // The caller's values: port 4321, auth 7, auth type 9.
  const Case cases[] = {
      {"uPort", "65535", 65535, 7, 9}, {"uPort", "70000", 4321, 7, 9},
      {"uPort", "65536", 4321, 7, 9},  {"uPort", " +25", 25, 7, 9},
      {"uPort", "25 ", 25, 7, 9},      {"uPort", "-1", 4321, 7, 9},
      {"uPort", "x25", 4321, 7, 9},    {"uPort", "", 4321, 7, 9},
      {"byAuth", "300", 4321, 7, 9},   {"byAuth", "2", 4321, 2, 9},
      {"byAuth", "256", 4321, 7, 9},   {"byAuthType", "255", 4321, 7, 255},
      {"byAuthType", "-3", 4321, 7, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " \"" + c.text + "\"");
    WriteRoot(std::string("<") + c.element + ">" + c.text + "</" + c.element +
              ">");
    // Values that differ from each other and from every number in the table, so that a kept value
    // cannot be mistaken for one that was read.
    SmtpSettings settings;
    settings.uPort = 4321;
    settings.byAuth = 7;
    settings.byAuthType = 9;
    ASSERT_TRUE(m_file.LoadSmtpSettings(&settings));
    EXPECT_EQ(settings.uPort, c.port);
    EXPECT_EQ(settings.byAuth, c.auth);
    EXPECT_EQ(settings.byAuthType, c.authType);
  }
}

TEST_F(MailSettingsFileTest, RecipientLevels) {
  struct Case {
    const char* levelElement;
    int level;
  };
  // Two kinds of bad level differ: text that is no number gives 0, while a number outside 0 to 255
  // gives 1, as if the element were missing. A port or byAuth that is no number keeps the caller's
  // value instead.
  const Case cases[] = {
      {"", 1},                           // missing: information
      {"<byLevel>6</byLevel>", 6},
      {"<byLevel>x</byLevel>", 0},       // not a number
      {"<byLevel></byLevel>", 0},
      {"<byLevel>300</byLevel>", 1},     // out of range reads as missing
      {"<byLevel>-4</byLevel>", 1},
      {"<byLevel>255</byLevel>", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levelElement);
    WriteRoot(std::string("<Rcpt><recipient>") + c.levelElement +
              "<szMailAddress>a@example.org</szMailAddress></recipient></Rcpt>");
    EXPECT_EQ(Listed(),
              std::vector<std::string>{"a@example.org//" +
                                       std::to_string(c.level)});
  }
}

TEST_F(MailSettingsFileTest, OnlyRecipientElementsUnderRcptAreRecipients) {
  // Surrounds two real recipients with what must be passed over: a recipient directly under the
  // root, a comment, another element, and a processing instruction.
  WriteRoot(
      "<recipient><szMailAddress>outside@example.org</szMailAddress>"
      "</recipient>"
      "<Rcpt>\n"
      "  <!-- the list of recipients -->\n"
      "  <note>added by hand</note>\n"
      "  <recipient><byLevel>2</byLevel>"
      "<szMailAddress>a@example.org</szMailAddress><szName>A</szName>"
      "</recipient>\n"
      "  <?pi?>\n"
      "  <recipient><szMailAddress>b@example.org</szMailAddress></recipient>\n"
      "</Rcpt>");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a@example.org/A/2",
                                                "b@example.org//1"}));
  ASSERT_TRUE(m_file.DeleteRecipient("a@example.org"));
  ASSERT_TRUE(m_file.DeleteRecipient("b@example.org"));
  // This one is in the file, but not under "Rcpt", so deleting must not find it any more than
  // listing does.
  EXPECT_FALSE(m_file.DeleteRecipient("outside@example.org"));
  std::vector<MailRecipient> recipients;
  // The comment and the note are still inside "Rcpt"; having children does not make the list
  // non-empty.
  EXPECT_FALSE(m_file.ListRecipients(&recipients)) << "a comment is no one";
  EXPECT_TRUE(recipients.empty());
  EXPECT_NE(Bytes().find("<note>added by hand</note>"), std::string::npos);
  EXPECT_NE(Bytes().find("<!-- the list of recipients -->"), std::string::npos);
}

TEST_F(MailSettingsFileTest, EmptyOrMissingRcptListsNoOne) {
  // The four ways in which nobody is listed: no list at all, an empty one, one of blanks, and one
  // holding just a comment.
  for (const char* inner : {"", "<Rcpt/>", "<Rcpt>  </Rcpt>", "<Rcpt><!--x--></Rcpt>"}) {
    SCOPED_TRACE(inner);
    WriteRoot(inner);
    // Starts with one entry because ListRecipients appends: a failed call must neither clear the
    // list nor add to it.
    std::vector<MailRecipient> recipients(1);
    EXPECT_FALSE(m_file.ListRecipients(&recipients));
    EXPECT_EQ(recipients.size(), 1u) << "the caller's list is kept";
  }
}

TEST_F(MailSettingsFileTest, RecipientsAreMatchedExactly) {
  // The two addresses differ just in the case of the first letter and count as different
  // recipients, so both are added.
  ASSERT_TRUE(m_file.AddRecipient(Recipient("a@example.org", "A", 1)));
  ASSERT_TRUE(m_file.AddRecipient(Recipient("A@example.org", "B", 2)));
  const std::string before = Bytes();
  // Taken after the two additions, so that the comparison below covers the refused changes alone.
  const int writes = m_files.Count("Write");
  // The address decides: another name and level do not make it a new recipient, and they do not
  // update the listed one either.
  EXPECT_FALSE(m_file.AddRecipient(Recipient("a@example.org", "C", 4)));
  EXPECT_FALSE(m_file.DeleteRecipient("a@Example.org"));
  // A trailing blank is part of the address; nothing is trimmed before comparing.
  EXPECT_FALSE(m_file.DeleteRecipient("a@example.org "));
  EXPECT_FALSE(m_file.DeleteRecipient(""));
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(m_files.Count("Write"), writes) << "a refused change writes nothing";
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a@example.org/A/1",
                                                "A@example.org/B/2"}));
  ASSERT_TRUE(m_file.DeleteRecipient("A@example.org"));
  EXPECT_EQ(Listed(), std::vector<std::string>{"a@example.org/A/1"});
}

TEST_F(MailSettingsFileTest, ARecipientsLevelChangesInPlaceAndNothingElse) {
  // The first recipient has a level and the second has none, so both ways of setting it are
  // covered: replacing the text and adding the element.
  WriteRoot("<szSMTPServer>s</szSMTPServer><Rcpt>"
            "<recipient><byLevel>4</byLevel><szMailAddress>a@x</szMailAddress>"
            "<szName>A</szName></recipient>"
            "<recipient><szMailAddress>b@x</szMailAddress><szName>B</szName></recipient>"
            "</Rcpt>");
  ASSERT_TRUE(m_file.SetRecipientLevel("a@x", 3));
  // One without a level gets it where the program writes it: first.
  ASSERT_TRUE(m_file.SetRecipientLevel("b@x", 6));
  // The added element must be the recipient's first child. The search includes the line break and
  // the 12 blanks of the third level of nesting, so it fails if the level is put behind the
  // address.
  EXPECT_NE(Bytes().find("<recipient>\n            <byLevel>6</byLevel>\n"
                         "            <szMailAddress>b@x</szMailAddress>"),
            std::string::npos)
      << Bytes();
  const std::string before = Bytes();
  // Differs from "a@x" just in case, so nobody is found and the file must stay as it is.
  EXPECT_FALSE(m_file.SetRecipientLevel("A@x", 1));
  EXPECT_EQ(Bytes(), before);
  std::vector<MailRecipient> listed;
  ASSERT_TRUE(m_file.ListRecipients(&listed));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].byLevel, 3);
  EXPECT_STREQ(listed[0].szName, "A");
  EXPECT_EQ(listed[1].byLevel, 6);
  EXPECT_STREQ(Load().szSMTPServer, "s");
}

TEST_F(MailSettingsFileTest, DeletingRemovesOnlyTheFirstOfTheSameAddress) {
  // Two recipients without a usable address come first, one lacking the element and one with it
  // empty. They must be passed over in the search, yet still be listed.
  WriteRoot(
      "<Rcpt>"
      "<recipient><szName>no address</szName></recipient>"
      "<recipient><szMailAddress></szMailAddress><szName>empty</szName>"
      "</recipient>"
      "<recipient><szMailAddress>d@example.org</szMailAddress>"
      "<szName>first</szName></recipient>"
      "<recipient><szMailAddress>d@example.org</szMailAddress>"
      "<szName>second</szName></recipient>"
      "</Rcpt>");
  // Deleting once takes away "first"; "second", with the same address, needs another call.
  ASSERT_TRUE(m_file.DeleteRecipient("d@example.org"));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/no address/1", "/empty/1",
                                                "d@example.org/second/1"}));
  // An address too long for the field is compared as it is listed.
  const std::string longAddress(130, 'l');
  WriteRoot("<Rcpt><recipient><szMailAddress>" + longAddress +
            "</szMailAddress></recipient></Rcpt>");
  // The stored address is cut to 127 bytes before it is compared, so all 130 match nobody. The
  // first 127, which are what a caller gets from ListRecipients, do match.
  EXPECT_FALSE(m_file.DeleteRecipient(longAddress));
  EXPECT_TRUE(m_file.DeleteRecipient(longAddress.substr(0, 127)));
}

// Mixes the kinds of change, because each one writes the whole file: one that started from an
// outdated copy would undo what came before it.
TEST_F(MailSettingsFileTest, EachChangeKeepsWhatTheOthersWrote) {
  ASSERT_TRUE(m_file.AddRecipient(Recipient("a@example.org", "A", 1)));
  ASSERT_TRUE(m_file.SaveSmtpSettings(Settings("one.example.org", 25, "pw1")));
  ASSERT_TRUE(m_file.AddRecipient(Recipient("b@example.org", "B", 6)));
  ASSERT_TRUE(m_file.SaveSmtpSettings(Settings("two.example.org", 587, "pw2")));
  ASSERT_TRUE(m_file.DeleteRecipient("a@example.org"));
  const SmtpSettings settings = Load();
  EXPECT_STREQ(settings.szSMTPServer, "two.example.org");
  EXPECT_EQ(settings.uPort, 587);
  EXPECT_STREQ(settings.szPassword, "pw2");
  EXPECT_EQ(Listed(), std::vector<std::string>{"b@example.org/B/6"});
}

// Whatever the reason a present file does not load, no operation replaces it.
// A settings file whose elements nest `levels` deep: the root, and elements
// under it each holding the next.
std::string Nested(int levels) {
  // `levels` includes the root: Nested(32) has 31 "a" elements and just fits kMaxDepth, and
  // Nested(33) is one too deep. uPort follows the closed chain directly under the root, where
  // loading looks for it.
  std::string text = "<root>";
  for (int i = 1; i < levels; ++i) text += "<a>";
  for (int i = 1; i < levels; ++i) text += "</a>";
  return text + "<uPort>26</uPort></root>";
}

TEST_F(MailSettingsFileTest, AFileThatDoesNotLoadIsNeverWritten) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The text with a NUL is given its length, 30 + 1 + 7 = 38 bytes, because a plain C string would
  // end at the NUL and leave a file that loads. The last case exceeds the limit by the 20 bytes of
  // markup around its blanks.
  const Case cases[] = {
      {"empty", ""},
      {"blanks", " \n"},
      {"not XML", "uPort=25\n"},
      {"unclosed root", "<root><uPort>25</uPort>"},
      {"mismatched tag", "<root><uPort>25</port></root>"},
      {"NUL inside",
       std::string("<root><uPort>25</uPort></root>\0<Rcpt/>", 38)},
      // TinyXML takes these broken declarations but prints them back as
      // other text, or as text that no longer parses.
      {"declaration swallowing the settings",
       "<?xml version=\"&amp;?><root><uPort>25</uPort><Rcpt></Rcpt></root>\n"},
      {"declaration printed back unparseable",
       "<?xml version=\"&amp;?><root><smtp:<server>mail.examp&quot;le.org</server>"
       "<port>38ess>\xE9@bevel>$</l&evel></recipient></recl version=\"&aipients></root>\n"},
      // Read as UTF-8 (it declares itself), the text ends inside a sequence.
      {"declared file ending in a cut sequence",
       "<?xml version=\"1.0\" ?><root><uPort>25</uPort><szName>x\xF0"},
      // Refused before parsing: TinyXML recurses per level.
      {"33 levels deep", Nested(33)},
      {"60000 levels deep", Nested(60000)},
      {"larger than 1 MiB",
       "<root><!--" + std::string(MailSettingsFile::kMaxFileBytes, ' ') + "--></root>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.bytes);
    // Counted for each case after the file is seeded. Comparing bytes alone would miss a rewrite
    // with the same content.
    const int writes = m_files.Count("Write");
    SmtpSettings settings;
    std::vector<MailRecipient> recipients;
    EXPECT_FALSE(m_file.LoadSmtpSettings(&settings));
    EXPECT_FALSE(m_file.ListRecipients(&recipients));
    EXPECT_FALSE(m_file.SaveSmtpSettings(Settings("s", 25, "pw")));
    EXPECT_FALSE(m_file.AddRecipient(Recipient("a@example.org", "A", 1)));
    EXPECT_FALSE(m_file.DeleteRecipient("a@example.org"));
    EXPECT_EQ(Bytes(), c.bytes);
    EXPECT_EQ(m_files.Count("Write"), writes);
  }
}

// Found by fuzzing: a broken declaration that TinyXML takes, and prints back
// as itself, printed back with a new recipient as text that no longer
// loads. The change was reported as made and every setting was lost with
// it; now nothing is written that would not load again.
TEST_F(MailSettingsFileTest, AChangeThatWouldNotLoadAgainIsNotWritten) {
  const std::string bytes =
      "<?xml version=\"><><><p><><><><><><><><\xff><t><><><\xff><><>\n<t><><t><><><>\n<><><><\xff>\n<t><t>";
  Write(bytes);
  const int writes = m_files.Count("Write");
  // Either answer has to be true to the file: "added" means that the recipient can be listed, and
  // "not added" means that neither the bytes nor the number of writes changed. The last check then
  // settles which of the two holds for this text.
  const bool added = m_file.AddRecipient(Recipient("fuzz@example.org", "", 4));
  if (added) {
    EXPECT_EQ(Listed(), (std::vector<std::string>{"fuzz@example.org//4"}));
  } else {
    EXPECT_EQ(Bytes(), bytes);
    EXPECT_EQ(m_files.Count("Write"), writes);
  }
  EXPECT_FALSE(added) << "this text cannot hold the recipient";
}

// Found by fuzzing the settings store: a text that is not well-formed UTF-8,
// written raw into a file that declares itself (and so reads as UTF-8),
// swallows the markup after it, and the file never loads again. Such texts
// are refused before anything is written; UTF-8 texts are stored.
TEST_F(MailSettingsFileTest, TextsThatAreNotUtf8AreRefused) {
  // Has a declaration, so it is read as UTF-8, which is where an incomplete sequence would take in
  // the markup behind it.
  const std::string declared = "<?xml version=\"1.0\" ?>\n<root />\n";
  struct Case {
    const char* name;
    std::function<bool(MailSettingsFile&)> change;
  };
  const Case cases[] = {
      {"recipient name", [](MailSettingsFile& file) {
         // A lead byte at the very end of the name, with the byte that should follow it absent.
         return file.AddRecipient(Recipient("a@example.org", "Ren\xC3", 1));
       }},
      {"recipient address", [](MailSettingsFile& file) {
         // 0xFF occurs nowhere in well-formed UTF-8.
         return file.AddRecipient(Recipient("a\xFF@example.org", "A", 1));
       }},
      {"server", [](MailSettingsFile& file) {
         // The first two bytes of a three-byte sequence, followed by a full stop.
         return file.SaveSmtpSettings(Settings("mail\xE2\x82.example.org", 25, "pw"));
       }},
      {"login name", [](MailSettingsFile& file) {
         SmtpSettings settings = Settings("mail.example.org", 25, "pw");
         // A continuation byte with no lead byte before it.
         Put(settings.szLoginName, "b\x80ob");
         return file.SaveSmtpSettings(settings);
       }},
      {"sender", [](MailSettingsFile& file) {
         SmtpSettings settings = Settings("mail.example.org", 25, "pw");
         Put(settings.szMailFrom, "raid@example.org\xD5");
         return file.SaveSmtpSettings(settings);
       }},
      {"CA file", [](MailSettingsFile& file) {
         SmtpSettings settings = Settings("mail.example.org", 25, "pw");
         // An overlong form: two bytes that spell "/", which UTF-8 allows as a single byte only.
         Put(settings.szCaFile, "/etc/ssl/\xC0\xAF.pem");
         return file.SaveSmtpSettings(settings);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(declared);
    const int writes = m_files.Count("Write");
    // One bad field refuses the whole change. In the settings cases the valid server and port must
    // not reach the file either.
    EXPECT_FALSE(c.change(m_file));
    EXPECT_EQ(Bytes(), declared);
    EXPECT_EQ(m_files.Count("Write"), writes);
  }
  // The password is stored sealed, so any bytes of it are fine.
  SmtpSettings settings = Settings("caf\xC3\xA9.example.org", 25, "p\xFFw");
  Put(settings.szLoginName, "\xE2\x82\xAC");
  ASSERT_TRUE(m_file.SaveSmtpSettings(settings));
  // Two-byte and four-byte sequences. The recipient added next is parsed behind them, so it would
  // be lost if they took in any markup.
  ASSERT_TRUE(m_file.AddRecipient(Recipient("a@example.org", "Ren\xC3\xA9 \xF0\x9F\x98\x80", 3)));
  ASSERT_TRUE(m_file.AddRecipient(Recipient("b@example.org", "B", 1)));
  const SmtpSettings loaded = Load();
  EXPECT_STREQ(loaded.szSMTPServer, "caf\xC3\xA9.example.org");
  EXPECT_STREQ(loaded.szLoginName, "\xE2\x82\xAC");
  EXPECT_STREQ(loaded.szPassword, "p\xFFw");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"a@example.org/Ren\xC3\xA9 \xF0\x9F\x98\x80/3",
                                                "b@example.org/B/1"}));
}

TEST_F(MailSettingsFileTest, AFileAtTheBoundsStillLoads) {
  // The limit itself is allowed; one level more is refused in AFileThatDoesNotLoadIsNeverWritten.
  Write(Nested(MailSettingsFile::kMaxDepth));
  EXPECT_EQ(Load().uPort, 26);
  std::string large = "<root><uPort>27</uPort><!---->";
  // Puts the blanks inside the comment, three bytes before the end and so in front of "-->". The
  // text has 30 bytes and "</root>" will add 7, so 1048576 - 37 blanks bring the file to exactly
  // the limit.
  large.insert(large.size() - 3, MailSettingsFile::kMaxFileBytes - large.size() - 7, ' ');
  large += "</root>";
  ASSERT_EQ(large.size(), MailSettingsFile::kMaxFileBytes);
  Write(large);
  EXPECT_EQ(Load().uPort, 27);
}

// Found by an attack on the e-mail page: a control character was stored and
// written as "&#x18;", which XML cannot hold; the file still read, but the
// page built from it could no longer be rendered. Texts holding a control
// character are refused before anything is written; TAB (which XML holds)
// and DEL are stored and read back as they were, and so is text that looks
// like a character reference.
TEST_F(MailSettingsFileTest, TextsHoldingWhatXmlCannotAreRefused) {
  const std::string declared = "<?xml version=\"1.0\" ?>\n<root />\n";
  struct Case {
    std::string text;
    bool stored;
  };
  // 0x1F is the last code below the blank. Line feed and carriage return are refused with the
  // other control characters, although XML itself allows them. The references in "A&#x41; &#65;"
  // must come back as typed and not as the letter "A", so the ampersand has to be escaped when
  // written.
  const Case cases[] = {
      {"A\x01", false},
      {"A\x18", false},
      {"A\x1f", false},
      {"A\nB", false},
      {"A\rB", false},
      {"A\xFF", false},
      {"A\tB", true},
      {"A\x7f", true},
      {"A&#x41; &#65; &amp; <b> &#x", true},
      {"Ren\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
  };
  for (const Case& c : cases) {
    // PrintToString shows control characters and stray bytes as escapes, so the trace stays
    // readable.
    SCOPED_TRACE(testing::PrintToString(c.text));
    Write(declared);
    const int writes = m_files.Count("Write");
    SmtpSettings settings = Settings("mail.example.org", 25, "pw");
    // The same text is tried in three places: the login name here, then a recipient's name, then
    // an address. Each has to give the same answer.
    Put(settings.szLoginName, c.text);
    EXPECT_EQ(m_file.SaveSmtpSettings(settings), c.stored);
    EXPECT_EQ(m_file.AddRecipient(Recipient("a@example.org", c.text, 1)), c.stored);
    EXPECT_EQ(m_file.AddRecipient(Recipient(c.text + "@example.org", "B", 1)), c.stored);
    if (!c.stored) {
      EXPECT_EQ(Bytes(), declared);
      EXPECT_EQ(m_files.Count("Write"), writes);
      continue;
    }
    EXPECT_EQ(Load().szLoginName, c.text);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"a@example.org/" + c.text + "/1",
                                                  c.text + "@example.org/B/1"}));
  }
}

TEST_F(MailSettingsFileTest, APathThatCannotBeReadIsNeverReplaced) {
  ASSERT_TRUE(m_file.AddRecipient(Recipient("a@example.org", "A", 1)));
  const std::string before = Bytes();
  // A file that is there but cannot be read must not be taken for one that does not exist, or the
  // next change would start a new document and drop the recipient.
  m_files.FailAll(FileOperation::kRead, "");
  EXPECT_FALSE(m_file.SaveSmtpSettings(Settings("s", 25, "")));
  EXPECT_FALSE(m_file.AddRecipient(Recipient("b@example.org", "B", 1)));
  EXPECT_EQ(Bytes(), before);
  // The part below needs working reads, so that its refusals come from the link alone.
  m_files.Heal();

  // The checks above have already run and still count; just the part with the link is left out.
  if (!SymbolicLinksCanBeMade()) GTEST_SKIP() << "no symbolic links here for the rest";
  fs::remove(Path());
  // The link's target does not exist. Neither may the link be replaced by a new file, nor may a
  // file appear at the target.
  fs::create_symlink(m_folder.PathOf("elsewhere"), Path());
  EXPECT_FALSE(m_file.SaveSmtpSettings(Settings("s", 25, "")));
  EXPECT_FALSE(m_file.AddRecipient(Recipient("b@example.org", "B", 1)));
  EXPECT_TRUE(fs::is_symlink(Path()));
  EXPECT_FALSE(fs::exists(m_folder.PathOf("elsewhere")));
}

TEST_F(MailSettingsFileTest, AFailedSaveLosesNothing) {
  ASSERT_TRUE(m_file.SaveSmtpSettings(Settings("kept.example.org", 25, "pw")));
  ASSERT_TRUE(m_file.AddRecipient(Recipient("a@example.org", "A", 1)));
  const std::string before = Bytes();
  // Both the settings and the recipient changes have to report the failure, and the file must keep
  // its bytes from before.
  m_files.FailAll(FileOperation::kWrite, "");
  EXPECT_FALSE(m_file.SaveSmtpSettings(Settings("lost.example.org", 26, "x")));
  EXPECT_FALSE(m_file.AddRecipient(Recipient("b@example.org", "B", 1)));
  EXPECT_FALSE(m_file.DeleteRecipient("a@example.org"));
  EXPECT_EQ(Bytes(), before);
  m_files.Heal();
  const SmtpSettings settings = Load();
  EXPECT_STREQ(settings.szSMTPServer, "kept.example.org");
  EXPECT_STREQ(settings.szPassword, "pw");
  EXPECT_EQ(Listed(), std::vector<std::string>{"a@example.org/A/1"});
  // A new file is written beside the real one before the rename, so a failed save could leave it
  // behind. Nothing but the settings and the key may remain.
  for (const auto& entry : fs::directory_iterator(m_folder.Folder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "qvrlbnemail.conf" || name == "qvrlbnemail.key")
        << name;
  }
}

TEST_F(MailSettingsFileTest, WithoutAKeyThePasswordIsNotSavedAtAll) {
  // Needs a platform on which the password is sealed with the host key; elsewhere no key is
  // involved.
  if (!PasswordProtector::SealsWithHostKey()) GTEST_SKIP() << kNoHostKey;
  // Fails writes for the key file alone. The settings file stays writable, as the recipient added
  // below shows.
  m_files.FailAll(FileOperation::kWrite, KeyPath());
  // The save fails as a whole: storing the server while dropping the password would look like
  // success to the caller.
  EXPECT_FALSE(m_file.SaveSmtpSettings(Settings("s", 25, "secret")));
  EXPECT_FALSE(fs::exists(Path()));
  ASSERT_TRUE(m_file.AddRecipient(Recipient("a@example.org", "A", 1)));
  const std::string before = Bytes();
  // Again, now with a settings file present: it must keep its recipient and gain none of the
  // settings.
  EXPECT_FALSE(m_file.SaveSmtpSettings(Settings("s", 25, "secret")));
  EXPECT_EQ(Bytes(), before);
  EXPECT_EQ(before.find("secret"), std::string::npos);
  EXPECT_NE(m_log.str(), "");
}

TEST_F(MailSettingsFileTest, ThePasswordIsNeverInTheFileInTheClear) {
  const std::string password = "Tr0ub4dor&3-horse";
  ASSERT_TRUE(m_file.SaveSmtpSettings(Settings("s", 25, password)));
  const std::string bytes = Bytes();
  EXPECT_EQ(bytes.find(password), std::string::npos);
  EXPECT_EQ(bytes.find("Tr0ub4dor"), std::string::npos);
  // Base64 by itself hides nothing, so the encoded password must not be found either.
  EXPECT_EQ(bytes.find(Base64EncodeText(password)), std::string::npos);
  // Compares two truth values: with a host key the block must start with this mark, and without
  // one it must not.
  EXPECT_EQ(StoredPasswordBlock().starts_with("QVPW\x01"), PasswordProtector::SealsWithHostKey());
  EXPECT_EQ(StoredPasswordBlock().find(password), std::string::npos);
  if (PermissionBitsAreKept()) {
    EXPECT_EQ(PermissionsOf(Path()), kOwnerReadWrite);
    EXPECT_EQ(PermissionsOf(KeyPath()), kOwnerReadWrite);
  }
  EXPECT_EQ(Load().szPassword, password);
  EXPECT_EQ(m_log.str(), "");
}

TEST_F(MailSettingsFileTest, AHandWrittenPlainPasswordReadsAndIsSealedAtTheNextSave) {
  WriteRoot("<szSMTPServer>s</szSMTPServer><szPassword>" +
            Base64EncodeText("plain pw") + "</szPassword>");
  // Reading accepts a password that is merely Base64, as someone might enter it by hand. Loading
  // does not rewrite the file; the save below is what replaces it with the sealed form.
  SmtpSettings settings = Load();
  EXPECT_STREQ(settings.szPassword, "plain pw");
  ASSERT_TRUE(m_file.SaveSmtpSettings(settings));
  EXPECT_EQ(Bytes().find(Base64EncodeText("plain pw")), std::string::npos);
  EXPECT_EQ(StoredPasswordBlock().starts_with("QVPW\x01"), PasswordProtector::SealsWithHostKey());
  EXPECT_STREQ(Load().szPassword, "plain pw");
}

TEST_F(MailSettingsFileTest, StoredPasswordsThatReadAsEmpty) {
  // Text with a blank in it, padding in the middle, and a valid encoding of 64 bytes, one more
  // than the field holds. A password that is too long becomes empty instead of being cut, unlike
  // the other texts.
  for (const std::string& stored :
       {std::string("plain pw"), std::string("cGxh=aW4="),
        Base64EncodeText(std::string(64, 'p'))}) {
    SCOPED_TRACE(stored);
    WriteRoot("<szPassword>" + stored + "</szPassword>");
    SmtpSettings settings = Settings("s", 25, "caller");
    ASSERT_TRUE(m_file.LoadSmtpSettings(&settings));
    // Empty and not "caller": the element is there, so it overwrites the caller's value, and the
    // load as a whole still succeeds.
    EXPECT_STREQ(settings.szPassword, "");
  }
}

TEST_F(MailSettingsFileTest, AMissingKeyEmptiesOnlyThePasswordAndSaysSoOnce) {
  if (!PasswordProtector::SealsWithHostKey()) GTEST_SKIP() << kNoHostKey;
  ASSERT_TRUE(m_file.SaveSmtpSettings(Settings("s.example.org", 25, "pw")));
  fs::remove(KeyPath());
  // Each load reads the file afresh and meets the absent key again, but the log is compared with
  // exactly one line afterwards.
  for (int i = 0; i < 3; ++i) {
    const SmtpSettings settings = Load();
    EXPECT_STREQ(settings.szPassword, "");
    EXPECT_STREQ(settings.szSMTPServer, "s.example.org");
  }
  EXPECT_EQ(m_log.str(), "E-mail settings: key file " + KeyPath() +
                             " is missing; the stored SMTP password reads as "
                             "empty until it is saved again\n");
  // Saving the password again makes a new key and heals the file.
  ASSERT_TRUE(m_file.SaveSmtpSettings(Settings("s.example.org", 25, "pw")));
  EXPECT_STREQ(Load().szPassword, "pw");
}

TEST_F(MailSettingsFileTest, TransportSecuritySettingsReadLeniently) {
  struct Case {
    const char* inner;
    SmtpTls tls;
    bool allowPlainText;
  };
  // The caller's values: off, plain text allowed.
  const Case cases[] = {
      {"", SmtpTls::kOff, true},
      {"<tls>auto</tls>", SmtpTls::kAuto, true},
      {"<tls>starttls</tls>", SmtpTls::kStartTls, true},
      {"<tls> IMPLICIT </tls>", SmtpTls::kImplicit, true},
      {"<tls>off</tls>", SmtpTls::kOff, true},
      {"<tls>tls1.3</tls>", SmtpTls::kAuto, true},
      {"<tls/>", SmtpTls::kAuto, true},
      {"<allowplaintext>0</allowplaintext>", SmtpTls::kOff, false},
      {"<allowplaintext>1</allowplaintext>", SmtpTls::kOff, true},
      {"<allowplaintext>2</allowplaintext>", SmtpTls::kOff, false},
      {"<allowplaintext>yes</allowplaintext>", SmtpTls::kOff, false},
  };
  // An unknown or empty tls text gives kAuto, not the caller's kOff, while case and blanks around
  // a known word do not matter. For allowplaintext just "1" allows it; "2" and "yes" do not. An
  // absent element leaves both values as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    WriteRoot(c.inner);
    SmtpSettings settings;
    settings.tls = SmtpTls::kOff;
    settings.allowPlainText = true;
    ASSERT_TRUE(m_file.LoadSmtpSettings(&settings));
    EXPECT_EQ(settings.tls, c.tls);
    EXPECT_EQ(settings.allowPlainText, c.allowPlainText);
  }
}

// A file from before the element existed sent PLAIN and LOGIN in plain text:
// it goes on doing so whatever the caller's default; a saved file says what
// it wants.
TEST_F(MailSettingsFileTest, AFileWithoutThePlainTextElementKeepsAllowingIt) {
  WriteRoot("<szSMTPServer>relay.lan</szSMTPServer>");
  SmtpSettings settings;
  // The default has to be false, or the true expected after loading would prove nothing.
  ASSERT_FALSE(settings.allowPlainText);
  ASSERT_TRUE(m_file.LoadSmtpSettings(&settings));
  EXPECT_TRUE(settings.allowPlainText);
  settings.allowPlainText = false;
  ASSERT_TRUE(m_file.SaveSmtpSettings(settings));
  // Starts at false again, but a file without the element would turn that into true. So false
  // after loading shows that the save wrote the element.
  SmtpSettings again;
  ASSERT_TRUE(m_file.LoadSmtpSettings(&again));
  EXPECT_FALSE(again.allowPlainText);
}

TEST_F(MailSettingsFileTest, HandEditedFilesStillRead) {
  // Windows line ends, and a comment written before a value.
  Write("<root>\r\n<szLoginName><!-- who -->bob</szLoginName>\r\n"
        "<uPort>\r\n25\r\n</uPort>\r</root>\r\n");
  // The blanks and line ends around 25 are skipped. The login name is different: its first child
  // is the comment, so the text behind it is not read.
  SmtpSettings settings = Load();
  EXPECT_EQ(settings.uPort, 25);
  EXPECT_STREQ(settings.szLoginName, "") << "the first child is no text";
  // Since the first child alone is read, the saved name must end up in front of the comment, which
  // still has to stay in the file.
  Put(settings.szLoginName, "alice");
  ASSERT_TRUE(m_file.SaveSmtpSettings(settings));
  EXPECT_STREQ(Load().szLoginName, "alice");
  EXPECT_NE(Bytes().find("<!-- who -->"), std::string::npos);
}

TEST_F(MailSettingsFileTest, ConcurrentChangesAllLand) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string address =
            std::to_string(t) + "." + std::to_string(i) + "@example.org";
        EXPECT_TRUE(m_file.AddRecipient(Recipient(address, "n", 1)));
        SmtpSettings settings;
        // From the second round on, loading has to succeed whatever the other threads are writing
        // at that moment.
        EXPECT_TRUE(m_file.LoadSmtpSettings(&settings) || i == 0);
      }
    });
  }
  // A fifth thread rewrites the settings in the same file, so additions also compete with a change
  // of another kind.
  threads.emplace_back([this] {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(m_file.SaveSmtpSettings(Settings("s", 25, "pw")));
    }
  });
  // All threads use the fixture, so they have to end before the results are checked and the
  // fixture is destroyed.
  for (std::thread& thread : threads) thread.join();
  // 4 * 10 = 40. If two changes could read the same state before either wrote, the later write
  // would drop the other's recipient and the count would fall short.
  EXPECT_EQ(List().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_STREQ(Load().szPassword, "pw");
}

}  // namespace
}  // namespace qv
