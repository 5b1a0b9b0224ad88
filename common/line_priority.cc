/*
 * Turns a level, or a level letter by way of its level, into a line prefix, gated by one
 * process-wide flag.
 */
#include "common/line_priority.h"

#include <atomic>

namespace qv {
namespace {

std::atomic<bool> to_journal{false};

}  // namespace

void SetLinePriorities(bool toJournal) { to_journal.store(toJournal); }

const char* LinePrefix(int level) {
  // Relaxed suffices, as the flag guards no other data.
  if (!to_journal.load(std::memory_order_relaxed)) return "";
  switch (level) {
    case kLineWarning: return "<4>";
    case kLineError: return "<3>";
    default: return "<6>";
  }
}

const char* LinePrefixOfLetter(char letter) {
  switch (letter) {
    case 'W': return LinePrefix(kLineWarning);
    case 'E': return LinePrefix(kLineError);
    default: return LinePrefix(kLineInformation);
  }
}

}  // namespace qv
