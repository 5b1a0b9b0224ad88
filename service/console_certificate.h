#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "net/tls_server_context.h"
#include "platform/file_system.h"

namespace qv {

// The certificate and key of the console's HTTPS port: `console.crt` (PEM,
// the server's certificate, then any chain) and `console.key` (its PEM
// private key, mode 0600) in the program folder, beside the settings.
//
// At start, when neither file exists, a self-signed certificate is made for
// this host's names and written there; an administrator may replace both
// with their own. Whatever loads, its SHA-256 fingerprint is printed
// ("SHA-256 fingerprint of the console's certificate: AB:CD:..."), so that
// it can be compared with what the browser shows; an expired certificate
// gets a line that says so (and is served). A pair that cannot be
// used gives one line naming the file and the cause, and no HTTPS; plain
// HTTP goes on regardless.
//
// Threading: the worker thread during ProxyServer::Init.
class ConsoleCertificate {
 public:
  static constexpr char kCertificateName[] = "console.crt";
  static constexpr char kKeyName[] = "console.key";
  // A certificate chain or key is never this large; a larger file is not one.
  static constexpr size_t kFileLimitBytes = 1024 * 1024;

  // What a self-made certificate names: the host name (and "localhost") and
  // the host's IPv4 addresses.
  struct HostNames {
    std::vector<std::string> dnsNames;
    std::vector<uint32_t> addresses;
  };
  // This host's, from the platform.
  static HostNames OfThisHost();

  // `folder` ends in "/". Files go through `files`; lines to `out`.
  ConsoleCertificate(FileSystem& files, std::string folder, std::ostream& out);

  // The server context of the pair in the folder (made first when both files
  // are missing), or null after printing why there is none.
  std::shared_ptr<const TlsServerContext> Load(const HostNames& names);

  std::string CertificatePath() const { return m_folder + kCertificateName; }
  std::string KeyPath() const { return m_folder + kKeyName; }

 private:
  bool MakeSelfSigned(const HostNames& names);
  bool ReadFile(const std::string& path, std::string* bytes);
  void Refuse(const std::string& why);

  FileSystem& m_files;
  const std::string m_folder;
  std::ostream& m_out;
};

}  // namespace qv
