/*
 * Checks EmailPage through requests like those of the console's forms and judges it by the printed
 * XML and by what lands in the settings file. The fixture runs a MailNotifier over a temporary
 * folder and gives the page a sender that records its call and returns a chosen result, so its
 * test e-mails open no SMTP session. Tests that need failing writes, a fixed clock or a slow
 * sender build their own notifier or page. Others run the stylesheet and the free helper
 * functions. Many tests compare the file before and after a request, so the order of their steps
 * matters.
 */
#include "console/email_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "console/cgi_names.h"
#include "console/xslt_renderer.h"
#include "mail/mail_notifier.h"
#include "testing/faulty_file_system.h"
#include "testing/temp_folder.h"
#include "testing/wait_until.h"

namespace qv {
namespace {

constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"email.xsl\" ?>\n"
    "<qvr_lbn_page title=\"EMAIL Management\">\n";

using Params = std::map<std::string, std::string>;

// A request for the SMTP settings that the page accepts.
Params GoodSmtp() {
  // An empty login and password are still sent, because SetSmtp refuses a request where either
  // parameter is missing. The empty login makes byAuth 0, and enable keeps the off bit out of it.
  return {{"func", "SetSmtp"},   {"smtpadd", "10.0.0.2"}, {"fromadd", "a"},
          {"lognamedd", ""},     {"passdd", ""},          {"port", "25"},
          {"enable", "1"}};
}

Params GoodRecipient() {
  return {{"func", "AddRecipient"}, {"email", "ops@example.org"}, {"name", "Ops"},
          {"check_error", "on"}};
}

// `base` with `changes` applied; a change to "-" removes the parameter.
Params Changed(Params base, const Params& changes) {
  // base is a copy, so the caller's map stays as it was. Since "-" means removal, no test can send
  // a lone dash as a value through here.
  for (const auto& [name, value] : changes) {
    if (value == "-") {
      base.erase(name);
    } else {
      base[name] = value;
    }
  }
  return base;
}

std::string Text(std::size_t length, char c = 'x') { return std::string(length, c); }

// One call of the test e-mail's sender, as it was made.
struct SentMail {
  // Held as copies: the recipients and the message are locals of SendTestEmail and are gone by the
  // time a test looks at them.
  SmtpSettings settings;
  std::vector<MailRecipient> recipients;
  MailMessage message;
};

// The order of the members matters: the notifier is built from folder and mailLog, and the page
// holds a reference to the notifier. Destruction runs the other way round, so the page goes before
// what it refers to.
class EmailPageTest : public ::testing::Test {
 protected:
  TempFolder folder;
  std::ostringstream mailLog;
  MailNotifier mail{DefaultFileSystem(), folder.Path(), mailLog};
  std::vector<SentMail> sent;
  int sendResult = 0;
  std::string sendSummary;
  // Takes the place of SendMail. A test sets sendResult and sendSummary before its request and
  // afterwards finds in sent what the page handed over; 0 with an empty summary is the plain
  // success.
  EmailPage page{mail, [this](const SmtpSettings& settings,
                              const std::vector<MailRecipient>& recipients,
                              const MailMessage& message, SmtpOutcome* outcome) {
                   sent.push_back({settings, recipients, message});
                   outcome->result = sendResult;
                   outcome->summary = sendSummary;
                   return sendResult;
                 }};

  EmailPageTest() { mail.SetFilePath(folder.PathOf("qvrlbnemail.conf")); }

  // POST is the default because the test e-mail and the try-now button act on nothing else. The
  // two checks inside run for each page built here, so no test has to repeat them.
  std::string Build(const Params& params, int32_t method = kMethodPost) {
    HttpRequest request;
    request.m_params = params;
    request.m_method = method;
    std::unique_ptr<PageDocument> document = page.BuildEmailPage(request);
    EXPECT_STREQ(document->Value(), "email.xml");
    EXPECT_EQ(document->StylesheetHref(), "email.xsl");
    return document->PrintedText();
  }
  std::string FileText() const { return folder.Read("qvrlbnemail.conf"); }

