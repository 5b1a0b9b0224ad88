// Windows has no journal: standard output is never its stream.

#include "platform/journal_stream.h"

namespace qv {

bool IsJournalStream(int, const char*) { return false; }

bool StandardOutputIsJournal() { return false; }

}  // namespace qv
