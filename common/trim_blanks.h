#pragma once

#include <string>

namespace qv {

// Removes leading and trailing space (0x20), CR and LF bytes in place. A text
// made only of those bytes becomes empty. Tabs and other bytes are kept.
void TrimBlanks(char* text);
void TrimBlanks(std::string& text);

}  // namespace qv
