#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace qv {

// What a writer puts into a C stream, caught in memory: for a library that
// writes only to a FILE* (TinyXML's SaveFile), when its exact bytes are
// wanted without a file of one's own.
//
// Threading: no shared state; any thread may call.

// The bytes `write` wrote, or none when it returned false or the stream
// could not be made or closed.
std::optional<std::string> CaptureStream(const std::function<bool(std::FILE*)>& write);

}  // namespace qv
