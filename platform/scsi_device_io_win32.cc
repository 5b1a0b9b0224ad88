// The SCSI port devices of Windows: \\.\ScsiN: opened with CreateFile,
// requests sent with DeviceIoControl.

#include <windows.h>

#include <string>

#include "platform/scsi_pass_through_backend.h"

namespace qv {

namespace {

// Owns the handle and closes it on destruction; copying is deleted because a second owner would
// close it again.
class WindowsPortDevice : public ScsiPortDevice {
 public:
  explicit WindowsPortDevice(HANDLE handle) : m_handle(handle) {}
  ~WindowsPortDevice() override { ::CloseHandle(m_handle); }
  WindowsPortDevice(const WindowsPortDevice&) = delete;
  WindowsPortDevice& operator=(const WindowsPortDevice&) = delete;

  uint32_t PassThroughDirect(uint8_t* request, uint32_t size) override {
    DWORD returned = 0;
    // One buffer is both input and output, so the answer overwrites the request in place. The
    // handle is opened without FILE_FLAG_OVERLAPPED, so the call returns only once the request has
    // ended.
    if (::DeviceIoControl(m_handle, ScsiPassThroughDirect::kIoctl, request, size, request, size,
                          &returned, nullptr)) {
      return 0;
    }
    return ::GetLastError();
  }

 private:
  const HANDLE m_handle;
};

class WindowsScsiDeviceIo : public ScsiDeviceIo {
 public:
  std::unique_ptr<ScsiPortDevice> OpenPort(uint32_t portNumber, uint32_t* error) override {
    // Unescaped, port 2 gives \\.\Scsi2: with the closing colon.
    const std::string name = "\\\\.\\Scsi" + std::to_string(portNumber) + ":";
    HANDLE handle = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFile signals failure with INVALID_HANDLE_VALUE, not null, so a null test would miss
    // it.
    if (handle == INVALID_HANDLE_VALUE) {
      if (error != nullptr) *error = ::GetLastError();
      return nullptr;
    }
    return std::make_unique<WindowsPortDevice>(handle);
  }
};

}  // namespace

std::unique_ptr<ScsiDeviceIo> MakeWindowsScsiDeviceIo() {
  return std::make_unique<WindowsScsiDeviceIo>();
}

}  // namespace qv
