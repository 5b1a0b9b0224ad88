#pragma once

namespace qv {

// How many processors this process may run on: its affinity mask, which a
// container, `taskset` or a unit's CPUAffinity may narrow below the
// machine's count; the machine's count when the mask cannot be read, and 0
// when neither is known.
// Threading: any thread.
unsigned UsableProcessors();

}  // namespace qv
