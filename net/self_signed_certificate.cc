#include "net/self_signed_certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace qv {
namespace {

constexpr int kSerialBits = 127;  // random and positive
constexpr size_t kCommonNameLimit = 64;
// A little before now, for clients whose clocks run behind.
constexpr long kBackdateSeconds = 60 * 60;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

bool IsDnsText(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

bool Failed(std::string* error, const char* step) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (error != nullptr) {
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    *error = std::string(step) + (reason != nullptr ? std::string(": ") + reason : "");
  }
  return false;
}

bool SetRandomSerial(X509* certificate) {
  BignumPtr serial(BN_new());
  return serial && BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

bool SetSubject(X509* certificate, const std::string& commonName) {
  X509_NAME* name = X509_get_subject_name(certificate);
  const std::string cn = commonName.substr(0, kCommonNameLimit);
  const auto* bytes = reinterpret_cast<const unsigned char*>(cn.data());
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, bytes, static_cast<int>(cn.size()),
                                    -1, 0) == 1 &&
         X509_set_issuer_name(certificate, name) == 1;
}

bool AddName(GENERAL_NAMES* names, int type, const unsigned char* bytes, int length) {
  GENERAL_NAME* entry = GENERAL_NAME_new();
  ASN1_STRING* text = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
  if (entry == nullptr || text == nullptr || ASN1_STRING_set(text, bytes, length) != 1) {
    GENERAL_NAME_free(entry);
    ASN1_STRING_free(text);
    return false;
  }
  GENERAL_NAME_set0_value(entry, type, text);
  if (sk_GENERAL_NAME_push(names, entry) == 0) {
    GENERAL_NAME_free(entry);
    return false;
  }
  return true;
}

bool AddAlternativeNames(X509* certificate, const std::vector<std::string>& dnsNames,
                         const std::vector<uint32_t>& addresses) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  for (const std::string& name : dnsNames) {
    if (!IsDnsText(name)) continue;
    if (!AddName(names.get(), GEN_DNS, reinterpret_cast<const unsigned char*>(name.data()),
                 static_cast<int>(name.size()))) {
      return false;
    }
  }
  for (uint32_t address : addresses) {
    const unsigned char octets[4] = {
        static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16),
        static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address)};
    if (!AddName(names.get(), GEN_IPADD, octets, sizeof octets)) return false;
  }
  return X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0,
                           X509V3_ADD_DEFAULT) == 1;
}

bool AddFixedExtensions(X509* certificate) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const struct {
    int nid;
    const char* value;
  } extensions[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& wanted : extensions) {
    X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, wanted.nid, wanted.value);
    const bool added = made != nullptr && X509_add_ext(certificate, made, -1) == 1;
    X509_EXTENSION_free(made);
    if (!added) return false;
  }
  return true;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

std::optional<SelfSignedCertificate::Pem> SelfSignedCertificate::Make(
    const std::vector<std::string>& dnsNames, const std::vector<uint32_t>& ipv4Addresses,
    std::chrono::hours validity, std::string* error) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Failed(error, "making the P-256 key"), std::nullopt;
  X509Ptr certificate(X509_new());
  const long validSeconds = static_cast<long>(std::chrono::seconds(validity).count());
  const std::string commonName = dnsNames.empty() ? std::string("localhost") : dnsNames.front();
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      !SetRandomSerial(certificate.get()) ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kBackdateSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validSeconds) == nullptr ||
      !SetSubject(certificate.get(), commonName) ||
      X509_set_pubkey(certificate.get(), key.get()) != 1 ||
      !AddAlternativeNames(certificate.get(), dnsNames, ipv4Addresses) ||
      !AddFixedExtensions(certificate.get())) {
    return Failed(error, "making the certificate"), std::nullopt;
  }
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    return Failed(error, "signing the certificate"), std::nullopt;
  }
  BioPtr certificateText(BIO_new(BIO_s_mem()));
  BioPtr keyText(BIO_new(BIO_s_mem()));
  if (!certificateText || !keyText ||
      PEM_write_bio_X509(certificateText.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Failed(error, "writing the certificate as PEM"), std::nullopt;
  }
  return Pem{BioText(certificateText.get()), BioText(keyText.get())};
}

}  // namespace qv
