#include "service/console_certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>

#include "net/self_signed_certificate.h"
#include "testing/faulty_file_system.h"
#include "testing/file_system_features.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

const ConsoleCertificate::HostNames kNames{{"srv01", "localhost"}, {0x7F000001u}};

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class ConsoleCertificateTest : public ::testing::Test {
 protected:
  std::shared_ptr<const TlsServerContext> Load() {
    m_printed.str("");
    ConsoleCertificate certificate(m_files, m_folder.Path(), m_printed);
    return certificate.Load(kNames);
  }
  std::string CertificatePath() const { return m_folder.Path() + "console.crt"; }
  std::string KeyPath() const { return m_folder.Path() + "console.key"; }
  std::string Printed() const { return m_printed.str(); }

  TempFolder m_folder;
  FaultyFileSystem m_files{DefaultFileSystem()};
  std::ostringstream m_printed;
};

// Without files a pair is made (key 0600) and its fingerprint printed; the
// next start loads that pair and prints the same fingerprint again.
TEST_F(ConsoleCertificateTest, MakesItsOwnPairOnceAndPrintsTheFingerprintAtEachStart) {
  auto made = Load();
  ASSERT_NE(made, nullptr) << Printed();
  const std::string fingerprint = made->Sha256Fingerprint();
  EXPECT_EQ(Printed(), "Made a self-signed certificate for the console in " + CertificatePath() +
                           " (names: srv01, localhost, 127.0.0.1)\n"
                           "SHA-256 fingerprint of the console's certificate: " +
                           fingerprint + "\n");
  if (PermissionBitsAreKept()) {
    EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  }
  EXPECT_EQ(ModeOf(CertificatePath()) & 0600u, 0600u);
  const std::string certificate = m_folder.Read("console.crt");

  auto loaded = Load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(Printed(), "SHA-256 fingerprint of the console's certificate: " + fingerprint + "\n");
  EXPECT_EQ(m_folder.Read("console.crt"), certificate);
}

TEST_F(ConsoleCertificateTest, AnAdministratorsPairIsLoadedAsItIs) {
  std::string error;
  auto own = SelfSignedCertificate::Make({"console.example.org"}, {}, std::chrono::hours(24),
                                         &error);
  ASSERT_TRUE(own.has_value());
  m_folder.Write("console.crt", own->certificate);
  m_folder.Write("console.key", own->key);
  auto loaded = Load();
  ASSERT_NE(loaded, nullptr) << Printed();
  EXPECT_EQ(Printed(), "SHA-256 fingerprint of the console's certificate: " +
                           loaded->Sha256Fingerprint() + "\n");
  EXPECT_EQ(m_folder.Read("console.crt"), own->certificate);
}

TEST_F(ConsoleCertificateTest, AnExpiredCertificateIsServedWithALineThatSaysSo) {
  std::string error;
  auto old = SelfSignedCertificate::Make({"srv01"}, {}, std::chrono::hours(-48), &error);
  ASSERT_TRUE(old.has_value()) << error;
  m_folder.Write("console.crt", old->certificate);
  m_folder.Write("console.key", old->key);
  auto loaded = Load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->HasExpired());
  EXPECT_TRUE(std::regex_match(
      Printed(),
      std::regex("SHA-256 fingerprint of the console's certificate: [0-9A-F:]+\n"
                 "The console's certificate " + CertificatePath() +
                 " expired on [A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [0-9]{4} GMT; replace it, or delete "
                 "it and " + KeyPath() + " to have a new one made at the next start\n")))
      << Printed();
}

// One line with the file and the cause, no context, and nothing written.
TEST_F(ConsoleCertificateTest, APairThatCannotBeUsedGivesOneLine) {
  std::string error;
  auto pair = SelfSignedCertificate::Make({"a"}, {}, std::chrono::hours(24), &error);
  auto other = SelfSignedCertificate::Make({"b"}, {}, std::chrono::hours(24), &error);
  ASSERT_TRUE(pair && other);
  const std::string crt = m_folder.Path() + "console.crt";
  const std::string key = m_folder.Path() + "console.key";
  struct Case {
    const char* name;
    const char* certificate;  // null: no file
    const char* keyText;
    std::string line;
  };
  const Case cases[] = {
      {"certificate alone", pair->certificate.c_str(), nullptr, key + " is missing beside " + crt},
      {"key alone", nullptr, pair->key.c_str(), crt + " is missing beside " + key},
      {"not a certificate", "junk", pair->key.c_str(), crt + ": no PEM certificate in it"},
      {"not a key", pair->certificate.c_str(), "junk",
       key + ": no unencrypted PEM private key in it"},
      {"another key", pair->certificate.c_str(), other->key.c_str(),
       key + " does not belong to the certificate " + crt +
           ": the key does not belong to the certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(crt.c_str());
    ::unlink(key.c_str());
    if (c.certificate != nullptr) m_folder.Write("console.crt", c.certificate);
    if (c.keyText != nullptr) m_folder.Write("console.key", c.keyText);
    EXPECT_EQ(Load(), nullptr);
    EXPECT_EQ(Printed(), "The console has no HTTPS: " + c.line + "\n");
    EXPECT_EQ(m_folder.Read("console.crt"), c.certificate ? c.certificate : "");
    EXPECT_EQ(m_folder.Read("console.key"), c.keyText ? c.keyText : "");
  }
}

TEST_F(ConsoleCertificateTest, APairThatCannotBeWrittenLeavesNoFileBehind) {
  m_files.FailAll(FileOperation::kWrite, CertificatePath(), ENOSPC);
  EXPECT_EQ(Load(), nullptr);
  EXPECT_TRUE(std::regex_match(
      Printed(), std::regex("The console has no HTTPS: the new certificate could not be "
                            "written: .*console\\.crt.*No space left on device\n")))
      << Printed();
  EXPECT_FALSE(m_files.Exists(KeyPath()));
  EXPECT_FALSE(m_files.Exists(CertificatePath()));
}

TEST(ConsoleCertificateNamesTest, ThisHostsNamesIncludeLocalhostAndTheLoopback) {
  const auto names = ConsoleCertificate::OfThisHost();
  EXPECT_EQ(std::count(names.dnsNames.begin(), names.dnsNames.end(), "localhost"), 1);
  EXPECT_EQ(std::count(names.addresses.begin(), names.addresses.end(), 0x7F000001u), 1);
}

}  // namespace
}  // namespace qv
