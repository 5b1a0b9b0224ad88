// CryptProtectData and CryptUnprotectData for the local machine, without
// prompts (a service has no desktop to show one on).

#include <windows.h>
#include <dpapi.h>

#include "platform/machine_data_protection.h"

namespace qv {

namespace {

DATA_BLOB BlobOf(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string TakeBlob(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  ::SecureZeroMemory(blob.pbData, blob.cbData);
  ::LocalFree(blob.pbData);
  return bytes;
}

std::string Why(const char* call) {
  return std::string(call) + " failed: error " + std::to_string(::GetLastError());
}

constexpr DWORD kFlags = CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN;

}  // namespace

std::optional<std::string> ProtectForMachine(std::string_view plain, std::string* error) {
  DATA_BLOB in = BlobOf(plain);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kFlags, &out)) {
    *error = Why("CryptProtectData");
    return std::nullopt;
  }
  return TakeBlob(out);
}

std::optional<std::string> UnprotectForMachine(std::string_view block, std::string* error) {
  DATA_BLOB in = BlobOf(block);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kFlags, &out)) {
    *error = Why("CryptUnprotectData");
    return std::nullopt;
  }
  return TakeBlob(out);
}

bool StartsLikeMachineBlock(std::string_view bytes) {
  return bytes.size() > 4 && bytes.substr(0, 4) == std::string_view("\x01\0\0\0", 4);
}

}  // namespace qv
