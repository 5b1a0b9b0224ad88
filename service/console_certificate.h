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
// Threading: the worker thread during ProxyServer::Init, the reloading
// thread under the service's lifecycle lock.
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
  // As Load, but quiet but for a self-made certificate's line: null with
  // `why` when the pair cannot be used (a reload keeps the pair it serves).
  std::shared_ptr<const TlsServerContext> LoadPair(const HostNames& names, std::string* why);
  // The line that an expired certificate gets (none for a valid one).
  void WarnWhenExpired(const TlsServerContext& context);

  std::string CertificatePath() const { return m_folder + kCertificateName; }
  std::string KeyPath() const { return m_folder + kKeyName; }

 private:
  bool MakeSelfSigned(const HostNames& names, std::string* why);
  bool ReadFile(const std::string& path, std::string* bytes, std::string* why);

  FileSystem& m_files;
  const std::string m_folder;
  std::ostream& m_out;
};

}  // namespace qv
