#pragma once

namespace qv {

// Prepares the process for socket use: a peer that goes away must show up as
// a failed send, not as SIGPIPE ending the process. 0, or an error number.
int StartNetworking();

// Counterpart of StartNetworking; nothing is held, so always 0.
int StopNetworking();

}  // namespace qv
