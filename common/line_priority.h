#pragma once

namespace qv {

// The journal's priority of each console line.
//
// When standard output is the journal, every line of a warning or an error
// starts with the syslog priority of its level in the "<N>" form that
// journald reads off a stream (error 3, warning 4, information 6), so that
// `journalctl -p warning` lists them. Elsewhere (a terminal, a file, a test's
// stream) lines stay exactly as they are: every prefix is empty.
//
// Threading: SetLinePriorities is called by the program before its threads
// start; the rest may be called from any thread.
void SetLinePriorities(bool toJournal);

// The prefix of a line of the Logger's level (0 information, 1 warning, 2
// error; any other value is information).
const char* LinePrefix(int level);
// The prefix of a line of an event's level letter ('I', 'W', 'E'; any other
// letter is information).
const char* LinePrefixOfLetter(char letter);

constexpr int kLineInformation = 0;
constexpr int kLineWarning = 1;
constexpr int kLineError = 2;

}  // namespace qv
