#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The value of field `name` in an application/x-www-form-urlencoded text
// (also a URL query), decoded: '+' is a blank, %XX a byte. Nothing when the
// field is absent or its escapes are malformed.
std::optional<std::string> FindFormField(std::string_view form,
                                         std::string_view name);

// Text made safe to place inside HTML element content or a quoted attribute.
std::string HtmlEscape(std::string_view text);

}  // namespace qv
