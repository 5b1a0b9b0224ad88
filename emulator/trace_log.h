#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace qv {

// Appends one line per request to a trace file, flushed at once so that a
// reader sees every finished request:
//   scsi<n> path=<p> target=<t> lun=<l> in=<in> out=<out> cdb=<hex> hdr=<hex> -> <verdict>
// An image shorter than its header gives "scsi<n> in=<in> out=<out> -> <verdict>".
//
// Threading: the request loop only.
class TraceLog {
 public:
  TraceLog() = default;  // records nothing
  bool Open(const std::string& path);
  void Record(uint32_t port, const uint8_t* image, uint32_t inSize, uint32_t outSize,
              const std::string& verdict);

  // The line Record writes (without the line end).
  static std::string Format(uint32_t port, const uint8_t* image, uint32_t inSize,
                            uint32_t outSize, const std::string& verdict);

 private:
  std::ofstream m_file;
};

}  // namespace qv
