#pragma once

#include <string>
#include <string_view>

namespace qv {

// The body as the DATA section carries it: every line ends in CR LF (a bare
// LF gets its CR, so the line ends are those RFC 5321 requires and a lone
// "." line cannot hide behind a bare LF), and every line that begins with
// "." gets one more "." in front (RFC 5321 transparency). No final line end
// is added.
std::string DotStuffBody(std::string_view body);

}  // namespace qv
