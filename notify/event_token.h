#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

#include "console/config_store.h"

namespace qv {

// The token that the controllers' event service expects in every open
// record: a setting of the main settings file (settings::kEventToken below
// settings::kRootPath), exactly kEventTokenLength printable ASCII
// characters.
inline constexpr size_t kEventTokenLength = 10;
// The controller emulator accepts the same text by default.
inline constexpr const char* kDefaultEventToken = "QVRLBN-EVT";

// True for exactly kEventTokenLength bytes of 0x20 to 0x7E.
bool IsValidEventToken(std::string_view token);

// The stored token. A missing entry is written back with the default; a
// stored value that is not a valid token is left as it is, refused with one
// line on `out`, and the default is used.
//
// Threading: any thread (the store locks itself); `out` is the caller's.
std::string ReadEventToken(ConfigStore& store, std::ostream& out);

}  // namespace qv
