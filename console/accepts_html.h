#pragma once

#include <string_view>

namespace qv {

// True when an Accept header value names text/html (letter case ignored) as
// one of its media ranges without refusing it with q=0. Wildcards such as
// "*/*" do not count: such clients get the page document itself.
bool AcceptsHtml(std::string_view accept);

}  // namespace qv
