#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Checks a pass-through request image as the controller channel must build
// it (INQUIRY probe, READ BUFFER, WRITE BUFFER). Returns "" when it is well
// formed, else the first fault found, e.g. "CdbLength 6, expected 10".
std::string CheckRequestImage(const uint8_t* image, uint32_t inSize, uint32_t outSize);

}  // namespace qv
