// The trusted roots of the Windows certificate store, as PEM.

#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "platform/trusted_certificates.h"

namespace qv {

namespace {

// One DER certificate as a PEM block ("-----BEGIN CERTIFICATE-----" ...).
std::string PemOf(const BYTE* der, DWORD size) {
  constexpr DWORD kFormat = CRYPT_STRING_BASE64HEADER;
  DWORD length = 0;
  if (!::CryptBinaryToStringA(der, size, kFormat, nullptr, &length) || length == 0) return {};
  std::vector<char> text(length);
  if (!::CryptBinaryToStringA(der, size, kFormat, text.data(), &length)) return {};
  return std::string(text.data(), length);
}

}  // namespace

std::string SystemTrustedCertificatesPem() {
  std::string bundle;
  HCERTSTORE store = ::CertOpenSystemStoreA(0, "ROOT");
  if (store == nullptr) return bundle;
  for (PCCERT_CONTEXT certificate = ::CertEnumCertificatesInStore(store, nullptr);
       certificate != nullptr; certificate = ::CertEnumCertificatesInStore(store, certificate)) {
    if (certificate->dwCertEncodingType & X509_ASN_ENCODING) {
      bundle += PemOf(certificate->pbCertEncoded, certificate->cbCertEncoded);
    }
  }
  ::CertCloseStore(store, 0);
  return bundle;
}

}  // namespace qv
