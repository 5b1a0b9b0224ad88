#pragma once

#include <string>

namespace qv {

// The certificates the system trusts to vouch for servers, as one PEM
// bundle, for a TLS client to trust. On Windows the certificate store
// "ROOT" (OpenSSL's own default trust file is a path fixed when it was
// built, which means nothing there). On Linux empty: the system's trust is
// its trust file, which the client reads itself.
//
// Threading: any thread.
std::string SystemTrustedCertificatesPem();

}  // namespace qv
