#pragma once

// What the file system under the tests can do, for tests whose subject
// exists on some systems only (permission bits, links, FIFOs): such a test
// checks here first and skips with the reason where the system has none.
//
// Threading: any thread.

#include <string>

namespace qv {

// True when a file in the temporary folder keeps the permission bits it is
// given (checked on a file of its own). Windows keeps only a read-only flag
// and rules access with access lists instead.
bool PermissionBitsAreKept();

// True when a symbolic link can be made in the temporary folder (checked on
// a link of its own). Wine makes none, and Windows only with a privilege.
bool SymbolicLinksCanBeMade();

// True where the file system has FIFOs and device files (/dev/zero).
bool HasFifosAndDevices();

// Makes a FIFO at `path`; false where there are none or it cannot be made.
bool MakeFifo(const std::string& path);

}  // namespace qv
