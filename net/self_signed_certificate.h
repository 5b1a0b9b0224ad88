#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// A certificate that a server makes for itself when nobody gave it one:
// a new ECDSA P-256 key and a certificate signed with it (SHA-256), for
// TLS servers only (CA:FALSE, digitalSignature, serverAuth), whose subject
// alternative names are the given host names and IPv4 addresses. Browsers
// warn about it until the administrator has compared its fingerprint and
// accepted it.
//
// Threading: stateless; any thread.
class SelfSignedCertificate {
 public:
  // 825 days: the longest validity that Apple's systems accept for a TLS
  // server certificate even when a user trusts it, and short enough that a
  // key nobody looks after does not serve for a decade.
  static constexpr std::chrono::hours kValidity{825 * 24};

  struct Pem {
    std::string certificate;
    std::string key;  // PKCS#8, unencrypted
  };

  // The subject's common name is the first of `dnsNames` (cut to the 64
  // characters a common name may hold). Names that are not printable ASCII
  // without blanks are left out. Nothing, with OpenSSL's cause in `error`,
  // when a step fails.
  static std::optional<Pem> Make(const std::vector<std::string>& dnsNames,
                                 const std::vector<uint32_t>& ipv4Addresses,
                                 std::chrono::hours validity, std::string* error);
};

}  // namespace qv
