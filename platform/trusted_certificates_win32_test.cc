/*
 * Checks the shape of the PEM bundle built from the machine's own root store, without relying on
 * which certificates it holds.
 */
#include "platform/trusted_certificates.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(TrustedCertificatesWin32Test, TheRootStoreComesAsPemBlocks) {
  const std::string bundle = SystemTrustedCertificatesPem();
  if (bundle.empty()) GTEST_SKIP() << "this system's ROOT store is empty";
  // rfind from position 0 can match only at the very start, so nothing may precede the first
  // block.
  EXPECT_EQ(bundle.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  size_t begins = 0;
  size_t ends = 0;
  // Searching on from `at + 1` steps past the marker just found.
  for (size_t at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++begins;
  }
  for (size_t at = bundle.find("-----END CERTIFICATE-----"); at != std::string::npos;
       at = bundle.find("-----END CERTIFICATE-----", at + 1)) {
    ++ends;
  }
  EXPECT_GT(begins, 0u);
  EXPECT_EQ(begins, ends);
}

}  // namespace
}  // namespace qv