  // Reads through the notifier, which gives the password back in the clear; FileText shows the
  // bytes on disk, where it is not.
  SmtpSettings Stored() {
    SmtpSettings settings;
    EXPECT_TRUE(mail.LoadSmtpSettings(&settings));
    return settings;
  }
  std::vector<std::string> StoredAddresses() {
    std::vector<MailRecipient> recipients;
    mail.ListRecipients(&recipients);
    std::vector<std::string> addresses;
    for (const MailRecipient& r : recipients) addresses.emplace_back(r.szMailAddress);
    return addresses;
  }
  // Stores a recipient without going through the page, so none of its checks or messages take
  // part. strcpy does not look at the field's size, so pass short texts. A failed ASSERT ends this
  // helper and not the calling test.
  void AddStored(const char* address, const char* name, uint8_t level) {
    MailRecipient recipient;
    std::strcpy(recipient.szMailAddress, address);
    std::strcpy(recipient.szName, name);
    recipient.byLevel = level;
    ASSERT_TRUE(mail.AddRecipient(recipient));
  }
};

// The message as the page prints it; apostrophes come out as "&apos;".
std::string Message(const char* type, const std::string& text) {
  std::string printed;
  // The apostrophe is the one character escaped here; a text with an angle bracket has to be
  // passed in its escaped form already.
  for (char c : text) printed += c == '\'' ? std::string("&apos;") : std::string(1, c);
  return std::string("    <messages>\n        <message type=\"") + type + "\">" + printed +
         "</message>\n    </messages>\n";
}
std::string ErrorMessage(const std::string& text) { return Message("error", text); }
std::string InfoMessage(const std::string& text) { return Message("info", text); }

constexpr char kEmptyQueue[] =
    "        <queue>\n"
    "            <waiting>0</waiting>\n"
    "        </queue>\n";

// None of these func values is a change: setsmtp fails on letter case, and the others name no
// change of this page. They print the same page as a request without func, and showing it creates
// no file.
TEST_F(EmailPageTest, WithoutAFileThePageHasEmptyRecipientsAndNoSmtp) {
  for (const char* func : {"", "ShowEmail", "ShowSnmp", "nonsense", "setsmtp"}) {
    SCOPED_TRACE(func);
    EXPECT_EQ(Build({{"func", func}}), std::string(kHead) +
                                           "    <setting>\n"
                                           "        <recipients />\n" +
                                           kEmptyQueue +
                                           "    </setting>\n"
                                           "</qvr_lbn_page>\n");
  }
  EXPECT_EQ(Build({}), Build({{"func", "ShowEmail"}}));
  EXPECT_EQ(FileText(), "");
}

// Compares every byte, so a new or moved element shows up here. Level 7 prints three level
// elements in table order, level 2 the warning alone, and an empty name keeps its opening and
// closing tags.
TEST_F(EmailPageTest, TheWholePageInDocumentOrderWithoutThePassword) {
  Params smtp = GoodSmtp();
  smtp["lognamedd"] = "ann";
  smtp["passdd"] = "apple-pie";
  ASSERT_NE(Build(smtp).find(InfoMessage(kEmailSmtpSaved)), std::string::npos);
  AddStored("ops@example.org", "Ops", 7);
  AddStored("boss@example.org", "", 2);
  const std::string text = Build({});
  EXPECT_EQ(text, std::string(kHead) +
                      "    <setting>\n"
                      "        <smtp enabled=\"1\">\n"
                      "            <server>10.0.0.2</server>\n"
                      "            <from>a</from>\n"
                      "            <logname>ann</logname>\n"
                      "            <port>25</port>\n"
                      "            <tls>auto</tls>\n"
                      "            <passwordstored>1</passwordstored>\n"
                      "            <allowplaintext>0</allowplaintext>\n"
                      "        </smtp>\n"
                      "        <recipients>\n"
                      "            <recipient>\n"
                      "                <email>ops@example.org</email>\n"
                      "                <name>Ops</name>\n"
                      "                <information> Information</information>\n"
                      "                <warning> Warning</warning>\n"
                      "                <error> Error</error>\n"
                      "            </recipient>\n"
                      "            <recipient>\n"
                      "                <email>boss@example.org</email>\n"
                      "                <name></name>\n"
                      "                <warning> Warning</warning>\n"
                      "            </recipient>\n"
                      "        </recipients>\n" +
                      kEmptyQueue +
                      "    </setting>\n"
                      "</qvr_lbn_page>\n");
  EXPECT_EQ(Stored().byAuth, 1);
  EXPECT_STREQ(Stored().szPassword, "apple-pie");
  // Neither the page nor the file holds the password in the clear.
  EXPECT_EQ(FileText().find("apple-pie"), std::string::npos);
  EXPECT_EQ(mailLog.str(), "");
}

// port and byAuth are what the file must hold after a save; rows with a message leave them at 0,
// and the test does not read them.
struct SmtpCase {
  const char* label;
  Params changes;                      // on top of GoodSmtp(); "-" removes the parameter
  const char* message;                 // nullptr: saved
  uint16_t port = 0;
  uint8_t byAuth = 0;
};

// byAuth is built from two bits, 1 for a login name and 2 for a missing enable, so a login without
// enable expects 3. The length rows sit on both sides of the limit, 63 saved and 64 refused. The
// rows with a control character get past the page's own checks and are turned down on saving,
// which is why they expect the message of a failed save.
TEST_F(EmailPageTest, SetSmtpCases) {
  const SmtpCase cases[] = {
      {"accepted as sent", {}, nullptr, 25, 0},
      {"without enable notification is off", {{"enable", "-"}}, nullptr, 25, 2},
      {"a login name asks for authentication", {{"lognamedd", "ann"}}, nullptr, 25, 1},
      {"login and off", {{"lognamedd", "ann"}, {"enable", "-"}}, nullptr, 25, 3},
      {"no port parameter saves port 0", {{"port", "-"}}, nullptr, 0, 0},
      {"port 65535", {{"port", "65535"}}, nullptr, 65535, 0},
      {"port 1", {{"port", "1"}}, nullptr, 1, 0},
      {"the enable value is not read", {{"enable", ""}}, nullptr, 25, 0},
      {"63-character server", {{"smtpadd", Text(63)}}, nullptr, 25, 0},
      {"63-character password", {{"passdd", Text(63, '%')}}, nullptr, 25, 0},
      {"port 0", {{"port", "0"}}, kEmailPortMessage},
      {"port 65536", {{"port", "65536"}}, kEmailPortMessage},
      {"port 2a", {{"port", "2a"}}, kEmailPortMessage},
      {"empty port", {{"port", ""}}, kEmailPortMessage},
      {"signed port", {{"port", "+25"}}, kEmailPortMessage},
      {"blank before the port", {{"port", " 25"}}, kEmailPortMessage},
      // Read in 32 bits this would wrap around to 25.
      {"port past 32 bits", {{"port", "4294967321"}}, kEmailPortMessage},
      {"port far past 64 bits", {{"port", "184467440737095516410025"}}, kEmailPortMessage},
      {"no server", {{"smtpadd", "-"}}, kEmailParameterError},
      {"64-character server", {{"smtpadd", Text(64)}}, kEmailParameterError},
      {"no sender", {{"fromadd", "-"}}, kEmailParameterError},
      {"64-character sender", {{"fromadd", Text(64)}}, kEmailParameterError},
      {"no login", {{"lognamedd", "-"}}, kEmailParameterError},
      {"64-character login", {{"lognamedd", Text(64)}}, kEmailParameterError},
      {"no password", {{"passdd", "-"}}, kEmailParameterError},
      {"64-character password", {{"passdd", Text(64)}}, kEmailParameterError},
      {"unknown tls choice", {{"tls", "always"}}, kEmailParameterError},
      // The settings file holds no control character but TAB.
      {"a control character in the server", {{"smtpadd", "10.0.0.2\x01"}}, kEmailSaveFailed},
      {"a control character in the sender", {{"fromadd", "a\x1f"}}, kEmailSaveFailed},
      {"a control character in the login", {{"lognamedd", "ann\x18"}}, kEmailSaveFailed},
      {"a TAB in the login", {{"lognamedd", "a\tb"}}, nullptr, 25, 1},
      // The server is checked before the port.
      {"first error wins", {{"smtpadd", "-"}, {"port", "0"}}, kEmailParameterError},
  };
  for (const SmtpCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts without a file. That makes an empty FileText proof that a refused request
    // stored nothing, and it keeps one row's values from reaching the next through the loaded
    // settings.
    std::filesystem::remove(folder.PathOf("qvrlbnemail.conf"));
    Params params = Changed(GoodSmtp(), c.changes);
    const std::string text = Build(params);
    if (c.message != nullptr) {
      EXPECT_NE(text.find(ErrorMessage(c.message)), std::string::npos) << text;
      EXPECT_EQ(FileText(), "") << "saved although refused";
      EXPECT_EQ(text.find("<smtp"), std::string::npos);
      continue;
    }
    EXPECT_NE(text.find(InfoMessage(kEmailSmtpSaved)), std::string::npos) << text;
    const SmtpSettings stored = Stored();
    EXPECT_STREQ(stored.szSMTPServer, params["smtpadd"].c_str());
    EXPECT_STREQ(stored.szMailFrom, "a");
    EXPECT_STREQ(stored.szLoginName, params["lognamedd"].c_str());
    EXPECT_STREQ(stored.szPassword, params["passdd"].c_str());
    EXPECT_EQ(stored.uPort, c.port);
    EXPECT_EQ(stored.byAuth, c.byAuth);
    EXPECT_EQ(stored.byAuthType, 0);
    EXPECT_NE(text.find(std::string("<smtp enabled=\"") + ((c.byAuth & 2) ? "0" : "1") + "\">"),
              std::string::npos);
    EXPECT_NE(text.find("<port>" + std::to_string(c.port) + "</port>"), std::string::npos);
  }
}

TEST_F(EmailPageTest, ARefusedChangeKeepsTheStoredSettings) {
  Params smtp = GoodSmtp();
  smtp["passdd"] = "secret";
  Build(smtp);
  const std::string before = FileText();
  // 70000 fails the port check, which comes before the save, so the file stays the same byte for
  // byte. The page is built from that file and shows 25, not the port just sent.
  smtp["port"] = "70000";
  const std::string text = Build(smtp);
  EXPECT_NE(text.find(ErrorMessage(kEmailPortMessage)), std::string::npos);
  EXPECT_NE(text.find("<port>25</port>"), std::string::npos);
  EXPECT_EQ(FileText(), before);
}

// Five fields, four kinds of break and three positions make 60 requests. passdd is not among the
// fields, because SetSmtp does not apply this check to it.
TEST_F(EmailPageTest, LineBreaksInAnyValueOfAnSmtpLineAreRefused) {
  AddStored("kept@example.org", "Kept", 1);
  const std::string before = FileText();
  // The NUL needs the constructor with a count and a character; a string made from a literal would
  // stop at it and be empty.
  const std::string breaks[] = {"\r", "\n", "\r\n", std::string(1, '\0')};
  struct Field {
    const char* name;
    Params base;
  };
  const Field fields[] = {
      {"smtpadd", GoodSmtp()},  {"fromadd", GoodSmtp()}, {"lognamedd", GoodSmtp()},
      {"email", GoodRecipient()}, {"name", GoodRecipient()},
  };
  for (const Field& field : fields) {
    for (const std::string& lineBreak : breaks) {
      for (const std::string& value :
           {lineBreak + "RCPT TO:<x@evil.test>", "a" + lineBreak + "RCPT TO:<x@evil.test>",
            "abc" + lineBreak}) {
        SCOPED_TRACE(std::string(field.name) + " " + std::to_string(value.size()));
        Params params = field.base;
        params[field.name] = value;
        EXPECT_NE(Build(params).find(ErrorMessage(kEmailParameterError)), std::string::npos);
        EXPECT_EQ(FileText(), before);
      }
    }
  }
}

// The file is written by hand because it needs a CA file path, which no field of the page's forms
// sets. GoodSmtp names no tls and no plain-text box, so those two stay as stored, while byAuth 3
// and byAuthType 5 both fall to 0.
TEST_F(EmailPageTest, SavingKeepsTheTransportSecurityTheFileHolds) {
  folder.Write("qvrlbnemail.conf",
               "<root><tls>implicit</tls><cafile>/etc/qv/ca.pem</cafile>"
               "<allowplaintext>1</allowplaintext><szSMTPServer>old</szSMTPServer>"
               "<uPort>465</uPort><byAuth>3</byAuth><byAuthType>5</byAuthType></root>");
  EXPECT_NE(Build({}).find("<tls>implicit</tls>"), std::string::npos);
  Build(GoodSmtp());
  SmtpSettings stored = Stored();
  EXPECT_EQ(stored.tls, SmtpTls::kImplicit);
  EXPECT_STREQ(stored.szCaFile, "/etc/qv/ca.pem");
  EXPECT_TRUE(stored.allowPlainText);
  EXPECT_STREQ(stored.szSMTPServer, "10.0.0.2");
  EXPECT_EQ(stored.uPort, 25);
  EXPECT_EQ(stored.byAuth, 0);
  EXPECT_EQ(stored.byAuthType, 0);

  const struct {
    const char* choice;
    SmtpTls tls;
  } choices[] = {{"off", SmtpTls::kOff},
                 {"starttls", SmtpTls::kStartTls},
                 {"auto", SmtpTls::kAuto},
                 {"implicit", SmtpTls::kImplicit}};
  // Each round saves over the result of the one before, so the CA file and the plain-text setting
  // have to survive five saves in all.
  for (const auto& choice : choices) {
    SCOPED_TRACE(choice.choice);
    Params params = GoodSmtp();
    params["tls"] = choice.choice;
    EXPECT_NE(Build(params).find(std::string("<tls>") + choice.choice + "</tls>"),
              std::string::npos);
    stored = Stored();
    EXPECT_EQ(stored.tls, choice.tls);
    EXPECT_STREQ(stored.szCaFile, "/etc/qv/ca.pem");
    EXPECT_TRUE(stored.allowPlainText);
  }
}

// Settings and recipients share one file, so saving the first must write the second back.
TEST_F(EmailPageTest, SavingKeepsTheRecipients) {
  AddStored("ops@example.org", "Ops", 4);
  Build(GoodSmtp());
  EXPECT_EQ(StoredAddresses(), std::vector<std::string>{"ops@example.org"});
}

// A storedName of nullptr means that the name is stored as it was sent, which spares writing out
// the 63 characters.
struct RecipientCase {
  const char* label;
  Params changes;          // on top of GoodRecipient(); "-" removes the parameter
  const char* message;     // nullptr: added
  const char* storedName = "";
  uint8_t level = 0;
};

// Levels add up from the boxes: the base request's check_error gives 4, and with check_info and
// check_warn it becomes 4 + 1 + 2 = 7. The refused rows also pin down the order of the checks,
// since 70 dots break two rules and must get the message about characters.
TEST_F(EmailPageTest, AddRecipientCases) {
  const RecipientCase cases[] = {
      {"accepted as sent", {}, nullptr, "Ops", 4},
      {"a leading blank is trimmed", {{"name", " Bob_1"}}, nullptr, "Bob_1", 4},
      {"blanks around are trimmed", {{"name", "  Bob-2  "}}, nullptr, "Bob-2", 4},
      {"empty name", {{"name", ""}}, nullptr, "", 4},
      {"63-character name", {{"name", Text(63)}}, nullptr, nullptr, 4},
      {"every level",
       {{"check_info", ""}, {"check_warn", "x"}},
       nullptr, "Ops", 7},
      {"information only", {{"check_error", "-"}, {"check_info", "on"}}, nullptr, "Ops", 1},
      {"127-character address", {{"email", Text(127)}}, nullptr, "Ops", 4},
      {"a TAB in the address", {{"email", "ops\t@example.org"}}, nullptr, "Ops", 4},
      {"a control character in the address", {{"email", "ops\x01@example.org"}},
       kEmailAddFailed},
      {"no address", {{"email", "-"}}, kEmailParameterError},
      {"128-character address", {{"email", Text(128)}}, kEmailParameterError},
      {"no name", {{"name", "-"}}, kEmailParameterError},
      {"a blank inside the name", {{"name", "Bob Smith"}}, kEmailNameMessage},
      {"a dot in the name", {{"name", "Bob.Smith"}}, kEmailNameMessage},
      {"a non-ASCII letter", {{"name", "J\xc3\xb6rg"}}, kEmailNameMessage},
      // The characters are looked at before the length.
      {"long and invalid", {{"name", Text(70, '.')}}, kEmailNameMessage},
      {"64-character name", {{"name", Text(64)}}, kEmailParameterError},
      // Trimming does not make a name too long acceptable.
      {"63 characters and a blank", {{"name", Text(63) + " "}}, kEmailParameterError},
      {"no level", {{"check_error", "-"}}, kEmailParameterError},
  };
  for (const RecipientCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Without the file of the row before, the duplicate check finds nobody; most rows use the same
    // address and would otherwise be refused.
    std::filesystem::remove(folder.PathOf("qvrlbnemail.conf"));
    Params params = Changed(GoodRecipient(), c.changes);
    const std::string text = Build(params);
    if (c.message != nullptr) {
      EXPECT_NE(text.find(ErrorMessage(c.message)), std::string::npos) << text;
      EXPECT_EQ(FileText(), "");
      continue;
    }
    EXPECT_NE(text.find(InfoMessage(kEmailRecipientAdded)), std::string::npos) << text;
    std::vector<MailRecipient> recipients;
    ASSERT_TRUE(mail.ListRecipients(&recipients));
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_STREQ(recipients[0].szMailAddress, params["email"].c_str());
    EXPECT_STREQ(recipients[0].szName, c.storedName ? c.storedName : params["name"].c_str());
    EXPECT_EQ(recipients[0].byLevel, c.level);
  }
}

// The expected text is written out, not taken from the constant, so a change to the constant's
// wording is noticed here.
TEST_F(EmailPageTest, TheNameMessageKeepsItsDoubledApostrophes) {
  Params params = GoodRecipient();
  params["name"] = "a b";
  EXPECT_NE(Build(params).find("<message type=\"error\">Name can only contain "
                               "&apos;&apos;-&apos;&apos;,&apos;&apos;_&apos;&apos;,letters "
                               "and numbers.</message>"),
            std::string::npos);
}

TEST_F(EmailPageTest, AnAddressListedAlreadyIsNotAddedTwiceAndThePageSaysSo) {
  Build(GoodRecipient());
  const std::string before = FileText();
  const std::string text = Build(GoodRecipient());
  EXPECT_NE(text.find(ErrorMessage("The address 'ops@example.org' is listed already.")),
            std::string::npos)
      << text;
  EXPECT_EQ(FileText(), before);
  // Letter case makes another address.
  Params other = GoodRecipient();
  other["email"] = "OPS@example.org";
  EXPECT_NE(Build(other).find(InfoMessage(kEmailRecipientAdded)), std::string::npos);
  EXPECT_EQ(StoredAddresses(), (std::vector<std::string>{"ops@example.org", "OPS@example.org"}));
}

TEST_F(EmailPageTest, DeleteGoesThroughTheCheckParametersInNameOrder) {
  AddStored("a", "A", 1);
  AddStored("b", "B", 2);
  AddStored("c", "C", 4);
  // Handled in the order check_0, check_1, xcheck_y, which empties the list. other holds no
  // "check_" and is passed over, though its value is a stored address.
  EXPECT_NE(Build({{"func", "DeleteRecipient"}, {"check_1", "b"}, {"check_0", "a"},
                   {"xcheck_y", "c"}, {"other", "c"}})
                .find(InfoMessage(kEmailRecipientDeleted)),
            std::string::npos);
  // "xcheck_y" holds "m_check" too.
  EXPECT_EQ(StoredAddresses(), std::vector<std::string>{});

  // a is gone by now, so check_0 fails at once and b, whose turn comes after it, stays stored.
  AddStored("b", "B", 2);
  const std::string text =
      Build({{"func", "DeleteRecipient"}, {"check_0", "a"}, {"check_1", "b"}});
  EXPECT_NE(text.find(ErrorMessage("Failed to delete recipient 'a'.")),
            std::string::npos)
      << text;
  EXPECT_EQ(StoredAddresses(), std::vector<std::string>{"b"});
}

TEST_F(EmailPageTest, DeleteStopsAtTheFirstFailureAndKeepsWhatWentBefore) {
  AddStored("a", "A", 1);
  AddStored("c", "C", 1);
  // check_1 names nobody, so the loop stops there: a is deleted already and c is not reached. The
  // percent signs in the value must come back as sent, since WithValue inserts the text and does
  // not format with it.
  const std::string text = Build(
      {{"func", "DeleteRecipient"}, {"check_0", "a"}, {"check_1", "50%s%n<x>"}, {"check_2", "c"}});
  EXPECT_NE(text.find(ErrorMessage("Failed to delete recipient '50%s%n&lt;x&gt;'.")),
            std::string::npos)
      << text;
  EXPECT_EQ(StoredAddresses(), std::vector<std::string>{"c"});

  const std::string tooLong =
      Build({{"func", "DeleteRecipient"}, {"check_0", Text(128)}, {"check_1", "c"}});
  EXPECT_NE(tooLong.find(ErrorMessage(kEmailParameterError)), std::string::npos);
  EXPECT_EQ(StoredAddresses(), std::vector<std::string>{"c"});
  // Without any check parameter nothing happens.
  EXPECT_EQ(Build({{"func", "DeleteRecipient"}}).find("<messages>"), std::string::npos);
}

// Calls ChangeEmailPage directly, because BuildEmailPage passes on none but the three known codes.
// The request is empty, so the code alone decides.
TEST_F(EmailPageTest, AChangeCodeOtherThanTheThreeIsAParameterError) {
  HttpRequest request;
  for (int code : {0, 2, 6, 8, 99}) {
    SCOPED_TRACE(code);
    std::unique_ptr<PageDocument> document = page.ChangeEmailPage(request, code);
    EXPECT_NE(document->PrintedText().find(ErrorMessage(kEmailParameterError)),
              std::string::npos);
  }
}

TEST_F(EmailPageTest, FailedSavesAreReported) {
  // A file that does not load is never written over.
  folder.Write("qvrlbnemail.conf", "<root><unclosed>");
  const std::string before = FileText();
  // SetSmtp goes on with its local settings after a failed load, so it is the notifier's save that
  // must refuse here; otherwise whatever the unreadable file still holds would be replaced.
  EXPECT_NE(Build(GoodSmtp()).find(ErrorMessage(kEmailSaveFailed)), std::string::npos);
  EXPECT_NE(Build(GoodRecipient()).find(ErrorMessage(kEmailAddFailed)), std::string::npos);
  EXPECT_EQ(FileText(), before);
}

// The e-mail settings file is the only copy of what it holds: a change whose
// write fails is not made at all, and the page says so with the change's own
// error message while it shows the settings as they still are.
TEST(EmailPageSaveTest, AFailedWriteGivesTheChangesErrorMessage) {
  TempFolder folder;
  // The notifier reads and writes through FaultyFileSystem, so the test can make chosen writes
  // fail. The fixture does not serve here, as its notifier is tied to the default file system.
  FaultyFileSystem files(DefaultFileSystem());
  std::ostringstream log;
  MailNotifier mail(files, folder.Path(), log);
  const std::string path = folder.PathOf("qvrlbnemail.conf");
  mail.SetFilePath(path);
  EmailPage page(mail);
  auto build = [&](const Params& params) {
    HttpRequest request;
    request.m_params = params;
    request.m_method = kMethodPost;
    return page.BuildEmailPage(request)->PrintedText();
  };
  ASSERT_EQ(build(GoodSmtp()).find("type=\"error\""), std::string::npos);
  ASSERT_EQ(build(GoodRecipient()).find("type=\"error\""), std::string::npos);
  const std::string before = folder.Read("qvrlbnemail.conf");

  Params otherServer = GoodSmtp();
  otherServer["smtpadd"] = "10.0.0.9";
  Params otherRecipient = GoodRecipient();
  otherRecipient["email"] = "new@example.org";
  struct Case {
    const char* name;
    Params params;
    std::string message;
  };
  const Case cases[] = {
      {"SetSmtp", otherServer, kEmailSaveFailed},
      {"AddRecipient", otherRecipient, kEmailAddFailed},
      {"DeleteRecipient", {{"func", "DeleteRecipient"}, {"check_0", "ops@example.org"}},
       "Failed to delete recipient 'ops@example.org'."},
  };
  for (const Case& c : cases) {
    // Two kinds of fault: every write fails, or just the first write of the settings file, for
    // lack of space. In the second a later write would succeed, so a change that carried on after
    // the first error would be seen in the file.
    for (bool every : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (every ? ", every write fails" : ", the one write fails"));
      if (every) {
        files.FailAll(FileOperation::kWrite, "");
      } else {
        files.FailNth(FileOperation::kWrite, path, 1, ENOSPC);
      }
      // Faults are set on writes alone, so the page of the failed request can still read the file
      // and show the old settings.
      const std::string text = build(c.params);
      files.Heal();
      EXPECT_NE(text.find(ErrorMessage(c.message)), std::string::npos) << text;
      EXPECT_NE(text.find("<server>10.0.0.2</server>"), std::string::npos) << text;
      EXPECT_NE(text.find("<email>ops@example.org</email>"), std::string::npos) << text;
      EXPECT_EQ(text.find("new@example.org"), std::string::npos) << text;
      EXPECT_EQ(folder.Read("qvrlbnemail.conf"), before);
    }
  }
}

// Stores a login and a password but leaves notification switched off, because SendTestEmail looks
// at neither the off bit nor the stored levels when it decides whom to send to.
TEST_F(EmailPageTest, TestEmailGoesToEveryRecipientWhateverTheirLevels) {
  Params smtp = GoodSmtp();
  smtp["lognamedd"] = "ann";
  smtp["passdd"] = "apple-pie";
  smtp.erase("enable");  // switched off: the test is sent all the same
  Build(smtp);
  AddStored("ops@example.org", "Ops", 4);
  AddStored("boss@example.org", "Boss", 1);
  sendSummary = "SMTP session with 10.0.0.2:25 ended with 0x00000000; no TLS; last reply: 250 "
                "2.0.0 Ok: queued as 4F2";
  const std::string text = Build({{"func", "TestEmail"}});
  // The server's answer is shown.
  EXPECT_NE(text.find(InfoMessage("Test e-mail sent. " + sendSummary)), std::string::npos)
      << text;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_STREQ(sent[0].settings.szSMTPServer, "10.0.0.2");
  EXPECT_STREQ(sent[0].settings.szPassword, "apple-pie");
  ASSERT_EQ(sent[0].recipients.size(), 2u);
  EXPECT_STREQ(sent[0].recipients[0].szMailAddress, "ops@example.org");
  EXPECT_STREQ(sent[0].recipients[1].szMailAddress, "boss@example.org");
  // The message carries bit 1 and ops is stored with 4, so 4 & 1 = 0 would leave ops out; the
  // level 7 set for the test makes it match.
  for (const MailRecipient& r : sent[0].recipients) {
    EXPECT_NE(r.byLevel & sent[0].message.levelBit, 0);
  }
  EXPECT_EQ(sent[0].message.subject, kTestEmailSubject);
  EXPECT_EQ(sent[0].message.body, kTestEmailBody);
  // The stored levels are not changed by the test.
  std::vector<MailRecipient> stored;
  ASSERT_TRUE(mail.ListRecipients(&stored));
  EXPECT_EQ(stored[0].byLevel, 4);
  EXPECT_EQ(text.find("apple-pie"), std::string::npos);
}

TEST_F(EmailPageTest, ALinkDoesNotSendTheTestEmail) {
  Build(GoodSmtp());
  AddStored("ops@example.org", "Ops", 4);
  const std::string text = Build({{"func", "TestEmail"}}, kMethodGet);
  EXPECT_EQ(text.find("<messages>"), std::string::npos);
  EXPECT_NE(text.find("<email>ops@example.org</email>"), std::string::npos);
  EXPECT_TRUE(sent.empty());
}

TEST_F(EmailPageTest, AFailedTestEmailShowsTheSessionOutcome) {
  Build(GoodSmtp());
  AddStored("ops@example.org", "Ops", 4);
  // The status has its top bit set, so it turns negative as an int. The page must take every value
  // but 0 as a failure, not just the positive ones.
  sendResult = static_cast<int>(0xC000001Bu);
  sendSummary =
      "SMTP session with 10.0.0.2:25 ended with 0xC000001B; last reply: 535 5.7.8 <no>";
  const std::string text = Build({{"func", "TestEmail"}});
  EXPECT_NE(text.find(ErrorMessage("Failed to send test e-mail: SMTP session with 10.0.0.2:25 "
                                   "ended with 0xC000001B; last reply: 535 5.7.8 &lt;no&gt;")),
            std::string::npos)
      << text;
}

// With no file both parts are missing, and the message names the settings because SendTestEmail
// looks for them first. Once they are saved, the missing recipients are what stops it.
TEST_F(EmailPageTest, NoTestEmailWithoutSettingsOrRecipients) {
  EXPECT_NE(Build({{"func", "TestEmail"}})
                .find(ErrorMessage("Failed to send test e-mail: there are no SMTP server "
                                   "settings.")),
            std::string::npos);
  Build(GoodSmtp());
  EXPECT_NE(Build({{"func", "TestEmail"}})
                .find(ErrorMessage("Failed to send test e-mail: there are no recipients.")),
            std::string::npos);
  EXPECT_TRUE(sent.empty());
}

// An empty password field keeps what is stored (the page never shows it, so
// it cannot send it back); a new one replaces it; the box removes it. The
// page says whether one is stored.
TEST_F(EmailPageTest, AnEmptyPasswordFieldKeepsTheStoredPassword) {
  Params smtp = GoodSmtp();
  smtp["lognamedd"] = "ann";
  smtp["passdd"] = "apple-pie";
  Build(smtp);
  const struct {
    const char* label;
    Params changes;
    const char* stored;
  } cases[] = {
      {"empty field", {{"passdd", ""}}, "apple-pie"},
      {"empty field, other login", {{"passdd", ""}, {"lognamedd", "bob"}}, "apple-pie"},
      {"a new password", {{"passdd", "cherry"}}, "cherry"},
      {"the box", {{"passdd", ""}, {"clearpass", "1"}}, ""},
      {"the box wins over a typed one", {{"passdd", "plum"}, {"clearpass", "1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Puts the known password back, since the row before may have replaced or removed it.
    Build(Changed(smtp, {{"passdd", "apple-pie"}}));
    // The row's changes come last and override the password in smtp, so each row sends its own
    // passdd. An empty one with apple-pie as the result shows that the stored password was kept.
    const std::string text = Build(Changed(Changed(smtp, {{"lognamedd", "ann"}}), c.changes));
    EXPECT_NE(text.find(InfoMessage(kEmailSmtpSaved)), std::string::npos) << text;
    EXPECT_STREQ(Stored().szPassword, c.stored);
    EXPECT_NE(text.find(std::string("<passwordstored>") + (c.stored[0] ? "1" : "0") +
                        "</passwordstored>"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("apple-pie"), std::string::npos);
  }
}

// The plain-text box: a form that shows it says whether it is ticked; a
// request without the form's marker keeps what is stored.
TEST_F(EmailPageTest, ThePlainTextBoxChangesTheSettingOnlyWhereTheFormShowsIt) {
  // The steps depend on each other, as the file is kept between them: the second turns the setting
  // on, the third sends no marker and must find it still on, and the fourth sends the marker
  // without the tick and turns it off.
  const struct {
    Params changes;
    bool stored;
  } steps[] = {
      {{}, false},  // a new file: off
      {{{"allowplainbox", "1"}, {"allowplain", "1"}}, true},
      {{}, true},
      {{{"allowplainbox", "1"}}, false},
  };
  for (const auto& step : steps) {
    const std::string text = Build(Changed(GoodSmtp(), step.changes));
    EXPECT_EQ(Stored().allowPlainText, step.stored);
    EXPECT_NE(text.find(std::string("<allowplaintext>") + (step.stored ? "1" : "0") +
                        "</allowplaintext>"),
              std::string::npos);
  }
}

TEST_F(EmailPageTest, ARecipientsLevelsChangeInPlace) {
  AddStored("ops@example.org", "Ops", 4);
  AddStored("boss@example.org", "Boss", 1);
  const struct {
    Params params;
    std::string message;  // info or error
    bool changed;
  } cases[] = {
      {{{"email", "ops@example.org"}, {"check_info", "1"}, {"check_warn", "1"}},
       InfoMessage(kEmailLevelsChanged), true},
      {{{"email", "ops@example.org"}}, ErrorMessage(kEmailParameterError), false},
      {{{"email", "nobody@example.org"}, {"check_info", "1"}},
       ErrorMessage("Failed to change the levels of recipient 'nobody@example.org'."), false},
      {{{"check_info", "1"}}, ErrorMessage(kEmailParameterError), false},
  };
  for (const auto& c : cases) {
    Params params = c.params;
    params["func"] = kSetLevelsFunc;
    HttpRequest request;
    request.m_params = params;
    // The answer depends on func alone here, so a request that will be refused for its other
    // parameters counts as a change as well.
    EXPECT_TRUE(EmailPage::ChangesSomething(request));
    const std::string unchanged = FileText();
    const std::string text = Build(params);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(FileText() != unchanged, c.changed);
  }
  std::vector<MailRecipient> stored;
  ASSERT_TRUE(mail.ListRecipients(&stored));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_STREQ(stored[0].szMailAddress, "ops@example.org");
  // The first row sent information and warning, 1 | 2 = 3, which replaces the stored 4; the name
  // and the other recipient stay as they were.
  EXPECT_EQ(stored[0].byLevel, 3);
  EXPECT_STREQ(stored[0].szName, "Ops");
  EXPECT_EQ(stored[1].byLevel, 1);
}

// The queue of alerts not yet delivered is shown with the last try's cause
// and the next try's time; "try now" is a change, and only by POST.
TEST(EmailPageQueueTest, TheQueueIsShownAndTryNowSendsIt) {
  TempFolder folder;
  std::ostringstream log;
  // The seams take the place of the clock, the mail session and the host address, so the times and
  // the outcome are known in advance and no mail server is needed.
  MailDispatchSeams seams;
  seams.wallClock = [] { return int64_t{1'800'000'000}; };  // 2027-01-15 08:00:00 UTC
  std::atomic<int> tries{0};
  seams.send = [&tries](const SmtpSettings&, const std::vector<MailRecipient>&,
                        const MailMessage&, SmtpOutcome* outcome, const SmtpEnvironment&) {
    ++tries;
    outcome->summary = "SMTP session with 10.0.0.2:25 ended with 0xFFFFFFFF";
    outcome->cause = "the connection to 10.0.0.2:25 failed: Connection refused";
    return -1;
  };
  seams.hostAddress = [] { return std::optional<std::string>("192.0.2.7"); };
  MailNotifier mail(DefaultFileSystem(), folder.Path(), log, seams);
  mail.SetFilePath(folder.PathOf("qvrlbnemail.conf"));
  EmailPage page(mail);
  auto build = [&](const Params& params, int32_t method) {
    HttpRequest request;
    request.m_params = params;
    request.m_method = method;
    return page.BuildEmailPage(request)->PrintedText();
  };
  build(GoodSmtp(), kMethodPost);
  build(GoodRecipient(), kMethodPost);
  // Queued before Start, so the notifier has one alert waiting as soon as it runs; that is the 1
  // the page shows.
  mail.NotifyEvent('E', "Disk failed");
  mail.Start();
  // Sending goes on beside the test, so it polls for the first failure; a page built sooner could
  // lack the part about the last attempt.
  ASSERT_TRUE(WaitUntil([&] { return mail.QueueStatus().lastFailed; }));
  const std::string text = build({}, kMethodGet);
  // The clock stands still, so the next try lies exactly the 30-second pause after the last one:
  // 08:00:00 and 08:00:30.
  EXPECT_NE(text.find("        <queue>\n"
                      "            <waiting>1</waiting>\n"
                      "            <lastattempt>2027-01-15 08:00:00 UTC</lastattempt>\n"
                      "            <lastresult>failed</lastresult>\n"
                      "            <lastcause>the connection to 10.0.0.2:25 failed: Connection "
                      "refused</lastcause>\n"
                      "            <nextattempt>2027-01-15 08:00:30 UTC</nextattempt>\n"
                      "        </queue>\n"),
            std::string::npos)
      << text;
  HttpRequest link;
  link.m_params = {{"func", kTryNowFunc}};
  link.m_method = kMethodGet;
  EXPECT_FALSE(EmailPage::ChangesSomething(link));
  EXPECT_EQ(build(link.m_params, kMethodGet).find("<messages>"), std::string::npos);
  link.m_method = kMethodPost;
  EXPECT_TRUE(EmailPage::ChangesSomething(link));
  const int before = tries.load();
  EXPECT_NE(build(link.m_params, kMethodPost).find(InfoMessage(kEmailTryingNow)),
            std::string::npos);
  // At once, not after the 30 s pause.
  EXPECT_TRUE(WaitUntil([&] { return tries.load() > before; }));
  mail.Stop();
}

// The stylesheet shows what the page holds: the stored-password note and
// its box, the plain-text warning, the levels as boxes of one form per
// recipient, and the queue with its "Try now" button.
TEST(EmailPageRenderTest, TheStylesheetShowsTheNewParts) {
  // Written by hand so that one document holds everything at once: a stored password, plain text
  // allowed, and a failed try whose alerts also wait for a settings change.
  const std::string document =
      "<qvr_lbn_page title=\"EMAIL Management\"><setting><smtp enabled=\"1\"><server>s</server>"
      "<from>f</from><logname>ann</logname><port>25</port><tls>auto</tls>"
      "<passwordstored>1</passwordstored><allowplaintext>1</allowplaintext></smtp>"
      "<recipients><recipient><email>a@x.test</email><name>A</name><error> Error</error>"
      "</recipient></recipients><queue><waiting>2</waiting>"
      "<lastattempt>2027-01-15 08:00:00 UTC</lastattempt><lastresult>failed</lastresult>"
      "<lastcause>the connection to 10.0.0.2:25 failed: Connection refused</lastcause>"
      "<nextattempt>2027-01-15 08:00:30 UTC</nextattempt><orsettingschange/></queue>"
      "</setting></qvr_lbn_page>";
  XsltRenderer renderer(DefaultFileSystem());
  std::string html, error;
  ASSERT_TRUE(renderer.Render(document, std::string(QV_WEBGUIROOT) + "/xsl/email.xsl", html,
                              error))
      << error;
  // Each needle is looked for on its own anywhere in the HTML, so the layout may change while
  // these ids, names and values may not. Names such as clearpass and allowplainbox must match what
  // SetSmtp reads, or the boxes would have no effect.
  for (const char* needle :
       {"id=\"password-stored\"", "name=\"clearpass\"", "id=\"plaintext-warning\"",
        "the password crosses the network in the clear unless TLS is used",
        "name=\"allowplainbox\"", "<form id=\"levels-1\"",
        "value=\"SetRecipientLevels\"", "form=\"levels-1\" name=\"check_error\" value=\"1\"",
        "2027-01-15 08:00:00 UTC: failed: the connection to 10.0.0.2:25 failed: Connection "
        "refused",
        "2027-01-15 08:00:30 UTC or when the settings change", "value=\"TryMailNow\"",
        "id=\"try-now\""}) {
    EXPECT_NE(html.find(needle), std::string::npos) << needle << "\n" << html;
  }
}

// 0 stands for an unreadable text as well as for a real zero. The rows 2147483647 and 2147483648
// fix where saturation begins, and 4294967321, which is 25 more than 2 to the 32nd power, must not
// come back as 25.
TEST(EmailPageUtilities, DecToInt) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"", 0},          {"0", 0},          {"25", 25},          {"0025", 25},
      {"65535", 65535}, {"65536", 65536},  {"2a", 0},           {"a2", 0},
      {"-1", 0},        {"+1", 0},         {" 1", 0},           {"1 ", 0},
      {"2147483647", 2147483647},          {"2147483648", 2147483647},
      {"4294967321", 2147483647},          {"99999999999999999999999", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecToInt(c.text), c.value);
  }
}

TEST(EmailPageUtilities, IsValidName) {
  for (const char* name : {"", "Bob", "bob_1", "A-Z", "0123456789", "_-_"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsValidName(name));
  }
  for (const char* name : {" ", "Bob Smith", "a.b", "a@b", "a\tb", "\xc3\xa9", "a/b", "a+b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsValidName(name));
  }
}

// The test e-mail is sent before the page is built (outside the console's
// locks), one at a time: one asked for while another is under way is not
// sent, and its page says so.
TEST_F(EmailPageTest, TestEmailsArePreparedOneAtATime) {
  Build(GoodSmtp());
  AddStored("ops@example.org", "Ops", 4);
  // entered tells the test that the sender is running and release lets it finish, so the overlap
  // does not depend on timing.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A second page over the fixture's notifier, as the fixture's own sender returns at once and
  // leaves nothing to overlap with.
  EmailPage slow{mail, [&](const SmtpSettings&, const std::vector<MailRecipient>&,
                           const MailMessage&, SmtpOutcome*) {
                   // set_value throws when called a second time, so a second test e-mail that
                   // reached the sender would not go unnoticed.
                   entered.set_value();
                   released.wait();
                   return 0;
                 }};
  HttpRequest request;
  request.m_params = {{"func", "TestEmail"}};
  request.m_method = kMethodPost;
  std::function<std::unique_ptr<PageDocument>()> first;
  std::thread sending([&] { first = slow.PrepareTestEmail(request); });
  // From here the flag is known to be taken, since the sender runs inside SendTestEmail after the
  // exchange. Without this wait the request below could be the one that wins it.
  entered.get_future().wait();

  const auto second = slow.PrepareTestEmail(request);
  ASSERT_TRUE(second);
  EXPECT_NE(second()->PrintedText().find(kEmailTestBusy), std::string::npos);
  // Must come before join, as the other thread waits for it inside the sender. The join in turn
  // must come before first is read, because that thread assigns it.
  release.set_value();
  sending.join();
  ASSERT_TRUE(first);
  EXPECT_NE(first()->PrintedText().find(kEmailTestSent), std::string::npos);

  HttpRequest show;
  // An empty function tells the caller that there is nothing to send ahead. A GET must get it too,
  // or following a link would send mail.
  EXPECT_FALSE(slow.PrepareTestEmail(show)) << "nothing to prepare for other requests";
  request.m_method = kMethodGet;
  EXPECT_FALSE(slow.PrepareTestEmail(request)) << "nor for a link";
}

}  // namespace
}  // namespace qv
