#include "net/tls_server_context.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "net/self_signed_certificate.h"

namespace qv {
namespace {

SelfSignedCertificate::Pem MakePair(const std::string& name) {
  std::string error;
  auto pair = SelfSignedCertificate::Make({name}, {}, SelfSignedCertificate::kValidity, &error);
  EXPECT_TRUE(pair.has_value()) << error;
  return pair.value_or(SelfSignedCertificate::Pem{});
}

TEST(TlsServerContextTest, LoadsAPairAndGivesItsFingerprint) {
  const auto pair = MakePair("srv01");
  TlsServerContext::LoadError error;
  auto context = TlsServerContext::Load(pair.certificate, pair.key, &error);
  ASSERT_NE(context, nullptr) << error.cause;
  const std::string fingerprint = context->Sha256Fingerprint();
  EXPECT_TRUE(std::regex_match(fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
      << fingerprint;
  EXPECT_EQ(TlsServerContext::Load(pair.certificate, pair.key, &error)->Sha256Fingerprint(),
            fingerprint);
  EXPECT_FALSE(context->HasExpired());
  EXPECT_TRUE(std::regex_match(context->NotAfterText(),
                               std::regex("[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [0-9]{4} GMT")))
      << context->NotAfterText();
}

// A chain after the server's certificate is taken along; the fingerprint
// stays the server's own.
TEST(TlsServerContextTest, TheCertificateFileMayHoldAChain) {
  const auto server = MakePair("srv01");
  const auto other = MakePair("intermediate");
  TlsServerContext::LoadError error;
  auto alone = TlsServerContext::Load(server.certificate, server.key, &error);
  auto chained = TlsServerContext::Load(server.certificate + other.certificate, server.key, &error);
  ASSERT_NE(chained, nullptr) << error.cause;
  EXPECT_EQ(chained->Sha256Fingerprint(), alone->Sha256Fingerprint());
}

TEST(TlsServerContextTest, APairThatCannotBeUsedNamesTheFaultyPart) {
  using Fault = TlsServerContext::Fault;
  const auto pair = MakePair("srv01");
  const auto other = MakePair("srv02");
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    Fault fault;
    const char* cause;
  };
  const Case cases[] = {
      {"empty certificate", "", pair.key, Fault::kCertificate, "no PEM certificate in it"},
      {"key as certificate", pair.key, pair.key, Fault::kCertificate, "no PEM certificate in it"},
      {"broken chain", pair.certificate + "-----BEGIN CERTIFICATE-----\nAAAA\n", pair.key,
       Fault::kCertificate, "a chain certificate does not parse"},
      {"empty key", pair.certificate, "", Fault::kKey, "no unencrypted PEM private key in it"},
      {"certificate as key", pair.certificate, pair.certificate, Fault::kKey,
       "no unencrypted PEM private key in it"},
      {"another certificate's key", pair.certificate, other.key, Fault::kPair,
       "the key does not belong to the certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerContext::LoadError error;
    EXPECT_EQ(TlsServerContext::Load(c.certificate, c.key, &error), nullptr);
    EXPECT_EQ(error.fault, c.fault);
    EXPECT_EQ(error.cause, c.cause);
  }
}

}  // namespace
}  // namespace qv
