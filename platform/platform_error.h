#pragma once

#include <string>

namespace qv {

// Why a call at the platform boundary failed: a category and a text an
// administrator can act on ("Address already in use", "permission denied:
// CAP_SYS_RAWIO missing", "host status 0x01 (DID_NO_CONNECT)"). The platform
// layer only describes; the layer that owns the logger logs it once, saying
// what it was doing.
//
// Threading: a value; copies are independent.
class PlatformError {
 public:
  enum class Category {
    kNone,          // no failure
    kSystem,        // a system call's errno (open, socket, bind, ...)
    kRequest,       // the request was malformed and never sent
    kNoDevice,      // nothing answers at that address
    kTransport,     // the SG_IO ioctl itself failed (its errno)
    kHostStatus,    // the adapter failed the command
    kDriverStatus,  // the kernel driver failed the command
    kDeviceStatus,  // the device answered with a failing status
    kSenseKey,      // CHECK CONDITION with sense data that says why
    kUnspecified,   // failed, and the layer below did not say why
  };

  // No failure.
  PlatformError() = default;
  PlatformError(Category category, int code, std::string text);
  // kSystem with the errno's text; `doing` (if any) comes first:
  // "cannot open /dev/sg2: Permission denied".
  static PlatformError FromErrno(int error, const std::string& doing = "");

  bool IsFailure() const { return m_category != Category::kNone; }
  Category GetCategory() const { return m_category; }
  // The errno, status byte or sense key behind the failure; 0 for none.
  int Code() const { return m_code; }
  const std::string& Text() const { return m_text; }

  bool operator==(const PlatformError& other) const = default;

 private:
  Category m_category = Category::kNone;
  int m_code = 0;
  std::string m_text;
};

// The C library's text for an errno value ("Address already in use"), or
// "error <n>" for a value it does not know.
std::string ErrnoText(int error);

}  // namespace qv
