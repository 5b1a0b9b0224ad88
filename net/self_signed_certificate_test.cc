/*
 * Makes a certificate with SelfSignedCertificate::Make, decodes the PEM pair back into OpenSSL
 * objects and lets OpenSSL judge them. Parse fills a Parsed, which then owns both objects;
 * AlternativeNames turns the name extension into text, so that one comparison covers content and
 * order. A second certificate is made at the end to compare its key and serial with the first.
 */
#include "net/self_signed_certificate.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Owns both objects. They start out null and the free functions accept null, so a test that stops
// at a failed assertion still cleans up. Pass it by pointer: a copy would free the same objects
// twice.
struct Parsed {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  ~Parsed() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

void Parse(const SelfSignedCertificate::Pem& pem, Parsed* parsed) {
  // A memory BIO reads straight from the string without copying it, so `pem` has to outlive both
  // BIOs; they are freed before returning.
  BIO* certificate = BIO_new_mem_buf(pem.certificate.data(), static_cast<int>(pem.certificate.size()));
  BIO* key = BIO_new_mem_buf(pem.key.data(), static_cast<int>(pem.key.size()));
  // The readers return null for text they cannot decode, which is why the caller asserts on both
  // pointers before using them.
  parsed->certificate = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
  parsed->key = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  BIO_free(certificate);
  BIO_free(key);
}

std::vector<std::string> AlternativeNames(X509* certificate) {
  std::vector<std::string> names;
  // Null when the extension is absent; the count of a null stack is -1, so the loop is skipped and
  // the result is empty.
  auto* found = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(found); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(found, i);
    const unsigned char* bytes = ASN1_STRING_get0_data(name->d.ia5);
    const int length = ASN1_STRING_length(name->d.ia5);
    if (name->type == GEN_DNS) names.push_back("DNS:" + std::string(bytes, bytes + length));
    if (name->type == GEN_IPADD && length == 4) {
      names.push_back("IP:" + std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                      std::to_string(bytes[2]) + "." + std::to_string(bytes[3]));
    }
  }
  GENERAL_NAMES_free(found);
  return names;
}

TEST(SelfSignedCertificateTest, IsAP256ServerCertificateForTheHostsNames) {
  std::string error;
  auto pem = SelfSignedCertificate::Make({"srv01.example.org", "localhost", "bad name", ""},
                                         {0x7F000001u, 0x0A000205u},
                                         SelfSignedCertificate::kValidity, &error);
  ASSERT_TRUE(pem.has_value()) << error;
  Parsed parsed;
  Parse(*pem, &parsed);
  ASSERT_NE(parsed.certificate, nullptr);
  ASSERT_NE(parsed.key, nullptr);
  EXPECT_EQ(X509_check_private_key(parsed.certificate, parsed.key), 1);
  EXPECT_TRUE(EVP_PKEY_is_a(parsed.key, "EC"));
  char curve[32] = {};
  EVP_PKEY_get_group_name(parsed.key, curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");

  // Signed by its own key; named after the first name; not a CA; for
  // servers only.
  EXPECT_EQ(X509_verify(parsed.certificate, parsed.key), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(parsed.certificate),
                          X509_get_subject_name(parsed.certificate)),
            0);
  char subject[128] = {};
  X509_NAME_oneline(X509_get_subject_name(parsed.certificate), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=srv01.example.org");
  EXPECT_EQ(X509_check_ca(parsed.certificate), 0);
  EXPECT_EQ(X509_check_purpose(parsed.certificate, X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_purpose(parsed.certificate, X509_PURPOSE_SSL_CLIENT, 0), 0);
  // "bad name" and the empty name must be gone, with the rest in the order given, names before
  // addresses.
  EXPECT_EQ(AlternativeNames(parsed.certificate),
            (std::vector<std::string>{"DNS:srv01.example.org", "DNS:localhost", "IP:127.0.0.1",
                                      "IP:10.0.2.5"}));

  // Valid from (a little before) now for the validity asked for.
  int days = 0;
  int seconds = 0;
  // A null start means the current time. The result is split into whole days and seconds, so one
  // second less than 825 days reads as 824 days and 86399 seconds.
  ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(parsed.certificate));
  EXPECT_TRUE(days == 824 || days == 825) << days;
  // Negative means in the past; 0 would be an error, so this also rules out an unreadable time.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(parsed.certificate)), 0);

  // Every certificate gets a key and a serial of its own.
  auto again = SelfSignedCertificate::Make({"srv01.example.org"}, {}, SelfSignedCertificate::kValidity,
                                           &error);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->key, pem->key);
  Parsed second;
  Parse(*again, &second);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(parsed.certificate),
                             X509_get0_serialNumber(second.certificate)),
            0);
}

}  // namespace
}  // namespace qv
