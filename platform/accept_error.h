#pragma once

namespace qv {

// What a failed accept means for a listener (SocketApi::Accept's errno
// value): one it lives through, a shortage it may relieve, or the end.
// Which errors belong where is the platform's: an accept may report an
// error of the network that is already pending on the new connection.
enum class AcceptError { kTransient, kOutOfDescriptors, kShortOfMemory, kFatal };

AcceptError ClassifyAcceptError(int error);

}  // namespace qv
