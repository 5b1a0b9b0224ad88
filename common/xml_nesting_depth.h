#pragma once

#include <string_view>

namespace qv {

// How deep the elements of the XML text `text` nest, counted without
// parsing, so that a file can be refused before a parser that recurses per
// level (TinyXML) meets an unbounded depth: every start tag opens a level,
// every end tag and "/>" closes one; comments, CDATA, declarations and
// quoted attribute values are skipped. Stops counting once `limit` is
// passed, so the answer is at most `limit` + 1.
//
// Threading: a plain function without state; any thread.
int XmlNestingDepth(std::string_view text, int limit);

}  // namespace qv
