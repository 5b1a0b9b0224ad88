#pragma once

#include <string_view>

namespace qv {

// True when both texts are equal once ASCII letters are folded to lower case;
// other bytes compare as they are, whatever the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace qv
