#pragma once

namespace qv::testing_support {

// A TCP port for a listener a test starts later, that nothing was bound to
// a moment ago; -1 when none was found. It is drawn from 10000 to 32767,
// below the kernel's ephemeral range: a port the kernel picked for a probe
// could be taken by an outgoing connection of a test running alongside
// before the listener binds it.
int FreeListenPort();

}  // namespace qv::testing_support
