/*
 * Both forms find the end first and then the beginning, which stops at that end, so a text of
 * blanks alone becomes empty.
 */
#include "common/trim_blanks.h"

#include <cstring>

namespace qv {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\r' || c == '\n'; }

}  // namespace

void TrimBlanks(char* text) {
  if (text == nullptr) return;
  size_t length = std::strlen(text);
  size_t end = length;
  while (end > 0 && IsBlank(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsBlank(text[begin])) ++begin;
  // Source and target overlap, which memmove allows and memcpy doesn't.
  std::memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
}

void TrimBlanks(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsBlank(text[begin])) ++begin;
  text = text.substr(begin, end - begin);
}

}  // namespace qv
