#pragma once

#include <string_view>

namespace qv {

// Whether `text` is well-formed UTF-8 as TinyXML steps through it: every
// lead byte (C2-DF, E0-EF, F0-F4) followed by as many continuation bytes
// (80-BF) as it announces, and no other byte above 7F. The settings files
// are read as UTF-8 when they say so: a value written raw with a cut or lone
// lead byte would swallow the markup after it, and the file would no longer
// read as it was written.
//
// Threading: a plain function without state; any thread.
bool IsUtf8(std::string_view text);

}  // namespace qv
