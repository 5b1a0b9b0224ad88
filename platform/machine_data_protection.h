#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The system's protection of secrets for this machine: on Windows the
// protected-data API (CryptProtectData for the local machine), whose blocks
// only this machine opens again. Windows only; the Linux program seals its
// secrets under a host key of its own (mail/password_protector).
//
// Threading: any thread.

// The protected block of `plain`; none (with `error`) when the system
// refuses.
std::optional<std::string> ProtectForMachine(std::string_view plain, std::string* error);

// The plain bytes of a block ProtectForMachine made on this machine; none
// (with `error`) for a block that is damaged, made elsewhere, or no such
// block at all.
std::optional<std::string> UnprotectForMachine(std::string_view block, std::string* error);

// True when `bytes` begin as the system's blocks do (the layout's version,
// 1, in four bytes): a block that does not open can then be told from bytes
// that never were one.
bool StartsLikeMachineBlock(std::string_view bytes);

}  // namespace qv
