// On Linux the system's trust is its trust file (the TLS client reads it).

#include "platform/trusted_certificates.h"

namespace qv {

std::string SystemTrustedCertificatesPem() { return {}; }

}  // namespace qv
