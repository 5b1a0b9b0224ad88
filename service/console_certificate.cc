#include "service/console_certificate.h"

#include "common/dotted_ipv4.h"
#include "net/self_signed_certificate.h"
#include "platform/host_name.h"
#include "platform/local_address.h"
#include "service/console_print.h"

namespace qv {
namespace {

constexpr char kLocalhost[] = "localhost";

std::string NameList(const ConsoleCertificate::HostNames& names) {
  std::string list;
  auto add = [&list](const std::string& name) { list += (list.empty() ? "" : ", ") + name; };
  for (const std::string& name : names.dnsNames) add(name);
  for (uint32_t address : names.addresses) add(DottedIpv4Text(address));
  return list;
}

}  // namespace

ConsoleCertificate::HostNames ConsoleCertificate::OfThisHost() {
  HostNames names;
  if (auto host = GetHostName(); host && !host->empty() && *host != kLocalhost) {
    names.dnsNames.push_back(*host);
  }
  names.dnsNames.push_back(kLocalhost);
  names.addresses = InterfaceAddresses();
  return names;
}

ConsoleCertificate::ConsoleCertificate(FileSystem& files, std::string folder, std::ostream& out)
    : m_files(files), m_folder(std::move(folder)), m_out(out) {}

std::shared_ptr<const TlsServerContext> ConsoleCertificate::Load(const HostNames& names) {
  std::string why;
  std::shared_ptr<const TlsServerContext> context = LoadPair(names, &why);
  if (!context) {
    Print(m_out, "The console has no HTTPS: %s\n", why.c_str());
    return nullptr;
  }
  Print(m_out, "SHA-256 fingerprint of the console's certificate: %s\n",
        context->Sha256Fingerprint().c_str());
  WarnWhenExpired(*context);
  return context;
}

std::shared_ptr<const TlsServerContext> ConsoleCertificate::LoadPair(const HostNames& names,
                                                                     std::string* why) {
  const bool hasCertificate = m_files.Exists(CertificatePath());
  const bool hasKey = m_files.Exists(KeyPath());
  if (!hasCertificate && !hasKey) {
    if (!MakeSelfSigned(names, why)) return nullptr;
  } else if (!hasKey) {
    *why = KeyPath() + " is missing beside " + CertificatePath();
    return nullptr;
  } else if (!hasCertificate) {
    *why = CertificatePath() + " is missing beside " + KeyPath();
    return nullptr;
  }
  std::string chain;
  std::string key;
  if (!ReadFile(CertificatePath(), &chain, why) || !ReadFile(KeyPath(), &key, why)) {
    return nullptr;
  }
  TlsServerContext::LoadError error;
  std::shared_ptr<const TlsServerContext> context = TlsServerContext::Load(chain, key, &error);
  if (context) return context;
  switch (error.fault) {
    case TlsServerContext::Fault::kCertificate:
      *why = CertificatePath() + ": " + error.cause;
      break;
    case TlsServerContext::Fault::kKey:
      *why = KeyPath() + ": " + error.cause;
      break;
    case TlsServerContext::Fault::kPair:
      *why = KeyPath() + " does not belong to the certificate " + CertificatePath() + ": " +
             error.cause;
      break;
  }
  return nullptr;
}

// Served all the same: an administrator may still accept it in the browser
// while a new one is on its way.
void ConsoleCertificate::WarnWhenExpired(const TlsServerContext& context) {
  if (!context.HasExpired()) return;
  Print(m_out,
        "The console's certificate %s expired on %s; replace it, or delete it and %s to "
        "have a new one made at the next start\n",
        CertificatePath().c_str(), context.NotAfterText().c_str(), KeyPath().c_str());
}

// The key first: a certificate never lies there without its key. Neither
// file is replaced should another process have made one meanwhile.
bool ConsoleCertificate::MakeSelfSigned(const HostNames& names, std::string* why) {
  std::string cause;
  auto made = SelfSignedCertificate::Make(names.dnsNames, names.addresses,
                                          SelfSignedCertificate::kValidity, &cause);
  if (!made) {
    *why = "no certificate could be made: " + cause;
    return false;
  }
  FileStatus written = m_files.CreateExclusively(KeyPath(), made->key, kPrivateFileMode);
  if (written) {
    written = m_files.CreateExclusively(CertificatePath(), made->certificate, kPublicFileMode);
    if (!written) m_files.Remove(KeyPath());
  }
  if (!written) {
    *why = "the new certificate could not be written: " + written.Text();
    return false;
  }
  Print(m_out, "Made a self-signed certificate for the console in %s (names: %s)\n",
        CertificatePath().c_str(), NameList(names).c_str());
  return true;
}

bool ConsoleCertificate::ReadFile(const std::string& path, std::string* bytes,
                                  std::string* why) {
  const FileStatus read = m_files.ReadRegularFile(path, kFileLimitBytes, bytes);
  if (read) return true;
  *why = path + " cannot be read: " + read.Text();
  return false;
}

}  // namespace qv
