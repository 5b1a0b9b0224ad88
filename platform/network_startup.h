#pragma once

namespace qv {

// Prepares the process for socket use, before its first socket: on Linux a
// peer that goes away must show up as a failed send, not as SIGPIPE ending
// the process; on Windows Winsock 2.2 is started. 0, or an error number.
int StartNetworking();

// Counterpart of StartNetworking (on Linux nothing is held: always 0).
int StopNetworking();

}  // namespace qv
