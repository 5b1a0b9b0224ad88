#pragma once

namespace qv {

// What the receive side of a connection has handed over to its send side.
// The same values mean the same thing in every handler.
enum class HandOver {
  kNothing,          // nothing yet (the tunnel: its connect message is not accepted yet)
  kAwaitingBrowser,  // the receive side is about to wait for browser data
  kNoticed,          // the send side has seen kAwaitingBrowser
  kReceiveEnded,     // the receive side has returned
};

}  // namespace qv
