#pragma once

namespace qv {

// Whether standard output is a stream of the journal: systemd names the
// stream it gives a service in JOURNAL_STREAM ("DEVICE:INODE", decimal), and
// a program whose output was redirected since (a pipe, a file) no longer
// writes to it.
// Threading: any thread.
bool StandardOutputIsJournal();
// The same test for descriptor `fd` against a JOURNAL_STREAM value (null:
// not set).
bool IsJournalStream(int fd, const char* journalStream);

}  // namespace qv
